// fuzz_load_source.cpp -- arbitrary bytes compiled as source text.
//
// The input is loaded with mode "t" and never run. Whatever it holds, loading
// ends in success, a syntax error, a compiler limit or a memory error; the
// same bytes served in small pieces give the same outcome and message. A chunk that compiles is
// dumped, loaded back as a binary chunk and dumped again: both dumps must be
// the same bytes. Finally the load runs once more in a new universe whose
// memory runs out at one of the allocations the first load made: it must end
// in a memory error, with nothing leaked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_host.h"
#include "kor.h"

using namespace fuzzhost;

[[noreturn]] static void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "fuzz_load_source: %s: %s\n", what, detail.c_str());
  std::abort();
}

// The outcome of one load: its status and, on failure, the message.
static std::string outcome(kor_State *L, int status) {
  std::string r = std::to_string(status);
  if (status == KOR_OK) return r;
  // The compiler's vector limits (labels and gotos of a chunk, ...) are
  // runtime errors; everything else is a syntax or a memory error.
  if (status != KOR_ERRSYNTAX && status != KOR_ERRRUN && status != KOR_ERRMEM)
    fail("unexpected load status", r);
  size_t len = 0;
  const char *msg = kor_tolstring(L, -1, &len);
  if (msg == nullptr) fail("error value is not a string", r);
  r.push_back(' ');
  r.append(msg, len);
  return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Heap heap;
  kor_State *L = newstate(&heap);
  if (L == nullptr) return 0;

  const size_t before = heap.grown;
  int status = load(L, data, size, "=fuzz", "t");
  const size_t growths = heap.grown - before;
  std::string whole = outcome(L, status);
  kor_settop(L, 0);
  // Tokens straddling block boundaries must lex as they do in one block.
  int pstatus = load(L, data, size, "=fuzz", "t", 1 + size % 13);
  std::string pieces = outcome(L, pstatus);
  if (status != KOR_ERRMEM && pstatus != KOR_ERRMEM && whole != pieces)
    fail("outcome depends on the reader's blocks", whole + " | " + pieces);

  if (pstatus == KOR_OK) {
    Sink first, second;
    if (dump(L, &first) != 0) fail("dump failed", "");
    int bstatus = load(L, first.p, first.n, "=fuzz", "b");
    if (bstatus == KOR_OK) {
      if (dump(L, &second) != 0) fail("second dump failed", "");
      if (first.n != second.n || std::memcmp(first.p, second.p, first.n) != 0)
        fail("a dumped chunk does not load back to the same chunk", "");
    } else if (bstatus != KOR_ERRMEM) {
      fail("a dumped chunk does not load", outcome(L, bstatus));
    }
    kor_gc(L, KOR_GCCOLLECT, 0);
  }
  close(L, &heap);

  if (growths != 0) {
    Heap starved;
    L = newstate(&starved);
    if (L == nullptr) return 0;
    starved.fail_after = starved.grown + hash(data, size) % growths;
    status = load(L, data, size, "=fuzz", "t");
    if (status != KOR_ERRMEM)
      fail("running out of memory is not a memory error", outcome(L, status));
    close(L, &starved);
  }
  return 0;
}
