// mem.h -- the single allocation path of the core and vector growth.
//
// Owns:   korM_realloc_, the only call into the host's allocator; the
//         accounting of gc_debt on every allocation.
// Never:  decides what to free; the collector and each object's free routine do.
#pragma once

#include "core/object.h"

#define MAX_SIZET (static_cast<size_t>(~static_cast<size_t>(0)) - 2)
#define MAX_INT   2147483647

// Reallocates block from osize to nsize bytes (osize is a kind code when block
// is null). A request that does not grow the block never fails: the old block
// is kept.
// Raises: KOR_ERRMEM after one emergency collection and one retry.
// May run the collector.
void *korM_realloc_(kor_State *L, void *block, size_t osize, size_t nsize);

// Raises: "memory allocation error: block too big".
[[noreturn]] void korM_toobig(kor_State *L);

// Grows a vector of capacity *size to hold one more element.
// Raises: "too many %s (limit is %d)"; "memory allocation error: block too big";
//         KOR_ERRMEM. May run the collector.
void *korM_growaux_(kor_State *L, void *block, int *size, size_t size_elem, int limit,
                    const char *what);

// Typed helpers over korM_realloc_. n and e are element counts.
template <typename T> inline T *korM_newvector(kor_State *L, size_t n) {
  if (n + 1 > MAX_SIZET / sizeof(T)) korM_toobig(L);
  return static_cast<T *>(korM_realloc_(L, nullptr, 0, n * sizeof(T)));
}
template <typename T> inline T *korM_reallocvector(kor_State *L, T *v, size_t oldn, size_t n) {
  if (n + 1 > MAX_SIZET / sizeof(T)) korM_toobig(L);
  return static_cast<T *>(korM_realloc_(L, v, oldn * sizeof(T), n * sizeof(T)));
}
template <typename T> inline void korM_freearray(kor_State *L, T *v, size_t n) {
  korM_realloc_(L, v, n * sizeof(T), 0);
}
template <typename T> inline void korM_free(kor_State *L, T *p) {
  korM_realloc_(L, p, sizeof(T), 0);
}
inline void korM_freemem(kor_State *L, void *p, size_t s) { korM_realloc_(L, p, s, 0); }
template <typename T> inline T *korM_new(kor_State *L) {
  return static_cast<T *>(korM_realloc_(L, nullptr, 0, sizeof(T)));
}
// Grows v (capacity in size) so that index nelems fits.
template <typename T>
inline T *korM_growvector(kor_State *L, T *v, int nelems, int *size, int limit, const char *what) {
  if (nelems + 1 > *size) v = static_cast<T *>(korM_growaux_(L, v, size, sizeof(T), limit, what));
  return v;
}
