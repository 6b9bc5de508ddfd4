// fuzz_run_binary.cpp -- valid chunks with mutated instructions, loaded and run.
//
// The input is decoded, not taken as bytes of a chunk: the first byte picks a
// built-in program (compiled here) and whether its dump is stripped; every
// following group of four bytes is one edit of the compiled prototypes at the
// instruction level:
//   function (index in depth-first order), pc, field, value
// where the field (low three bits) is the opcode, A, B, C (bit 3 sets the
// constant bit of B or C), a step added to sBx, Bx, a swap of two
// instructions, or a field of the function itself (max_stack_size,
// num_params, is_vararg, an upvalue description). The edited program is
// dumped and the dump loaded with mode "b": the loader's verifier must refuse
// whatever would break the VM, so what loads is run, under kor_pcall with a
// budget of instructions (a count hook that raises once it is spent, then at
// every instruction). Libraries are opened as for fuzz_run_script: nothing
// that touches files or processes. Memory is capped by the host's allocator;
// leaks and wrong block sizes stop the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "chunk/dump.h"
#include "compiler/opcodes.h"
#include "core/state.h"
#include "fuzz_host.h"
#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

using namespace fuzzhost;

[[noreturn]] static void fail(const char *what) {
  std::fprintf(stderr, "fuzz_run_binary: %s\n", what);
  std::abort();
}

static constexpr int kHookEvery = 100;
static constexpr long kBudget = 20000;

static int quietprint(kor_State *L) {
  int n = kor_gettop(L);
  // Each text is dropped at once: a C function may use only its minimum
  // stack room unless it asks for more.
  for (int i = 1; i <= n; i++) {
    (void)korL_tolstring(L, i, nullptr);
    kor_pop(L, 1);
  }
  return 0;
}

static int openall(kor_State *L) {
  openlibs(L);
  kor_pushcfunction(L, quietprint);
  kor_setglobal(L, "print");
  return 0;
}

// Programs that between them use every opcode the compiler emits.
static const char *const kPrograms[] = {
    R"(
local a, b, c = 1, 2.5, "three"
local t = {x = true, y = false, 10, 20, 30, a, b, c}
local function outer(p, q, ...)
  local n = select('#', ...)
  local extra = {...}
  return function(r)
    local s = 0
    for i = 1, n, 1 do s = s + i * p - q / 2 end
    for k, v in pairs(t) do if v == nil or k == "x" then s = s - 1 end end
    while r > 0 do r = r - 1; if r <= q then break end end
    repeat r = r + 1 until r >= 3 or not extra
    return s, r, c .. r .. s, #extra
  end
end
local obj = {v = 0}
function obj:inc(d) self.v = self.v + (d or 1); return self end
local x = outer(a, b, 3, 4)(5)
return x, obj:inc():inc(2).v, #c, not a, a and b or c, -a, a % 3, a ^ 2
)",
    R"(
local list = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
  22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
  44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, select(2, 1, 2, 3)}
local fs = {}
for i = 1, 3 do
  local j = i * 2
  fs[i] = function() j = j + 1; return j end
end
local function tail(n, acc) if n == 0 then return acc end return tail(n - 1, acc + n) end
local co = coroutine.wrap(function(...) local s = 0 for _, v in ipairs({...}) do
  s = s + coroutine.yield(v) end return s end)
local mt = setmetatable({}, {__index = function(_, k) return k end, __add = function() return 0 end})
goto done
::done::
return #list, fs[1](), fs[2](), tail(10, 0), co(1, 2), co(3), mt.key, mt + 1, string.rep("ab", 3)
)",
};
static constexpr int kNumPrograms = sizeof kPrograms / sizeof kPrograms[0];

// The prototypes of p in depth-first order, at most max.
static int collect(Prototype *p, Prototype **out, int n, int max) {
  if (n < max) out[n++] = p;
  for (int i = 0; i < p->size_protos; i++)
    n = collect(p->protos[i], out, n, max);
  return n;
}

static void edit(Prototype *p, int pc, int field, int value) {
  Instruction &i = p->code[pc % p->size_code];
  int rk = (field & 8) ? BITRK : 0;
  switch (field & 7) {
  case 0:
    SET_OPCODE(i, value & 0x40 ? value : value % NUM_OPCODES);
    break;
  case 1:
    SETARG_A(i, value);
    break;
  case 2:
    SETARG_B(i, value | rk);
    break;
  case 3:
    SETARG_C(i, value | rk);
    break;
  case 4:
    SETARG_Bx(i, (GETARG_Bx(i) + static_cast<int8_t>(value)) & MAXARG_Bx);
    break;
  case 5:
    SETARG_Bx(i, value);
    break;
  case 6: {
    Instruction &j = p->code[value % p->size_code];
    Instruction t = i;
    i = j;
    j = t;
    break;
  }
  default:
    switch (pc & 3) {
    case 0:
      p->max_stack_size = static_cast<kor_byte>(value);
      break;
    case 1:
      p->num_params = static_cast<kor_byte>(value);
      break;
    case 2:
      p->is_vararg = static_cast<kor_byte>(!p->is_vararg);
      break;
    default:
      if (p->size_upvalues > 0) {
        UpvalueDesc &d = p->upvalue_descs[value % p->size_upvalues];
        if (value & 0x80)
          d.in_stack = static_cast<kor_byte>(!d.in_stack);
        else
          d.index = static_cast<kor_byte>(d.index + 1 + (value & 7));
      }
      break;
    }
    break;
  }
}

// The dump of the edited program, in out.
static void makechunk(const uint8_t *data, size_t size, Sink *out) {
  Heap heap;
  kor_State *L = newstate(&heap);
  if (L == nullptr) fail("no universe for the built-in programs");
  const char *src = kPrograms[(data[0] >> 1) % kNumPrograms];
  size_t len = 0;
  while (src[len] != '\0')
    len++;
  if (load(L, src, len, "=builtin", "t") != KOR_OK) fail("a built-in program does not compile");
  Prototype *protos[64];
  int n = collect(getproto(L->top - 1), protos, 0, 64);
  for (size_t at = 1; at + 4 <= size; at += 4)
    edit(protos[data[at] % n], data[at + 1], data[at + 2], data[at + 3]);
  if (korU_dump(L, getproto(L->top - 1), writer, out, data[0] & 1) != 0)
    fail("a built-in program does not dump");
  close(L, &heap);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Sink chunk;
  makechunk(data, size, &chunk);
  Heap heap;
  // Operands may ask for huge tables (NEWTABLE's size bytes, SETLIST's batch),
  // whose cost the instruction budget does not see: memory is capped, and so
  // is the memory granted over the whole run.
  heap.cap = 8u << 20;
  heap.max_turnover = 256u << 20;
  kor_State *L = newstate(&heap);
  if (L == nullptr) return 0;
  // math.random draws from the C library's generator: start it alike for
  // every run, so an input replays as it was fuzzed.
  std::srand(1);
  kor_pushcfunction(L, openall);
  if (kor_pcall(L, 0, 0, 0) == KOR_OK) {
    int status = load(L, chunk.p, chunk.n, "=fuzz", "b");
    if (status == KOR_OK) {
      setbudget(L, kBudget, kHookEvery);
      status = kor_pcall(L, 0, 0, 0);
      if (status != KOR_OK && status != KOR_ERRRUN && status != KOR_ERRMEM &&
          status != KOR_ERRERR && status != KOR_ERRGCMM)
        fail("unexpected status of a run");
      kor_sethook(L, nullptr, 0, 0);
    } else if (status != KOR_ERRSYNTAX && status != KOR_ERRMEM) {
      fail("unexpected load status");
    }
  }
  close(L, &heap);
  return 0;
}
