// test_host.h -- host allocators shared by the unit tests.
//
// Owns:   plain_alloc, the allocator a test uses when memory is not what it
//         checks, and CappedAlloc, a byte budget that also checks the core's
//         size accounting.
// Never:  reaches into the core; both speak only the kor_Alloc contract.
// Called: by the unit tests that open a universe with kor_newstate. Tests whose
//         allocator fails by its own rule (the n-th request, shrinks, once)
//         keep that allocator next to the cases it serves.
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

// Refuses any growth that would take the bytes in use past cap; shrinks and
// frees always succeed. Each block's size is recorded, so used is exact and a
// free or resize announcing another size than the block has is counted in
// mismatches. peak is the most bytes in use at once (a test may reset it).
struct CappedAlloc {
  size_t cap = SIZE_MAX;
  size_t used = 0;
  size_t peak = 0;
  long mismatches = 0;
  std::unordered_map<void *, size_t> sizes;

  explicit CappedAlloc(size_t cap_bytes = SIZE_MAX) : cap(cap_bytes) {}

  static void *fn(void *ud, void *block, size_t osize, size_t nsize) {
    return static_cast<CappedAlloc *>(ud)->call(block, osize, nsize);
  }

  void *call(void *block, size_t osize, size_t nsize) {
    size_t old = 0;
    if (block != nullptr) {
      auto it = sizes.find(block);
      if (it == sizes.end() || it->second != osize) mismatches++;
      old = (it == sizes.end()) ? osize : it->second;
    }
    if (nsize == 0) {
      if (block != nullptr) sizes.erase(block);
      std::free(block);
      used -= old;
      return nullptr;
    }
    if (nsize > old && used - old + nsize > cap) return nullptr;
    void *p = std::realloc(block, nsize);
    if (p == nullptr) return nullptr;
    if (block != nullptr) sizes.erase(block);
    sizes[p] = nsize;
    used = used - old + nsize;
    if (used > peak) peak = used;
    return p;
  }
};

} // namespace kortest
