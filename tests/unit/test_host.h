// test_host.h -- host allocators shared by the unit tests.
//
// Owns:   plain_alloc, the allocator a test uses when memory is not what it
//         checks; BlockLedger, the record of live blocks and their real sizes
//         behind every allocator that counts; CappedAlloc, a byte budget.
// Never:  reaches into the core; each speaks only the kor_Alloc contract.
// Called: by the unit tests that open a universe with kor_newstate. A test whose
//         allocator fails by its own rule (the n-th request, shrinks, once)
//         keeps that rule next to its cases and the bookkeeping here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

namespace kortest {

// realloc and free, nothing else.
inline void *plain_alloc(void *, void *block, size_t, size_t nsize) {
  if (nsize == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, nsize);
}

// The blocks a test allocator has handed out, each with its real size, so the
// bytes outstanding stay exact even after a refused shrink leaves the core
// believing a block is smaller. An allocator decides by its own rule whether a
// request fails and calls resize for the ones that go through.
struct BlockLedger {
  std::unordered_map<void *, size_t> live; // block -> real size
  size_t bytes = 0;                        // in live blocks
  size_t peak = 0;                         // most bytes live at once (a test may reset it)
  long blocks = 0;                         // live blocks
  long mismatches = 0;                     // frees and resizes naming another size than the block's

  // The real size of block, or 0 for a new one (whose osize is a type tag).
  // Counts a mismatch when the core's osize is not the block's size.
  size_t check(void *block, size_t osize) {
    if (block == nullptr) return 0;
    auto it = live.find(block);
    if (it == live.end() || it->second != osize) mismatches++;
    return it == live.end() ? osize : it->second;
  }

  // Frees block when nsize is 0, else reallocates it to nsize and records it.
  // nullptr when freeing, or when realloc fails (the old block is kept).
  void *resize(void *block, size_t nsize) {
    // Looked up before the call: block must not be used once realloc has run.
    const bool fresh = block == nullptr;
    auto it = fresh ? live.end() : live.find(block);
    const size_t old = it == live.end() ? 0 : it->second;
    if (nsize == 0) {
      if (fresh) return nullptr;
      if (it != live.end()) live.erase(it);
      bytes -= old;
      blocks--;
      std::free(block);
      return nullptr;
    }
    void *p = std::realloc(block, nsize);
    if (p == nullptr) return nullptr;
    if (it != live.end()) live.erase(it);
    if (fresh) blocks++;
    bytes = bytes - old + nsize;
    live[p] = nsize;
    if (bytes > peak) peak = bytes;
    return p;
  }
};

// Refuses any growth that would take the bytes in use past cap; shrinks and
// frees always succeed.
struct CappedAlloc : BlockLedger {
  size_t cap;

  explicit CappedAlloc(size_t cap_bytes = SIZE_MAX) : cap(cap_bytes) {}

  static void *fn(void *ud, void *block, size_t osize, size_t nsize) {
    auto *a = static_cast<CappedAlloc *>(ud);
    size_t old = a->check(block, osize);
    if (nsize > old && a->bytes - old + nsize > a->cap) return nullptr;
    return a->resize(block, nsize);
  }
};

} // namespace kortest
