// table.h -- tables: array part, hash part with chained scatter, border, next.
//
// Owns:   every table's array and node vectors, key hashing, lookup,
//         insertion, rehash and traversal.
// Never:  applies the barrier for stored values (callers do); korH_newkey
//         applies it for the key.
#pragma once

#include "core/object.h"

inline TableNode *gnode(Table *t, int i) { return &t->node[i]; }
inline Value *gval(TableNode *n) { return &n->value.tvv; }
inline Value *gkey(TableNode *n) { return &n->key.tvk; }
// Offset from n to the next node of its chain, 0 at the chain's end.
inline int gnext(const TableNode *n) { return n->key.nk.next; }

// Absence is answered with &korO_nilobject_, one shared read-only Value whose
// address is the answer. Test absence by address, not by tag: a present key can
// hold nil too, and only an absent key may be created by korH_newkey.
inline const Value *korH_getint(Table *t, int key);
// Stores v under the integer key. Raises: KOR_ERRMEM. May run the collector.
void korH_setint(kor_State *L, Table *t, int key, Value *value);
inline const Value *korH_getstr(Table *t, StringObject *key);
const Value *korH_get(Table *t, const Value *key);
// Raises: "table index is nil", "table index is NaN", KOR_ERRMEM.
Value *korH_newkey(kor_State *L, Table *t, const Value *key);
Value *korH_set(kor_State *L, Table *t, const Value *key);
// Raises: KOR_ERRMEM. May run the collector.
Table *korH_new(kor_State *L);
// Raises: "table overflow"; "memory allocation error: block too big"; KOR_ERRMEM.
// No entry is lost when it fails.
void korH_resize(kor_State *L, Table *t, int nasize, int nhsize);
void korH_resizearray(kor_State *L, Table *t, int nasize);
void korH_free(kor_State *L, Table *t);
// Raises: "invalid key to 'next'".
int korH_next(kor_State *L, Table *t, StkId key);
int korH_getn(Table *t);

// The shared empty hash part; tables without hash entries point at it.
extern TableNode korH_dummynode_;
inline bool isdummy(const Table *t) { return t->node == &korH_dummynode_; }

// Slow path of korH_getint: the key is outside the array part.
const Value *korH_getinthash(Table *t, int key);

inline const Value *korH_getint(Table *t, int key) {
  // key - 1 taken as unsigned also rejects 0 and negative keys.
  if (static_cast<unsigned int>(key) - 1u < static_cast<unsigned int>(t->array_size))
    return &t->array[key - 1];
  return korH_getinthash(t, key);
}

// Short strings are interned: a chain walk comparing pointers.
inline const Value *korH_getstr(Table *t, StringObject *key) {
  TableNode *n = gnode(t, lmod(key->hash, sizenode(t)));
  for (;;) {
    if (gkey(n)->tag == ctb(KOR_TSHORTSTR) && rawtsvalue(gkey(n)) == key) return gval(n);
    int nx = gnext(n);
    if (nx == 0) return &korO_nilobject_;
    n += nx;
  }
}

// n % ((2^lsize - 1) | 1), the odd modulus that spreads number and pointer keys
// over a hash part of 2^lsize nodes, without a division: with the reciprocal
// m = ceil(2^64 / d), the low 64 bits of m * n keep n's fraction of d exactly,
// and multiplying that fraction by d leaves n % d in the high 64 bits. The
// result is exact for every 32-bit n and d (for d = 1, m wraps to 0 and so
// does the result).
struct OddModTable {
  uint64_t m[31]; // by lsize; 30 is the largest hash part
  constexpr OddModTable() : m() {
    for (int k = 0; k < 31; k++)
      m[k] = UINT64_MAX / (((uint64_t{1} << k) - 1) | 1) + 1;
  }
};
inline constexpr OddModTable korH_oddmods{};

inline unsigned int korH_oddmod(unsigned int n, int lsize) {
#if defined(__SIZEOF_INT128__)
  uint64_t d = ((uint64_t{1} << lsize) - 1) | 1;
  uint64_t low = korH_oddmods.m[lsize] * n;
  return static_cast<unsigned int>((static_cast<unsigned __int128>(low) * d) >> 64);
#else
  return n % ((((1u << lsize) - 1u) | 1u));
#endif
}
