// gc_test.cpp -- the collector where scripts cannot reach it: allocation
// failure at every allocation, shrink failures, finalizer error statuses,
// pacing with extreme settings, the stopped collector and the sweep cursor.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

#include "core/state.h"
#include "gc/gc.h"

#include "test_host.h"

namespace {

// ---- a host allocator that fails on request and counts what is out -------

// The ledger keeps each block's real size, so the count of outstanding bytes
// stays right even when a shrink "fails" and the core keeps the old, larger
// block.
struct TestAllocator : kortest::BlockLedger {
  long requests = 0;         // growth requests seen (the failure index counts these)
  long fail_at = -1;         // growth request that fails (-1: none)
  bool fail_onward = false;  // every growth request from fail_at on fails
  bool fail_shrinks = false; // every shrink request fails
  bool fail_all = false;     // every growth request fails (switched on by tests)
  long injected = 0;         // failures handed out
};

void *testalloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  auto *a = static_cast<TestAllocator *>(ud);
  if (nsize == 0) return a->resize(ptr, 0);
  // Growth and shrinking as the core sees them: after a refused shrink the
  // real block is larger than the core's idea of it.
  if (ptr == nullptr || nsize > osize) {
    long idx = a->requests++;
    if (a->fail_all || idx == a->fail_at ||
        (a->fail_onward && a->fail_at >= 0 && idx > a->fail_at)) {
      a->injected++;
      return nullptr;
    }
  } else if (a->fail_shrinks) {
    a->injected++;
    return nullptr;
  }
  return a->resize(ptr, nsize);
}

struct StringReader {
  const char *text;
  bool done;
};

const char *readstring(kor_State *, void *ud, size_t *size) {
  auto *r = static_cast<StringReader *>(ud);
  if (r->done) return nullptr;
  r->done = true;
  *size = std::strlen(r->text);
  return r->text;
}

struct Job {
  const char *script;
  bool libs;
};

int openlibs(kor_State *L) {
  korL_openlibs(L);
  return 0;
}

// Opens the libraries when asked (in protected mode), loads the script and
// runs it; the first failure gives the status.
int runscript(kor_State *L, const Job &job) {
  if (job.libs) {
    kor_pushcfunction(L, openlibs);
    int status = kor_pcall(L, 0, 0, 0);
    if (status != KOR_OK) return status;
  }
  StringReader reader{job.script, false};
  int status = kor_load(L, readstring, &reader, "=gc_test", nullptr);
  if (status == KOR_ERRSYNTAX) {
    ADD_FAILURE() << "the test script does not compile: " << kor_tostring(L, -1);
    return status;
  }
  if (status != KOR_OK) return status;
  return kor_pcall(L, 0, 0, 0);
}

struct RunResult {
  int status; // KOR_OK, or the failure status (KOR_ERRMEM for a failed kor_newstate)
  std::string message;
  size_t leftover; // bytes still allocated after kor_close
  long leftblocks;
  long injected;
};

RunResult runonce(const Job &job, TestAllocator a) {
  RunResult r{KOR_OK, "", 0, 0, 0};
  kor_State *L = kor_newstate(testalloc, &a);
  if (L == nullptr) {
    r.status = KOR_ERRMEM;
  } else {
    r.status = runscript(L, job);
    if (r.status != KOR_OK && kor_type(L, -1) == KOR_TSTRING) r.message = kor_tostring(L, -1);
    kor_close(L);
  }
  r.leftover = a.bytes;
  r.leftblocks = a.blocks;
  r.injected = a.injected;
  return r;
}

// Allocates in every way the core allows without the libraries: tables with
// array and hash parts, short and long strings, closures sharing upvalues,
// nested functions (prototypes), rehashes and garbage.
const char *const kCoreScript = R"(
local function counter()
  local n = 0
  return function() n = n + 1 return n end, function() return n end
end
local inc, get = counter()
local t = {}
for i = 1, 60 do
  local key = "key" .. i
  t[key] = {i, key, inc = inc}
  t[i] = function() return key .. "!" end
  inc()
end
local long = ""
for i = 1, 12 do long = long .. "abcdefghij" end
local byname = {}
for i = 1, 40 do byname[long .. i] = i end
for i = 1, 20 do local garbage = {i, {i}, "g" .. i .. long} end
local sum = 0
for i = 1, 60 do sum = sum + t["key" .. i][1] + #t[i]() end
return sum + get() + byname[long .. 7]
)";

// With the libraries: finalizers (one allocates), weak tables of every mode,
// coroutines, the string and table libraries, chunks loaded at run time,
// explicit steps, full collections and the generational mode.
const char *const kLibScript = R"(
local weakk = setmetatable({}, {__mode = "k"})
local weakv = setmetatable({}, {__mode = "v"})
local weakkv = setmetatable({}, {__mode = "kv"})
local log = {}
for i = 1, 12 do
  local o = setmetatable({id = i}, {__gc = function(o) log[#log + 1] = "gc" .. o.id end})
  weakk[o] = {o}
  weakv[i] = {i}
  weakkv[{}] = o
end
collectgarbage()
collectgarbage("step", 1)
local co = coroutine.create(function(a)
  local acc = {}
  for i = 1, 8 do acc[i] = coroutine.yield(a .. i) end
  return table.concat(acc, ",")
end)
local _, v = coroutine.resume(co, "x")
for i = 1, 9 do _, v = coroutine.resume(co, tostring(v)) end
local parts = {}
for i = 1, 40 do parts[#parts + 1] = string.format("%d:%s", i, string.rep("ab", i % 5)) end
local joined = table.concat(parts, ";")
local n = 0
for w in joined:gmatch("%d+") do n = n + #w end
local f = load("local a, b = ... return a .. b, {a, b}")
if f then f("p", "q") end
collectgarbage("generational")
for i = 1, 50 do local g = {i, tostring(i)} end
collectgarbage("step")
collectgarbage("incremental")
collectgarbage()
return n
)";

} // namespace

// ---- allocation failure at every allocation --------------------------------

struct FailureMode {
  const char *rule;
  bool onward;
  bool libs;
  const char *script;
};

const FailureMode kFailureModes[] = {
    {"one failing request is absorbed by the emergency collection and its retry", false, false,
     kCoreScript},
    {"failing from some request on ends in a memory error, never a crash or a leak", true, false,
     kCoreScript},
    {"libraries, finalizers, weak tables and coroutines survive one failing request", false, true,
     kLibScript},
    {"libraries, finalizers, weak tables and coroutines fail cleanly from any request on", true,
     true, kLibScript},
};

TEST(CollectorAllocationFailure, EveryRequestFailsInTurn) {
  for (const auto &mode : kFailureModes) {
    Job job{mode.script, mode.libs};
    // First a run without failures: it must succeed and tell how many
    // requests there are.
    TestAllocator clean;
    RunResult base = runonce(job, clean);
    ASSERT_EQ(KOR_OK, base.status) << mode.rule << ": " << base.message;
    ASSERT_EQ(0u, base.leftover) << mode.rule;
    long failures = 0;
    for (long i = 0;; i++) {
      TestAllocator a;
      a.fail_at = i;
      a.fail_onward = mode.onward;
      RunResult r = runonce(job, a);
      if (r.injected == 0) break; // the run made fewer than i requests
      ASSERT_TRUE(r.status == KOR_OK || r.status == KOR_ERRMEM)
          << mode.rule << ": request " << i << " gave status " << r.status << " (" << r.message
          << ")";
      if (r.status == KOR_ERRMEM && !r.message.empty()) {
        ASSERT_EQ("not enough memory", r.message) << mode.rule << ": request " << i;
      }
      ASSERT_EQ(0u, r.leftover) << mode.rule << ": request " << i;
      ASSERT_EQ(0, r.leftblocks) << mode.rule << ": request " << i;
      if (r.status != KOR_OK) failures++;
      ASSERT_LT(i, 1000000) << mode.rule << ": the run never ends";
    }
    if (mode.onward) {
      EXPECT_GT(failures, 0) << mode.rule;
    }
  }
}

TEST(CollectorAllocationFailure, FailedShrinksKeepTheOldBlock) {
  // Stack shrinking, string-table halving and vector trimming all ask for less
  // memory; when the host refuses, the core keeps the old block and goes on,
  // without an emergency collection and without losing track of the bytes.
  for (const auto &mode : kFailureModes) {
    Job job{mode.script, mode.libs};
    TestAllocator a;
    a.fail_shrinks = true;
    RunResult r = runonce(job, a);
    EXPECT_EQ(KOR_OK, r.status) << mode.rule << ": " << r.message;
    EXPECT_GT(r.injected, 0) << mode.rule << ": the script made no shrink request";
    EXPECT_EQ(0u, r.leftover) << mode.rule;
    EXPECT_EQ(0, r.leftblocks) << mode.rule;
  }
}

// ---- finalizer errors ------------------------------------------------------------

namespace {

TestAllocator *g_finalizer_alloc = nullptr;
int g_finalized = 0;

int gc_raise_string(kor_State *L) {
  g_finalized++;
  kor_pushstring(L, "boom");
  return kor_error(L);
}
int gc_raise_number(kor_State *L) {
  g_finalized++;
  kor_pushnumber(L, 42);
  return kor_error(L);
}
int gc_raise_memory(kor_State *L) {
  g_finalized++;
  g_finalizer_alloc->fail_all = true;
  kor_createtable(L, 100, 100); // raises KOR_ERRMEM: no emergency collection inside a finalizer
  return 0;
}
int gc_quiet(kor_State *) {
  g_finalized++;
  return 0;
}

int collect(kor_State *L) {
  kor_gc(L, KOR_GCCOLLECT, 0);
  return 0;
}

// Leaves a garbage table whose metatable has __gc = f.
void makefinalizable(kor_State *L, kor_CFunction f) {
  kor_newtable(L);
  kor_newtable(L);
  kor_pushcfunction(L, f);
  kor_setfield(L, -2, "__gc");
  kor_setmetatable(L, -2);
  kor_pop(L, 1);
}

struct FinalizerErrorCase {
  const char *rule;
  kor_CFunction finalizer;
  int status;
  const char *message; // null: not checked
};

const FinalizerErrorCase kFinalizerErrors[] = {
    {"a string error is wrapped and reported as KOR_ERRGCMM", gc_raise_string, KOR_ERRGCMM,
     "error in __gc metamethod (boom)"},
    {"a non-string error is reported as 'no message'", gc_raise_number, KOR_ERRGCMM,
     "error in __gc metamethod (no message)"},
    {"a memory error in a finalizer keeps its own status", gc_raise_memory, KOR_ERRMEM,
     "not enough memory"},
};

} // namespace

TEST(CollectorFinalizers, ErrorsSurfaceInTheCodeThatRanTheCollection) {
  for (const auto &c : kFinalizerErrors) {
    TestAllocator a;
    g_finalizer_alloc = &a;
    g_finalized = 0;
    kor_State *L = kor_newstate(testalloc, &a);
    ASSERT_NE(nullptr, L);
    // No automatic step may run the finalizer outside the protected call.
    kor_gc(L, KOR_GCSTOP, 0);
    makefinalizable(L, c.finalizer);
    kor_gc(L, KOR_GCRESTART, 0);
    kor_pushcfunction(L, collect);
    int status = kor_pcall(L, 0, 0, 0);
    a.fail_all = false;
    EXPECT_EQ(c.status, status) << c.rule;
    EXPECT_EQ(1, g_finalized) << c.rule;
    if (c.message != nullptr) {
      EXPECT_STREQ(c.message, kor_tostring(L, -1)) << c.rule;
    }
    // The collector is running again and works.
    EXPECT_EQ(1, kor_gc(L, KOR_GCISRUNNING, 0)) << c.rule;
    kor_settop(L, 0);
    kor_pushcfunction(L, collect);
    EXPECT_EQ(KOR_OK, kor_pcall(L, 0, 0, 0)) << c.rule;
    EXPECT_EQ(1, g_finalized) << c.rule << ": a finalizer runs at most once";
    kor_close(L);
    EXPECT_EQ(0u, a.bytes) << c.rule;
  }
}

TEST(CollectorFinalizers, CloseRunsEveryPendingFinalizerAndIgnoresErrors) {
  TestAllocator a;
  g_finalizer_alloc = &a;
  g_finalized = 0;
  kor_State *L = kor_newstate(testalloc, &a);
  ASSERT_NE(nullptr, L);
  kor_gc(L, KOR_GCSTOP, 0);            // the finalizers run at close, not in a step before
  makefinalizable(L, gc_raise_string); // garbage
  makefinalizable(L, gc_quiet);        // garbage
  // Still reachable from the stack at close.
  kor_newtable(L);
  kor_newtable(L);
  kor_pushcfunction(L, gc_raise_number);
  kor_setfield(L, -2, "__gc");
  kor_setmetatable(L, -2);
  kor_newuserdata(L, 64);
  kor_newtable(L);
  kor_pushcfunction(L, gc_quiet);
  kor_setfield(L, -2, "__gc");
  kor_setmetatable(L, -2);
  kor_close(L);
  EXPECT_EQ(4, g_finalized);
  EXPECT_EQ(0u, a.bytes);
  EXPECT_EQ(0, a.blocks);
}

// ---- pacing ------------------------------------------------------------------------

namespace {

// Allocates garbage through the API, which runs the collector check.
void churn(kor_State *L, int tables) {
  for (int i = 0; i < tables; i++) {
    kor_createtable(L, 4, 4);
    kor_pushinteger(L, i);
    kor_rawseti(L, -2, 1);
    kor_pop(L, 1);
  }
}

struct PacingCase {
  const char *rule;
  int pause, stepmul, majorinc;
  bool generational;
};

const PacingCase kPacing[] = {
    {"defaults", 200, 200, 200, false},
    {"a zero pause collects all the time", 0, 200, 200, false},
    {"a negative pause acts as zero", -50, 200, 200, false},
    {"the largest pause saturates the threshold", INT_MAX, 200, 200, false},
    {"a zero step multiplier is raised to the minimum", 200, 0, 200, false},
    {"a negative step multiplier is raised to the minimum", 200, -7, 200, false},
    {"the largest step multiplier saturates the budget", 200, INT_MAX, 200, false},
    {"generational with defaults", 200, 200, 200, true},
    {"generational with a zero major increment", 200, 200, 0, true},
    {"generational with the largest major increment", INT_MAX, INT_MAX, INT_MAX, true},
};

} // namespace

TEST(CollectorPacing, ExtremeSettingsStayDefined) {
  for (const auto &c : kPacing) {
    TestAllocator a;
    kor_State *L = kor_newstate(testalloc, &a);
    ASSERT_NE(nullptr, L);
    kor_gc(L, KOR_GCSETPAUSE, c.pause);
    kor_gc(L, KOR_GCSETSTEPMUL, c.stepmul);
    kor_gc(L, KOR_GCSETMAJORINC, c.majorinc);
    if (c.generational) kor_gc(L, KOR_GCGEN, 0);
    churn(L, 3000);
    kor_gc(L, KOR_GCSTEP, 0);
    kor_gc(L, KOR_GCSTEP, INT_MAX);
    churn(L, 3000);
    kor_gc(L, KOR_GCCOLLECT, 0);
    int afterfull = kor_gc(L, KOR_GCCOUNT, 0);
    // After a full collection only the universe itself is left: a few KB.
    EXPECT_LT(afterfull, 64) << c.rule;
    if (c.generational) kor_gc(L, KOR_GCINC, 0);
    kor_close(L);
    EXPECT_EQ(0u, a.bytes) << c.rule;
  }
}

TEST(CollectorPacing, HugeStepFinishesACycle) {
  TestAllocator a;
  kor_State *L = kor_newstate(testalloc, &a);
  ASSERT_NE(nullptr, L);
  churn(L, 100);
  // A step paid by 2^31 KB of debt completes the cycle it is in.
  EXPECT_EQ(1, kor_gc(L, KOR_GCSTEP, INT_MAX));
  EXPECT_EQ(GC_PAUSE, G(L)->gc_state);
  kor_close(L);
  EXPECT_EQ(0u, a.bytes);
}

TEST(CollectorPacing, StoppedCollectorDoesNoWork) {
  TestAllocator a;
  kor_State *L = kor_newstate(testalloc, &a);
  ASSERT_NE(nullptr, L);
  kor_gc(L, KOR_GCCOLLECT, 0);
  kor_gc(L, KOR_GCSTOP, 0);
  GlobalState *g = G(L);
  int state = g->gc_state;
  int before = kor_gc(L, KOR_GCCOUNT, 0);
  churn(L, 5000);
  EXPECT_EQ(state, g->gc_state) << "a stopped collector never steps";
#ifndef KOR_GC_STRESS
  // (The stress build's check points do nothing at all while stopped.)
  EXPECT_LT(g->gc_debt, 2400) << "each check pushes the debt back below zero";
#endif
  EXPECT_GT(kor_gc(L, KOR_GCCOUNT, 0), before + 100) << "garbage stays while stopped";
  kor_gc(L, KOR_GCRESTART, 0);
  churn(L, 5000);
  kor_gc(L, KOR_GCCOLLECT, 0);
  EXPECT_LT(kor_gc(L, KOR_GCCOUNT, 0), before + 16);
  kor_close(L);
  EXPECT_EQ(0u, a.bytes);
}

TEST(CollectorPacing, SteadyGarbageKeepsMemoryBounded) {
  TestAllocator a;
  kor_State *L = kor_newstate(testalloc, &a);
  ASSERT_NE(nullptr, L);
  int peak = 0;
  for (int round = 0; round < 200; round++) {
    churn(L, 1000);
    int kb = kor_gc(L, KOR_GCCOUNT, 0);
    if (kb > peak) peak = kb;
  }
  // 200,000 tables of a few hundred bytes went through; with the default pause
  // memory stays within a small multiple of what is live.
  EXPECT_LT(peak, 2048);
  kor_close(L);
  EXPECT_EQ(0u, a.bytes);
}

// ---- the sweep cursor and finalizable objects ---------------------------------------

TEST(CollectorFinalizers, SetMetatableOnTheObjectJustSweptKeepsTheSweepOnItsList) {
  // When an object becomes finalizable right after the sweep passed it, the
  // sweep cursor is the object's own link field. Following it after the move
  // would sweep the finalizable list instead of the rest of all_objects and
  // leave those objects black into the next cycle.
  TestAllocator a;
  kor_State *L = kor_newstate(testalloc, &a);
  ASSERT_NE(nullptr, L);
  GlobalState *g = G(L);
  kor_createtable(L, 100, 0); // older live objects behind the probe
  for (int i = 1; i <= 100; i++) {
    kor_newtable(L);
    kor_rawseti(L, 1, i);
  }
  kor_newtable(L); // 2: metatable with __gc
  kor_pushcfunction(L, gc_quiet);
  kor_setfield(L, -2, "__gc");
  kor_gc(L, KOR_GCCOLLECT, 0);
  kor_gc(L, KOR_GCSTOP, 0);
  kor_newtable(L); // 3: the probe, now the head of all_objects
  GCObject *probe = g->all_objects;
  ASSERT_EQ(KOR_TTABLE, probe->tag);
  korC_runtilstate(L, bitmask(GC_SWEEPSTRING));
  ASSERT_EQ(&probe->next, g->sweep_cursor) << "precondition: the sweep just passed the probe";
  kor_pushvalue(L, 2);
  kor_setmetatable(L, 3);
  korC_runtilstate(L, bitmask(GC_PAUSE));
  for (GCObject *o = g->all_objects; o != nullptr; o = o->next)
    ASSERT_TRUE(iswhite(o)) << "an object of all_objects was left unswept";
  g_finalized = 0;
  kor_settop(L, 0);
  kor_gc(L, KOR_GCRESTART, 0);
  kor_gc(L, KOR_GCCOLLECT, 0);
  EXPECT_EQ(1, g_finalized);
  kor_close(L);
  EXPECT_EQ(0u, a.bytes);
}

// ---- emergency collection ---------------------------------------------------------

TEST(CollectorEmergency, AFailedAllocationCollectsWithoutFinalizersOrResizing) {
#ifdef KOR_GC_STRESS
  GTEST_SKIP() << "every check point collects: no garbage is left for the emergency";
#endif
  TestAllocator a;
  kor_State *L = kor_newstate(testalloc, &a);
  ASSERT_NE(nullptr, L);
  GlobalState *g = G(L);
  // A pause this large keeps automatic cycles away; only the emergency collects.
  kor_gc(L, KOR_GCSETPAUSE, INT_MAX);
  kor_gc(L, KOR_GCCOLLECT, 0);
  g_finalized = 0;
  makefinalizable(L, gc_quiet);
  for (int i = 0; i < 2000; i++) { // short strings: the string table grows
    kor_pushfstring(L, "garbage string %d", i);
    kor_pop(L, 1);
  }
  churn(L, 2000);
  int buckets = g->strings.size;
  size_t before = a.bytes;
  a.fail_at = a.requests; // the next growth request fails, once
  kor_createtable(L, 0, 0);
  EXPECT_EQ(1, a.injected);
  EXPECT_LT(a.bytes + 500000, before) << "the emergency collection freed the garbage";
  EXPECT_EQ(0, g_finalized) << "no finalizer runs in an emergency collection";
  EXPECT_EQ(buckets, g->strings.size) << "the string table is not resized in an emergency";
  EXPECT_EQ(GC_NORMAL, g->gc_kind);
  kor_gc(L, KOR_GCCOLLECT, 0);
  EXPECT_EQ(1, g_finalized) << "the separated object is finalized by the next collection";
  EXPECT_LT(g->strings.size, buckets) << "a normal collection shrinks the string table";
  kor_close(L);
  EXPECT_EQ(0u, a.bytes);
}
