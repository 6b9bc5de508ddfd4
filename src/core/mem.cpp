// mem.cpp -- the single allocation path of the core and vector growth.

#include "core/mem.h"

#include "core/state.h"
#include "exec/debug.h"
#include "exec/do.h"
#include "gc/gc.h"

#define KOR_MINARRAYSIZE 4

void *korM_growaux_(kor_State *L, void *block, int *size, size_t size_elem, int limit,
                    const char *what) {
  int newsize;
  if (*size >= limit / 2) { // cannot double it
    if (*size >= limit) korG_runerror(L, "too many %s (limit is %d)", what, limit);
    newsize = limit; // still room for at least one more
  } else {
    newsize = (*size) * 2;
    if (newsize < KOR_MINARRAYSIZE) newsize = KOR_MINARRAYSIZE;
  }
  if (static_cast<size_t>(newsize) + 1 > MAX_SIZET / size_elem) korM_toobig(L);
  void *newblock = korM_realloc_(L, block, static_cast<size_t>(*size) * size_elem,
                                 static_cast<size_t>(newsize) * size_elem);
  *size = newsize; // only once the block is there
  return newblock;
}

void korM_toobig(kor_State *L) { korG_runerror(L, "memory allocation error: block too big"); }

// An emergency collection, then one more try. A collection that frees less
// than an eighth of the heap makes the next ones wait until failed requests
// worth an eighth of the heap have been answered with no collection: near
// the cap, each allocation would otherwise pay a traversal of the whole heap,
// and a script would run out of memory only after time quadratic in its work.
// Raises: KOR_ERRINTR (the collection is work for the host's interrupt).
static void *emergency(kor_State *L, void *block, size_t osize, size_t nsize) {
  GlobalState *g = G(L);
  if (g->emergency_wait > 0) {
    g->emergency_wait = nsize >= g->emergency_wait ? 0 : g->emergency_wait - nsize;
    return nullptr;
  }
  korD_poll(L, korC_collectionwork(g));
  const size_t before = gettotalbytes(g);
  korC_fullgc(L, 1);
  const size_t after = gettotalbytes(g);
  if (after > before - before / 8) g->emergency_wait = before / 8;
  return (*g->alloc)(g->alloc_ud, block, osize, nsize);
}

void *korM_realloc_(kor_State *L, void *block, size_t osize, size_t nsize) {
  GlobalState *g = G(L);
  size_t realosize = block ? osize : 0;
  void *newblock = (*g->alloc)(g->alloc_ud, block, osize, nsize);
  if (newblock == nullptr && nsize > 0) {
    if (block != nullptr && nsize <= osize) {
      // A request that does not grow the block cannot fail: the old block is
      // still there and large enough, so the caller goes on with it.
      newblock = block;
    } else {
      if (g->gc_running) newblock = emergency(L, block, osize, nsize);
      if (newblock == nullptr) korD_throw(L, KOR_ERRMEM);
    }
  }
  // Unsigned arithmetic: the debt may be negative, the result is exact.
  g->gc_debt = static_cast<ptrdiff_t>(static_cast<size_t>(g->gc_debt) + nsize - realosize);
  return nsize == 0 ? nullptr : newblock;
}
