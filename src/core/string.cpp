// string.cpp -- the string table, string hashing and creation, userdata.

#include "core/string.h"

#include "core/mem.h"
#include "gc/gc.h"

// Strings of 32 bytes or more are sampled: at most 31 bytes take part.
#define HASHLIMIT 5

// Largest bucket count the table doubles to.
#define KOR_MAXSTRTABSIZE (1 << 30)

#define REHASHAHEAD 16 // buckets between a chain-head prefetch and its rehash

#if defined(__GNUC__)
#  define strprefetch(p) __builtin_prefetch(p)
#else
#  define strprefetch(p) ((void)(p))
#endif

unsigned int korS_hash(const char *str, size_t l, unsigned int seed) {
  unsigned int h = seed ^ static_cast<unsigned int>(l);
  size_t step = (l >> HASHLIMIT) + 1;
  for (size_t l1 = l; l1 >= step; l1 -= step)
    h = h ^ ((h << 5) + (h >> 2) + static_cast<kor_byte>(str[l1 - 1]));
  return h;
}

int korS_eqlngstr(StringObject *a, StringObject *b) {
  size_t len = a->length;
  return (a == b) || (len == b->length && std::memcmp(getstr(a), getstr(b), len) == 0);
}

int korS_eqstr(StringObject *a, StringObject *b) {
  return (a->tag == b->tag) && (a->tag == KOR_TSHORTSTR ? eqshrstr(a, b) : korS_eqlngstr(a, b));
}

// Moves every string of the first oldsize buckets to its bucket among newsize,
// and sets its tag bit when tags is not null.
static void rehash(StringTable *tb, int oldsize, int newsize, StringTag *tags) {
  for (int i = 0; i < oldsize; i++) {
    // The strings of neighbouring buckets lie anywhere in the heap: start
    // fetching a chain head some buckets ahead.
    if (i + REHASHAHEAD < oldsize) strprefetch(tb->buckets[i + REHASHAHEAD]);
    GCObject *p = tb->buckets[i];
    tb->buckets[i] = nullptr;
    while (p) {
      GCObject *next = p->next;
      unsigned int hash = gco2ts(p)->hash;
      int h = lmod(hash, newsize);
      p->next = tb->buckets[h];
      tb->buckets[h] = p;
      if (tags != nullptr) tags[h] |= korS_tagbit(hash);
      resetbit(p->marks, OLDBIT); // a moved string must be re-examined by the sweep
      p = next;
    }
  }
}

void korS_resize(kor_State *L, int newsize) {
  StringTable *tb = &G(L)->strings;
  // The string-sweeping phase walks the bucket array: never resize under it.
  korC_runtilstate(L, ~bitmask(GC_SWEEPSTRING));
  int oldsize = tb->size;
  if (static_cast<size_t>(newsize) > MAX_SIZET / korS_tablebytes(1)) korM_toobig(L);
  size_t oldbytes = korS_tablebytes(static_cast<size_t>(oldsize));
  size_t newbytes = korS_tablebytes(static_cast<size_t>(newsize));
  if (newsize > oldsize) {
    // Raises before anything changes, so a failure leaves the old table intact.
    // The old tags end up inside the grown bucket array, the new ones beyond
    // every old byte: they are built while the strings move.
    tb->buckets = static_cast<GCObject **>(korM_realloc_(L, tb->buckets, oldbytes, newbytes));
    for (int i = oldsize; i < newsize; i++)
      tb->buckets[i] = nullptr;
    StringTag *tags = reinterpret_cast<StringTag *>(tb->buckets + newsize);
    for (int i = 0; i < newsize; i++)
      tags[i] = 0;
    rehash(tb, oldsize, newsize, tags);
    tb->size = newsize;
  } else {
    // The new tags go where the vanishing buckets were, which are free only
    // once every string has moved; a shrink never fails.
    rehash(tb, oldsize, newsize, nullptr);
    tb->buckets = static_cast<GCObject **>(korM_realloc_(L, tb->buckets, oldbytes, newbytes));
    tb->size = newsize;
    for (int i = 0; i < newsize; i++)
      korS_retag(tb, i);
  }
}

void korS_freetable(kor_State *L) {
  StringTable *tb = &G(L)->strings;
  korM_freemem(L, tb->buckets, korS_tablebytes(static_cast<size_t>(tb->size)));
  tb->buckets = nullptr;
  tb->size = 0;
}

static StringObject *createstrobj(kor_State *L, const char *str, size_t l, int tag, unsigned int h,
                                  GCObject **list) {
  size_t totalsize = sizestring(l);
  StringObject *ts = gco2ts(korC_newobj(L, tag, totalsize, list, 0));
  ts->length = l;
  ts->hash = h;
  ts->extra = 0;
  if (l > 0) std::memcpy(getstr(ts), str, l);
  getstr(ts)[l] = '\0';
  return ts;
}

static StringObject *newshrstr(kor_State *L, const char *str, size_t l, unsigned int h) {
  StringTable *tb = &G(L)->strings;
  if (tb->count >= static_cast<uint32_t>(tb->size) && tb->size < KOR_MAXSTRTABSIZE)
    korS_resize(L, tb->size * 2);
  // The bucket slot stays valid across the allocation: an emergency
  // collection sweeps chains but never resizes the table.
  int i = lmod(h, tb->size);
  StringObject *s = createstrobj(L, str, l, KOR_TSHORTSTR, h, &tb->buckets[i]);
  korS_tags(tb)[i] |= korS_tagbit(h); // after the allocation: its collection may rebuild tags
  tb->count++;
  return s;
}

// The string of the chain from o with these bytes, or null.
static StringObject *findinchain(GCObject *o, const char *str, size_t l, unsigned int h) {
  for (; o != nullptr; o = o->next) {
    StringObject *ts = gco2ts(o);
    if (h == ts->hash && l == ts->length && (l == 0 || std::memcmp(str, getstr(ts), l) == 0))
      return ts;
  }
  return nullptr;
}

static StringObject *internshrstr(kor_State *L, const char *str, size_t l) {
  GlobalState *g = G(L);
  unsigned int h = korS_hash(str, l, g->seed);
  int i = lmod(h, g->strings.size);
  if (korS_tags(&g->strings)[i] & korS_tagbit(h)) {
    StringObject *ts = findinchain(g->strings.buckets[i], str, l, h);
    if (ts != nullptr) {
      if (isdead(g, obj2gco(ts))) changewhite(obj2gco(ts)); // judged dead but not freed yet: revive
      return ts;
    }
  } else {
    // Whatever links a string into a bucket sets its bit in the tag.
    kor_assert(findinchain(g->strings.buckets[i], str, l, h) == nullptr);
  }
  return newshrstr(L, str, l, h);
}

StringObject *korS_newlstr(kor_State *L, const char *str, size_t l) {
  if (l <= KOR_MAXSHORTLEN) return internshrstr(L, str, l);
  if (l + 1 > MAX_SIZET - sizeof(StringObject)) korM_toobig(L);
  return createstrobj(L, str, l, KOR_TLONGSTR, G(L)->seed, nullptr);
}

StringObject *korS_newlngstrspace(kor_State *L, size_t l) {
  if (l + 1 > MAX_SIZET - sizeof(StringObject)) korM_toobig(L);
  StringObject *ts = gco2ts(korC_newobj(L, KOR_TLONGSTR, sizestring(l), nullptr, 0));
  ts->length = l;
  ts->hash = G(L)->seed;
  ts->extra = 0;
  getstr(ts)[l] = '\0';
  return ts;
}

StringObject *korS_new(kor_State *L, const char *str) {
  return korS_newlstr(L, str, std::strlen(str));
}

Userdata *korS_newudata(kor_State *L, size_t s, Table *e) {
  if (s > MAX_SIZET - sizeof(Userdata)) korM_toobig(L);
  // The record's size is a multiple of 16, so the block behind it keeps the
  // allocator's max_align_t alignment.
  Userdata *u = gco2u(korC_newobj(L, KOR_TUSERDATA, sizeudata(s), nullptr, 0));
  u->length = s;
  u->metatable = nullptr;
  u->user_value = e;
  return u;
}
