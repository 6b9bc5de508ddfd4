// fuzz_run_script.cpp -- arbitrary bytes compiled as source text and run.
//
// Only the libraries without side effects on files or processes are opened:
// base, coroutine, table, string, bit32 and math. From base, dofile and
// loadfile are removed (they read files or standard input), print discards
// what it converts, and load accepts text only: a binary chunk's instructions
// are taken as written, so running crafted ones is outside what Kor promises.
// The chunk runs under kor_pcall with a budget of instructions: a count hook
// raises an error once it is spent, and from then on at every instruction of
// that thread, so a script that keeps catching the error still ends. Memory
// is capped by the host's allocator. The collector's pace is picked from the
// input: as configured, always busy in small steps (objects are gray and
// black while the script stores into them, so every barrier is exercised), in
// big steps cycle after cycle, or generational. Each input runs twice: the
// second time, memory runs out for good at one of the allocations the first
// run made, so every allocation site's memory-error path is reached by some
// input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_host.h"
#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

using namespace fuzzhost;

static constexpr int kHookEvery = 1000;
static constexpr long kBudget = 100000;

// print without output: each argument still goes through tostring.
static int quietprint(kor_State *L) {
  int n = kor_gettop(L);
  kor_getglobal(L, "tostring");
  for (int i = 1; i <= n; i++) {
    kor_pushvalue(L, -1);
    kor_pushvalue(L, i);
    kor_call(L, 1, 1);
    if (kor_tostring(L, -1) == nullptr)
      return korL_error(L, "'tostring' must return a string to 'print'");
    kor_pop(L, 1);
  }
  return 0;
}

// load with its mode forced to text; the original load is upvalue 1.
static int textload(kor_State *L) {
  if (kor_gettop(L) < 3) kor_settop(L, 3);
  kor_pushstring(L, "t");
  kor_replace(L, 3);
  kor_pushvalue(L, kor_upvalueindex(1));
  kor_insert(L, 1);
  kor_call(L, kor_gettop(L) - 1, KOR_MULTRET);
  return kor_gettop(L);
}

static int openall(kor_State *L) {
  openlibs(L);
  kor_pushcfunction(L, quietprint);
  kor_setglobal(L, "print");
  kor_getglobal(L, "load");
  kor_pushcclosure(L, textload, 1);
  kor_setglobal(L, "load");
  return 0;
}

static void pace(kor_State *L, uint64_t pick) {
  switch (pick % 4) {
  case 1:
    kor_gc(L, KOR_GCSETPAUSE, 0);
    kor_gc(L, KOR_GCSETSTEPMUL, 100);
    break;
  case 2:
    // A pause below 100 would run a whole cycle at every check point.
    kor_gc(L, KOR_GCSETPAUSE, 100);
    kor_gc(L, KOR_GCSETSTEPMUL, 1000);
    break;
  case 3:
    kor_gc(L, KOR_GCGEN, 0);
    break;
  default:
    break;
  }
}

// One run of the input in a new universe on heap.
static void run(const uint8_t *data, size_t size, Heap *heap) {
  kor_State *L = newstate(heap);
  if (L == nullptr) return;
  // math.random draws from the C library's generator: start it alike for
  // every run, so an input replays as it was fuzzed.
  std::srand(1);
  kor_pushcfunction(L, openall);
  if (kor_pcall(L, 0, 0, 0) == KOR_OK && load(L, data, size, "=fuzz", "t") == KOR_OK) {
    pace(L, hash(data, size) >> 32);
    setbudget(L, kBudget, kHookEvery);
    int status = kor_pcall(L, 0, 0, 0);
    if (status != KOR_OK && status != KOR_ERRRUN && status != KOR_ERRMEM && status != KOR_ERRERR &&
        status != KOR_ERRGCMM) {
      std::fprintf(stderr, "fuzz_run_script: unexpected status %d\n", status);
      std::abort();
    }
    kor_sethook(L, nullptr, 0, 0);
  }
  close(L, heap);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Heap heap;
  run(data, size, &heap);
  Heap starved;
  starved.fail_after = 1 + hash(data, size) % heap.grown;
  run(data, size, &starved);
  return 0;
}
