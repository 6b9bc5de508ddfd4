// string.cpp -- the string table, string hashing and creation, userdata.

#include "core/string.h"

#include "core/mem.h"
#include "gc/gc.h"

// Strings of 32 bytes or more are sampled: at most 31 bytes take part.
#define HASHLIMIT 5

// Largest bucket count the table doubles to.
#define KOR_MAXSTRTABSIZE (1 << 30)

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

void korS_resize(kor_State *L, int newsize) {
  StringTable *tb = &G(L)->strings;
  // The string-sweeping phase walks the bucket array: never resize under it.
  korC_runtilstate(L, ~bitmask(GC_SWEEPSTRING));
  if (newsize > tb->size) {
    // Raises before anything changes, so a failure leaves the old table intact.
    tb->buckets = korM_reallocvector<GCObject *>(L, tb->buckets, static_cast<size_t>(tb->size),
                                                 static_cast<size_t>(newsize));
    for (int i = tb->size; i < newsize; i++)
      tb->buckets[i] = nullptr;
  }
  for (int i = 0; i < tb->size; i++) {
    GCObject *p = tb->buckets[i];
    tb->buckets[i] = nullptr;
    while (p) {
      GCObject *next = p->next;
      int h = lmod(gco2ts(p)->hash, newsize);
      p->next = tb->buckets[h];
      tb->buckets[h] = p;
      resetbit(p->marks, OLDBIT); // a moved string must be re-examined by the sweep
      p = next;
    }
  }
  if (newsize < tb->size) {
    // The vanishing buckets are empty now; a shrink never fails.
    tb->buckets = korM_reallocvector<GCObject *>(L, tb->buckets, static_cast<size_t>(tb->size),
                                                 static_cast<size_t>(newsize));
  }
  tb->size = newsize;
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
  GCObject **list = &tb->buckets[lmod(h, tb->size)];
  StringObject *s = createstrobj(L, str, l, KOR_TSHORTSTR, h, list);
  tb->count++;
  return s;
}

static StringObject *internshrstr(kor_State *L, const char *str, size_t l) {
  GlobalState *g = G(L);
  unsigned int h = korS_hash(str, l, g->seed);
  for (GCObject *o = g->strings.buckets[lmod(h, g->strings.size)]; o != nullptr; o = o->next) {
    StringObject *ts = gco2ts(o);
    if (h == ts->hash && l == ts->length && (l == 0 || std::memcmp(str, getstr(ts), l) == 0)) {
      if (isdead(g, o)) changewhite(o); // judged dead but not freed yet: revive
      return ts;
    }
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
