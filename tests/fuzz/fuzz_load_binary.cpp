// fuzz_load_binary.cpp -- arbitrary bytes loaded as a binary chunk.
//
// Two ways in, chosen by the first byte:
//   ESC      the input is the chunk itself;
//   other    the input edits a valid chunk dumped from a built-in program
//            (stripped when the first byte is odd): each following triple of
//            bytes names an offset (two bytes) and a value XORed into that
//            byte, and a zero value cuts the chunk at that offset instead.
// The chunk is loaded with mode "b" and never run: its instructions are taken
// as written. Loading ends in success, a syntax error or a memory error. A
// chunk that loads is listed in full (every index an instruction carries is
// checked by the lister), dumped, loaded back and dumped again: the two dumps
// must be the same bytes. Then the chunk is loaded once more in a universe
// whose memory runs out at one of the allocations the first load made: that
// load must end in a memory error. Leaks and wrong block sizes are caught by
// the host's allocator.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunk/dump.h"
#include "core/state.h"
#include "fuzz_host.h"
#include "kor.h"
#include "korc/listing.h"

using namespace fuzzhost;

[[noreturn]] static void fail(const char *what) {
  std::fprintf(stderr, "fuzz_load_binary: %s\n", what);
  std::abort();
}

// Every constant kind, a string with a zero byte, a long string, nested
// functions with upvalues at two depths, varargs, locals, loops and methods.
static const char kProgram[] = R"(
local a, b, c = 1, 2.5, "three\0four"
local t = {x = true, y = false, [1] = -0.0, [a] = nil, "list", 'quoted', 1e300}
local long = [[
a long string that is longer than forty bytes, so it is not interned]]
local function outer(p, q, ...)
  local n = select('#', ...)
  return function(r)
    local s = 0
    for i = 1, n do s = s + i * p end
    for k, v in pairs(t) do if v == nil then s = s - 1 end end
    while r > 0 do r = r - 1; if r == q then break end end
    return s, r, c, long
  end
end
local obj = {v = 0}
function obj:inc(d) self.v = self.v + (d or 1); return self end
goto skip
::skip::
return outer(a, b, 3, 4)(5), obj:inc():inc(2).v, #c, not a, a and b or c
)";

static void capture(Sink *out, int strip) {
  Heap heap;
  kor_State *L = newstate(&heap);
  if (L == nullptr) fail("no universe for the built-in program");
  if (load(L, kProgram, sizeof kProgram - 1, "=builtin", "t") != KOR_OK)
    fail("the built-in program does not compile");
  const Prototype *p = getproto(L->top - 1);
  if (korU_dump(L, p, writer, out, strip) != 0) fail("the built-in program does not dump");
  close(L, &heap);
}

// The built-in program's chunk, plain (0) and stripped (1), made once.
static const Sink &builtin(int strip) {
  static Sink chunks[2];
  if (chunks[strip].n == 0) capture(&chunks[strip], strip);
  return chunks[strip];
}

static void roundtrip(kor_State *L) {
  PrintFunction(getproto(L->top - 1), 1);
  Sink first, second;
  if (dump(L, &first) != 0) fail("a loaded chunk does not dump");
  // Served in small pieces, so records straddle the stream's blocks.
  int status = load(L, first.p, first.n, "=fuzz", "b", 1 + first.n % 11);
  if (status == KOR_ERRMEM) return;
  if (status != KOR_OK) fail("a loaded and dumped chunk does not load");
  if (dump(L, &second) != 0) fail("a reloaded chunk does not dump");
  if (first.n != second.n || std::memcmp(first.p, second.p, first.n) != 0)
    fail("a loaded chunk does not dump to the same bytes twice");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = false;
  if (!quiet) {
    // Listings are produced for the lister's checks, not to be read.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("no /dev/null");
    quiet = true;
  }
  if (size == 0) return 0;
  Sink edited;
  const char *chunk = reinterpret_cast<const char *>(data);
  size_t n = size;
  if (data[0] != 0x1B) {
    const Sink &base = builtin(data[0] & 1);
    writer(nullptr, base.p, base.n, &edited);
    for (size_t i = 1; i + 3 <= size && edited.n != 0; i += 3) {
      size_t at = ((static_cast<size_t>(data[i]) << 8) | data[i + 1]) % edited.n;
      if (data[i + 2] == 0)
        edited.n = at;
      else
        edited.p[at] = static_cast<char>(edited.p[at] ^ data[i + 2]);
    }
    chunk = edited.p;
    n = edited.n;
  }

  Heap heap;
  kor_State *L = newstate(&heap);
  if (L == nullptr) return 0;
  const size_t before = heap.grown;
  int status = load(L, chunk, n, "=fuzz", "b");
  const size_t growths = heap.grown - before;
  if (status == KOR_OK) {
    roundtrip(L);
  } else if (status == KOR_ERRSYNTAX || status == KOR_ERRMEM) {
    if (kor_type(L, -1) != KOR_TSTRING) fail("error value is not a string");
  } else {
    fail("unexpected load status");
  }
  kor_gc(L, KOR_GCCOLLECT, 0);
  close(L, &heap);

  if (growths != 0) {
    Heap starved;
    L = newstate(&starved);
    if (L == nullptr) return 0;
    starved.fail_after = starved.grown + hash(data, size) % growths;
    if (load(L, chunk, n, "=fuzz", "b") != KOR_ERRMEM)
      fail("running out of memory is not a memory error");
    close(L, &starved);
  }
  return 0;
}
