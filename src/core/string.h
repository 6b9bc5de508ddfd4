// string.h -- strings (short ones interned) and full userdata.
//
// Owns:   the string table of the universe, string hashing and creation,
//         userdata creation.
// Never:  frees strings one by one; the collector sweeps them (short strings
//         bucket by bucket, long strings from the list of all objects).
#pragma once

#include "core/object.h"
#include "core/state.h"

inline size_t sizestring(size_t l) { return sizeof(StringObject) + (l + 1) * sizeof(char); }
inline size_t sizeudata(size_t l) { return sizeof(Userdata) + l; }

// Creates a string from a C literal (length known at compile time).
#define korS_newliteral(L, s) (korS_newlstr(L, "" s, (sizeof(s) / sizeof(char)) - 1))

// A reserved word of the language (extra > 0 on a short string).
inline bool isreserved(const StringObject *s) { return s->tag == KOR_TSHORTSTR && s->extra > 0; }

// Short strings are interned: equality is identity.
inline bool eqshrstr(const StringObject *a, const StringObject *b) { return a == b; }

// Beside the bucket array, in the same block, each bucket has a tag: bit
// (hash >> STRTAGSHIFT) is set for every string linked into the bucket since
// the tag was last rebuilt. Removing a string leaves its bit, so a tag only
// ever claims too much; a clear bit proves a string absent without loading the
// bucket or its chain. The tags are a small array that mostly stays in the
// cache, and a new string's link into its bucket is a store that need not
// wait for memory.
typedef kor_byte StringTag;
#define STRTAGSHIFT 29 // 32 - log2 of the bits in a tag
inline StringTag *korS_tags(const StringTable *tb) {
  return reinterpret_cast<StringTag *>(tb->buckets + tb->size);
}
inline StringTag korS_tagbit(unsigned int h) {
  return static_cast<StringTag>(1u << (h >> STRTAGSHIFT));
}
// Bytes of the block holding n buckets and their tags.
inline size_t korS_tablebytes(size_t n) { return n * (sizeof(GCObject *) + sizeof(StringTag)); }
// Rebuilds bucket i's tag from the strings in its chain (after a sweep).
inline void korS_retag(StringTable *tb, int i) {
  unsigned int tag = 0;
  for (GCObject *o = tb->buckets[i]; o != nullptr; o = o->next)
    tag |= korS_tagbit(reinterpret_cast<StringObject *>(o)->hash);
  korS_tags(tb)[i] = static_cast<StringTag>(tag);
}

unsigned int korS_hash(const char *str, size_t l, unsigned int seed);
int korS_eqlngstr(StringObject *a, StringObject *b);
int korS_eqstr(StringObject *a, StringObject *b);
// Rehashes the string table into newsize buckets. May run the collector.
// Raises: "memory allocation error: block too big"; KOR_ERRMEM (the old table
// stays intact).
void korS_resize(kor_State *L, int newsize);
// Frees the bucket block (the strings are gone already).
void korS_freetable(kor_State *L);
// Raises: "memory allocation error: block too big"; KOR_ERRMEM. May run the collector.
Userdata *korS_newudata(kor_State *L, size_t s, Table *e);
StringObject *korS_newlstr(kor_State *L, const char *str, size_t l);
StringObject *korS_new(kor_State *L, const char *str);
// A long string of l bytes, whatever l, whose bytes the caller writes; only
// the terminating zero is set. Its hash comes from its bytes when a table
// first needs it, so they must be written before it is used as a key.
// Raises: "memory allocation error: block too big"; KOR_ERRMEM. May run the collector.
StringObject *korS_newlngstrspace(kor_State *L, size_t l);
