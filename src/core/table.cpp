// table.cpp -- tables: an array part for the keys 1..n and a hash part of
// chained scatter with a free pointer (collisions use free nodes of the same
// node array, never separate allocations).
//
// Every key of a chain is in its main position or reachable from it. Sizes are
// recomputed only when the hash part is full, from a census of integer keys:
// the array part is the largest power of two n with more than n/2 of the keys
// 1..n present.

#include "core/table.h"

#include <cmath>

#include "core/mem.h"
#include "core/state.h"
#include "core/string.h"
#include "exec/debug.h"
#include "gc/gc.h"

// The array part never exceeds 2^KOR_MAXBITS slots; neither does the hash part.
#define KOR_MAXBITS  30
#define KOR_MAXASIZE (1 << KOR_MAXBITS)
static_assert(KOR_MAXBITS < sizeof(korH_oddmods.m) / sizeof(korH_oddmods.m[0]),
              "every hash-part size has its reciprocal");

TableNode korH_dummynode_ = {{{{nullptr}, KOR_TNIL, 0}}, {{{nullptr}, KOR_TNIL, 0}}};

// ---- main positions ----------------------------------------------------------

static inline TableNode *hashpow2(const Table *t, unsigned int n) {
  return &t->node[lmod(n, sizenode(t))];
}

// Numbers and pointers have regular low bits: use an odd modulus for them.
static inline TableNode *hashmod(const Table *t, unsigned int n) {
  return &t->node[korH_oddmod(n, t->log_size)];
}

static inline TableNode *hashpointer(const Table *t, const void *p) {
  return hashmod(t, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p) & 0xffffffffu));
}

static TableNode *hashnum(const Table *t, kor_Number n) {
  // Adding 1 makes 0 and -0 hash alike.
  double d = n + 1.0;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  // Wrapping signed 32-bit sum of both halves, then its magnitude.
  uint32_t sum = static_cast<uint32_t>(bits) + static_cast<uint32_t>(bits >> 32);
  uint32_t i;
  if (sum & 0x80000000u)
    i = (sum == 0x80000000u) ? 0u : (0u - sum);
  else
    i = sum;
  return hashmod(t, i);
}

// The table keeps long-string hashes lazy: a long string is hashed the first
// time it serves as a key, and remembers it from then on.
static inline unsigned int lngstrhash(StringObject *s) {
  if (s->extra == 0) {
    s->hash = korS_hash(getstr(s), s->length, s->hash);
    s->extra = 1;
  }
  return s->hash;
}

static TableNode *mainposition(const Table *t, const Value *key) {
  switch (ttype(key)) {
  case KOR_TNUMBER:
    return hashnum(t, nvalue(key));
  case KOR_TSHORTSTR:
    return hashpow2(t, rawtsvalue(key)->hash);
  case KOR_TLONGSTR:
    return hashpow2(t, lngstrhash(rawtsvalue(key)));
  case KOR_TBOOLEAN:
    return hashpow2(t, static_cast<unsigned int>(bvalue(key)));
  case KOR_TLIGHTUSERDATA:
    return hashpointer(t, pvalue(key));
  case KOR_TLIGHTCFUNC:
    return hashmod(
        t, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(fvalue(key)) & 0xffffffffu));
  default:
    return hashpointer(t, gcvalue(key));
  }
}

// The integer k a number key stands for, or 0 when it is not an integer in
// 32-bit range (0 is never an array index, so it doubles as "none").
static inline int arrayindex(const Value *key) {
  if (ttisnumber(key)) {
    kor_Number n = nvalue(key);
    int k = kor_number2int_rounded(n);
    if (static_cast<kor_Number>(k) == n) return k;
  }
  return 0;
}

// ---- lookup ------------------------------------------------------------------

// A number key, compared in line.
static inline const Value *getnumhash(Table *t, kor_Number nk) {
  TableNode *n = hashnum(t, nk);
  for (;;) {
    if (ttisnumber(gkey(n)) && nvalue(gkey(n)) == nk) return gval(n);
    int nx = gnext(n);
    if (nx == 0) return &korO_nilobject_;
    n += nx;
  }
}

const Value *korH_getinthash(Table *t, int key) {
  // Empty tables are common (leaves of data structures): skip the hashing.
  if (isdummy(t)) return &korO_nilobject_;
  return getnumhash(t, static_cast<kor_Number>(key));
}

static const Value *getgeneric(Table *t, const Value *key) {
  TableNode *n = mainposition(t, key);
  for (;;) {
    if (korO_rawequalObj(gkey(n), key)) return gval(n);
    int nx = gnext(n);
    if (nx == 0) return &korO_nilobject_;
    n += nx;
  }
}

const Value *korH_get(Table *t, const Value *key) {
  switch (ttype(key)) {
  case KOR_TSHORTSTR:
    return korH_getstr(t, rawtsvalue(key));
  case KOR_TNIL:
    return &korO_nilobject_;
  case KOR_TNUMBER: {
    kor_Number n = nvalue(key);
    int k = kor_number2int_rounded(n);
    if (static_cast<kor_Number>(k) == n) return korH_getint(t, k);
    return getnumhash(t, n);
  }
  default:
    return getgeneric(t, key);
  }
}

// ---- traversal -----------------------------------------------------------------

// Position of key in the traversal order: -1 for nil (start), array slots
// first, then the nodes.
static int findindex(kor_State *L, Table *t, StkId key) {
  if (ttisnil(key)) return -1;
  int i = arrayindex(key);
  if (0 < i && i <= t->array_size) return i - 1;
  TableNode *n = mainposition(t, key);
  for (;;) {
    // A key whose object the collector dropped still marks its node's place.
    if (korO_rawequalObj(gkey(n), key) ||
        (ttisdeadkey(gkey(n)) && iscollectable(key) && deadvalue(gkey(n)) == gcvalue(key))) {
      i = static_cast<int>(n - gnode(t, 0));
      return i + t->array_size;
    }
    int nx = gnext(n);
    if (nx == 0) korG_runerror(L, "invalid key to 'next'");
    n += nx;
  }
}

int korH_next(kor_State *L, Table *t, StkId key) {
  int i = findindex(L, t, key);
  for (i++; i < t->array_size; i++) {
    if (!ttisnil(&t->array[i])) {
      setnvalue(key, static_cast<kor_Number>(i + 1));
      setobj(L, key + 1, &t->array[i]);
      return 1;
    }
  }
  for (i -= t->array_size; i < sizenode(t); i++) {
    if (!ttisnil(gval(gnode(t, i)))) {
      setobj(L, key, gkey(gnode(t, i)));
      setobj(L, key + 1, gval(gnode(t, i)));
      return 1;
    }
  }
  return 0;
}

// ---- rehash ----------------------------------------------------------------------

// nums[i] counts the integer keys k with 2^(i-1) < k <= 2^i (nums[0]: k = 1).
// Returns the array size and stores in *narray the keys that go into it.
static int computesizes(const int nums[], int *narray) {
  int a = 0;  // keys up to 2^i
  int na = 0; // keys that will live in the array part
  int n = 0;  // best array size so far
  long long twotoi = 1;
  for (int i = 0; i <= KOR_MAXBITS && twotoi / 2 < *narray; i++, twotoi *= 2) {
    if (nums[i] > 0) {
      a += nums[i];
      if (a > twotoi / 2) { // more than half of 1..2^i present
        n = static_cast<int>(twotoi);
        na = a;
      }
    }
    if (a == *narray) break;
  }
  *narray = n;
  return na;
}

static int countint(const Value *key, int *nums) {
  int k = arrayindex(key);
  if (0 < k && k <= KOR_MAXASIZE) {
    nums[korO_ceillog2(static_cast<unsigned int>(k))]++;
    return 1;
  }
  return 0;
}

static int numusearray(const Table *t, int *nums) {
  int ause = 0;
  int i = 1; // walks every array key
  long long ttlg = 1;
  for (int lg = 0; lg <= KOR_MAXBITS; lg++, ttlg *= 2) {
    int lc = 0;
    int lim = static_cast<int>(ttlg);
    if (lim > t->array_size) {
      lim = t->array_size;
      if (i > lim) break;
    }
    // Slice (2^(lg-1), 2^lg].
    for (; i <= lim; i++) {
      if (!ttisnil(&t->array[i - 1])) lc++;
    }
    nums[lg] += lc;
    ause += lc;
  }
  return ause;
}

static int numusehash(const Table *t, int *nums, int *pnasize) {
  int totaluse = 0;
  int ause = 0;
  int i = sizenode(t);
  while (i--) {
    TableNode *n = &t->node[i];
    if (!ttisnil(gval(n))) {
      ause += countint(gkey(n), nums);
      totaluse++;
    }
  }
  *pnasize += ause;
  return totaluse;
}

static void setarrayvector(kor_State *L, Table *t, int size) {
  t->array = korM_reallocvector<Value>(L, t->array, static_cast<size_t>(t->array_size),
                                       static_cast<size_t>(size));
  for (int i = t->array_size; i < size; i++)
    setnilvalue(&t->array[i]);
  t->array_size = size;
}

// Allocates a fresh hash part of at least size nodes (all free) and installs
// it. Raises before touching the table.
static void setnodevector(kor_State *L, Table *t, int size) {
  int lsize;
  if (size <= 0) {
    t->node = &korH_dummynode_;
    lsize = 0;
    size = 0;
  } else {
    lsize = korO_ceillog2(static_cast<unsigned int>(size));
    if (lsize > KOR_MAXBITS) korG_runerror(L, "table overflow");
    size = twoto(lsize);
    TableNode *nodes = korM_newvector<TableNode>(L, static_cast<size_t>(size));
    for (int i = 0; i < size; i++) {
      TableNode *n = &nodes[i];
      n->key.nk.next = 0;
      setnilvalue(gkey(n));
      setnilvalue(gval(n));
    }
    nodes[0].value.nv.last_free = size; // every node is free
    t->node = nodes;
  }
  t->log_size = static_cast<kor_byte>(lsize);
}

void korH_resize(kor_State *L, Table *t, int nasize, int nhsize) {
  korE_chainchanged(G(L), t); // nodes move
  if (nhsize <= 0 && isdummy(t) && nasize >= t->array_size) {
    // No hash part before or after and no array slot dropped: no entry
    // moves, only the array part grows (constructors, list stores).
    if (nasize > t->array_size) setarrayvector(L, t, nasize);
    return;
  }
  int oldasize = t->array_size;
  int oldhsize = t->log_size;
  TableNode *nold = t->node;
  bool olddummy = isdummy(t);
  // Both allocations come first: a failure in either leaves every entry where
  // it was (a grown array part only adds nil slots).
  if (nasize > oldasize) setarrayvector(L, t, nasize);
  setnodevector(L, t, nhsize);
  if (nasize < oldasize) {
    // Keys past the new array size go to the new hash part. The slots stay
    // allocated until every entry has found its new place.
    t->array_size = nasize;
    for (int i = nasize; i < oldasize; i++) {
      if (!ttisnil(&t->array[i])) korH_setint(L, t, i + 1, &t->array[i]);
    }
  }
  for (int i = twoto(oldhsize) - 1; i >= 0; i--) {
    TableNode *old = nold + i;
    if (!ttisnil(gval(old))) setobj(L, korH_set(L, t, gkey(old)), gval(old));
  }
  if (nasize < oldasize) {
    // A shrinking reallocation never fails.
    t->array = korM_reallocvector<Value>(L, t->array, static_cast<size_t>(oldasize),
                                         static_cast<size_t>(nasize));
  }
  if (!olddummy) korM_freearray(L, nold, static_cast<size_t>(twoto(oldhsize)));
}

void korH_resizearray(kor_State *L, Table *t, int nasize) {
  int nsize = isdummy(t) ? 0 : sizenode(t);
  korH_resize(L, t, nasize, nsize);
}

static void rehash(kor_State *L, Table *t, const Value *ek) {
  int nums[KOR_MAXBITS + 1] = {};
  int nasize = numusearray(t, nums); // array keys are all integer keys
  int totaluse = nasize;
  totaluse += numusehash(t, nums, &nasize);
  nasize += countint(ek, nums);
  totaluse++;
  int na = computesizes(nums, &nasize);
  korH_resize(L, t, nasize, totaluse - na);
}

// ---- creation and freeing ----------------------------------------------------------

Table *korH_new(kor_State *L) {
  Table *t = gco2t(korC_newobj(L, KOR_TTABLE, sizeof(Table), nullptr, 0));
  t->metatable = nullptr;
  t->flags = static_cast<kor_byte>(~TABLE_ONCHAIN);
  t->array = nullptr;
  t->array_size = 0;
  t->gray_link = nullptr;
  setnodevector(L, t, 0);
  return t;
}

void korH_free(kor_State *L, Table *t) {
  korE_chainchanged(G(L), t); // its address may come back as another table
  if (!isdummy(t)) korM_freearray(L, t->node, static_cast<size_t>(sizenode(t)));
  korM_freearray(L, t->array, static_cast<size_t>(t->array_size));
  korM_free(L, t);
}

// ---- insertion -------------------------------------------------------------------

static TableNode *getfreepos(Table *t) {
  TableNode *first = gnode(t, 0);
  int i = first->value.nv.last_free;
  while (i > 0) {
    i--;
    if (ttisnil(gkey(gnode(t, i)))) {
      first->value.nv.last_free = i;
      return gnode(t, i);
    }
  }
  // No free node left. The shared empty node already holds 0 and is never written.
  if (first->value.nv.last_free != 0) first->value.nv.last_free = 0;
  return nullptr;
}

Value *korH_newkey(kor_State *L, Table *t, const Value *key) {
  korE_chainchanged(G(L), t); // a colliding node may move
  if (ttisnil(key)) korG_runerror(L, "table index is nil");
  if (ttisnumber(key) && std::isnan(nvalue(key))) korG_runerror(L, "table index is NaN");
  TableNode *mp = mainposition(t, key);
  if (!ttisnil(gval(mp)) || mp == &korH_dummynode_) { // main position taken
    TableNode *f = getfreepos(t);
    if (f == nullptr) {
      rehash(L, t, key);
      // The caller takes care of the tag-method cache and the value barrier.
      return korH_set(L, t, key);
    }
    TableNode *othern = mainposition(t, gkey(mp));
    if (othern != mp) {
      // The occupant is out of its main position: move it to the free node.
      while (othern + gnext(othern) != mp)
        othern += gnext(othern);
      othern->key.nk.next = static_cast<int>(f - othern);
      // Field by field: f may be the first node, whose value padding stays.
      setobj(L, gval(f), gval(mp));
      setobj(L, gkey(f), gkey(mp));
      // Its chain link comes along, as an offset from its new place.
      f->key.nk.next = gnext(mp) != 0 ? static_cast<int>(mp + gnext(mp) - f) : 0;
      mp->key.nk.next = 0;
      setnilvalue(gval(mp));
    } else {
      // The occupant stays; the new key goes to the free node, chained after it.
      f->key.nk.next = gnext(mp) != 0 ? static_cast<int>(mp + gnext(mp) - f) : 0;
      mp->key.nk.next = static_cast<int>(f - mp);
      mp = f;
    }
  }
  // Writes payload and tag only: the node's chain link stays.
  setobj(L, gkey(mp), key);
  korC_barrierback(L, obj2gco(t), key);
  return gval(mp);
}

Value *korH_set(kor_State *L, Table *t, const Value *key) {
  korE_chainchanged(G(L), t); // the caller writes the slot
  const Value *p = korH_get(t, key);
  if (p != &korO_nilobject_) return const_cast<Value *>(p);
  return korH_newkey(L, t, key);
}

void korH_setint(kor_State *L, Table *t, int key, Value *value) {
  korE_chainchanged(G(L), t);
  const Value *p = korH_getint(t, key);
  Value *cell;
  if (p != &korO_nilobject_) {
    cell = const_cast<Value *>(p);
  } else {
    Value k;
    setnvalue(&k, static_cast<kor_Number>(key));
    cell = korH_newkey(L, t, &k);
  }
  setobj(L, cell, value);
}

// ---- border ------------------------------------------------------------------------

// Keeps a step of a search a branch. A border usually moves little between
// two calls, so the steps are predicted and the next probe's load starts at
// once; a conditional move would make each probe wait for the one before.
#if defined(__GNUC__)
#  define keepbranch() __asm__ volatile("")
#else
#  define keepbranch() ((void)0)
#endif

// Largest key 2^31 - 3 the doubling probe may reach before it gives up.
#define KOR_MAXPROBE 2147483645u

static int unbound_search(Table *t, unsigned int j) {
  unsigned int i = j; // zero or a present key
  j++;
  while (!ttisnil(korH_getint(t, static_cast<int>(j)))) {
    i = j;
    j *= 2;
    if (j > KOR_MAXPROBE) {
      // Built to defeat the search: fall back to a linear scan.
      int k = 1;
      while (!ttisnil(korH_getint(t, k)))
        k++;
      return k - 1;
    }
  }
  while (j - i > 1) {
    unsigned int m = (i + j) / 2;
    if (ttisnil(korH_getint(t, static_cast<int>(m)))) {
      keepbranch();
      j = m;
    } else {
      i = m;
    }
  }
  return static_cast<int>(i);
}

int korH_getn(Table *t) {
  unsigned int j = static_cast<unsigned int>(t->array_size);
  if (j > 0 && ttisnil(&t->array[j - 1])) {
    // A border lies inside the array part: binary search.
    unsigned int i = 0;
    while (j - i > 1) {
      unsigned int m = (i + j) / 2;
      if (ttisnil(&t->array[m - 1])) {
        keepbranch();
        j = m;
      } else {
        i = m;
      }
    }
    return static_cast<int>(i);
  }
  if (isdummy(t)) return static_cast<int>(j);
  return unbound_search(t, j);
}
