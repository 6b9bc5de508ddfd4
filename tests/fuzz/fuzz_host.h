// fuzz_host.h -- what the fuzz targets share: a checking, capped allocator and
// the in-memory reader and writer.
//
// The allocator keeps each block's size in front of it, so a free or a resize
// that passes a wrong old size stops the run at the faulty call instead of
// corrupting the universe's byte count; it refuses to grow past a cap, so no
// input can exhaust the host; it can also be told to refuse every growth
// after a given number of them, so the memory-error path of any allocation
// can be reached; after kor_close every byte must have come back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

namespace fuzzhost {

struct Heap {
  size_t in_use = 0;
  size_t cap = 64u << 20;
  size_t grown = 0;        // growths granted so far
  size_t fail_after = 0;   // refuse every growth after this many (0: never)
  size_t turnover = 0;     // bytes granted by growths so far
  size_t max_turnover = 0; // refuse growths past this many bytes in all (0: never)
};

// A well-mixed number from the input, to pick among runs deterministically.
inline uint64_t hash(const uint8_t *data, size_t size) {
  uint64_t h = 1469598103934665603u;
  for (size_t i = 0; i < size; i++)
    h = (h ^ data[i]) * 1099511628211u;
  return h;
}

constexpr size_t kHeader = 16; // keeps the payload aligned for any value

[[noreturn]] inline void die(const char *what, size_t a, size_t b) {
  std::fprintf(stderr, "fuzz host: %s (%zu, %zu)\n", what, a, b);
  std::abort();
}

inline void *alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  Heap *h = static_cast<Heap *>(ud);
  char *block = nullptr;
  if (ptr != nullptr) {
    block = static_cast<char *>(ptr) - kHeader;
    size_t recorded;
    std::memcpy(&recorded, block, sizeof recorded);
    if (recorded != osize) die("old size differs from the block's size", recorded, osize);
  } else {
    osize = 0; // for a new block the old size only names the kind of object
  }
  if (nsize == 0) {
    h->in_use -= osize;
    std::free(block);
    return nullptr;
  }
  // Only growth can fail: shrinking a block always succeeds.
  if (nsize > osize) {
    if (nsize - osize > h->cap || h->in_use + (nsize - osize) > h->cap) return nullptr;
    if (h->fail_after != 0 && h->grown >= h->fail_after) return nullptr;
    if (h->max_turnover != 0 && h->turnover + (nsize - osize) > h->max_turnover) return nullptr;
    h->grown++;
    h->turnover += nsize - osize;
  }
  char *nb = static_cast<char *>(std::realloc(block, nsize + kHeader));
  if (nb == nullptr) return nullptr;
  std::memcpy(nb, &nsize, sizeof nsize);
  h->in_use = h->in_use - osize + nsize;
  return nb + kHeader;
}

// A new universe on heap h; null when even that does not fit.
inline kor_State *newstate(Heap *h) { return kor_newstate(alloc, h); }

// Closes L and checks that the allocator got every byte back.
inline void close(kor_State *L, Heap *h) {
  h->fail_after = 0;
  kor_close(L);
  if (h->in_use != 0) die("bytes still allocated after kor_close", h->in_use, 0);
}

// Serves memory to kor_load in pieces of at most piece bytes (0: all at once),
// so that tokens and records also straddle the stream's block boundaries.
struct Source {
  const char *p;
  size_t n;
  size_t piece;
};

inline const char *reader(kor_State *, void *ud, size_t *sz) {
  Source *s = static_cast<Source *>(ud);
  if (s->n == 0) return nullptr;
  size_t m = (s->piece != 0 && s->piece < s->n) ? s->piece : s->n;
  const char *block = s->p;
  *sz = m;
  s->p += m;
  s->n -= m;
  return block;
}

// Collects what kor_dump writes, in memory from the C library (the writer may
// not raise, and this buffer is the host's, not the universe's).
struct Sink {
  char *p = nullptr;
  size_t n = 0, cap = 0;
  ~Sink() { std::free(p); }
};

inline int writer(kor_State *, const void *b, size_t sz, void *ud) {
  Sink *s = static_cast<Sink *>(ud);
  if (s->n + sz > s->cap) {
    size_t ncap = (s->cap == 0) ? 256 : s->cap;
    while (ncap < s->n + sz)
      ncap *= 2;
    char *np = static_cast<char *>(std::realloc(s->p, ncap));
    if (np == nullptr) return 1;
    s->p = np;
    s->cap = ncap;
  }
  if (sz != 0) std::memcpy(s->p + s->n, b, sz);
  s->n += sz;
  return 0;
}

// Loads n bytes at p under chunk name and mode; the status of kor_load.
inline int load(kor_State *L, const void *p, size_t n, const char *name, const char *mode,
                size_t piece = 0) {
  Source s = {static_cast<const char *>(p), n, piece};
  return kor_load(L, reader, &s, name, mode);
}

// Dumps the function on the top of L's stack into out; the status of kor_dump.
inline int dump(kor_State *L, Sink *out) {
  out->n = 0;
  return kor_dump(L, writer, out);
}

// A run's instruction budget: a count hook that raises once `budget`
// instructions have run, and then at every instruction, so that no handler
// runs on for long either.
inline long budget_left;
inline int budget_every;

inline void budgethook(kor_State *L, kor_Debug *) {
  budget_left -= budget_every;
  if (budget_left > 0) return;
  kor_sethook(L, budgethook, KOR_MASKCOUNT, 1);
  kor_pushstring(L, "instruction budget exhausted");
  kor_error(L);
}

inline void setbudget(kor_State *L, long budget, int every) {
  budget_left = budget;
  budget_every = every;
  kor_sethook(L, budgethook, KOR_MASKCOUNT, every);
}

// The libraries the run targets open, as globals and loaded modules: none
// that touches files or processes, and no dofile or loadfile.
inline void openlibs(kor_State *L) {
  static const korL_Reg libs[] = {
      {"_G", koropen_base},
      {KOR_COLIBNAME, koropen_coroutine},
      {KOR_TABLIBNAME, koropen_table},
      {KOR_STRLIBNAME, koropen_string},
      {KOR_BITLIBNAME, koropen_bit32},
      {KOR_MATHLIBNAME, koropen_math},
  };
  for (const korL_Reg &lib : libs) {
    korL_requiref(L, lib.name, lib.func, 1);
    kor_pop(L, 1);
  }
  kor_pushnil(L);
  kor_setglobal(L, "dofile");
  kor_pushnil(L);
  kor_setglobal(L, "loadfile");
}

} // namespace fuzzhost
