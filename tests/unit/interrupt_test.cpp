// interrupt_test.cpp -- the host's interrupt as a host of untrusted scripts
// uses it: a capped allocator and an interrupt that stops the script after a
// budget of calls. Each case is a script that ran on unchecked before (work in
// finalizers, message handlers and C loops, collections near the cap); each
// must end with KOR_ERRINTR at its budget, whatever the script does to catch
// it, and leave no byte outstanding after kor_close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

#include "test_host.h"

namespace {

using kortest::CappedAlloc;

// Says stop from its limit-th call on (and at every call after it).
struct Budget {
  // Counts on past limit rather than stopping there, so a test that compares it with the budget
  // also sees calls made after the first stop.
  long calls = 0;
  long limit = 0;
  static int fn(kor_State *, void *ud) {
    Budget *b = static_cast<Budget *>(ud);
    // The count goes up before the test: with limit 3, calls 1 and 2 return 0 and call 3 returns
    // 1. A limit of 0 or 1 stops at the first call.
    return ++b->calls >= b->limit;
  }
};

constexpr int kPeriod = 1000;

// The universe holds pointers to alloc and budget, so both must outlive L. TearDown runs before
// the members are destroyed, which keeps that order even when a test ends early.
class Untrusted : public ::testing::Test {
protected:
  // 16 MiB, the cap for a test that creates its universe without open(), which would replace it.
  CappedAlloc alloc{size_t{16} << 20};
  Budget budget;
  // Null means no universe is open; TearDown relies on this to avoid closing one twice.
  kor_State *L = nullptr;

  // Sets the cap before kor_newstate, since the allocator checks it on each growth. The interrupt
  // goes in after the libraries are opened, so that work takes nothing from the budget.
  void open(size_t cap_mb, long calls) {
    alloc.cap = cap_mb << 20;
    L = kor_newstate(CappedAlloc::fn, &alloc);
    ASSERT_NE(L, nullptr);
    korL_openlibs(L);
    // Must come before kor_setinterrupt: with limit still 0, the first call would already say
    // stop.
    budget.limit = calls;
    kor_setinterrupt(L, Budget::fn, &budget, kPeriod);
  }
  // Returns the load status or the call status. On failure the message is left on the stack for
  // top() to read, and a test that goes on using the universe pops it.
  int run(const char *script) {
    int st = korL_loadstring(L, script);
    if (st != KOR_OK) return st;
    return kor_pcall(L, 0, 0, 0);
  }
  // Copies the text, so the result stays valid after a pop. A null from kor_tostring is replaced
  // because std::string can't be built from it.
  std::string top() {
    const char *s = kor_tostring(L, -1);
    return s ? s : "<not text>";
  }
  // Clearing L lets a test open another universe in the same fixture. The byte count is read only
  // after kor_close, when each block should have been freed.
  void close() {
    kor_close(L);
    L = nullptr;
    EXPECT_EQ(alloc.bytes, 0u) << "bytes outstanding after kor_close";
  }
  // Finds a universe still open only when a failed assertion left the test before its own close();
  // leaks are not checked on that path.
  void TearDown() override {
    if (L != nullptr) kor_close(L);
  }
};

struct Case {
  const char *rule;
  size_t cap_mb;
  long calls; // the budget, in calls of the interrupt
  const char *script;
};

// Many scripts loop around the construct under test, so one that swallowed the interrupt would run
// on: a regression can show up as a hang instead of a failed check. Some get expensive by growth:
// in the varargs case the n-th call of f passes n values, 500500 in total after 1000 calls. The
// sort case fills its table with distinct, scattered values (7919, 15838, 3746, ...), so that
// sorting has work to do.
const Case kCases[] = {
    {"a finalizer that loops is stopped", 16, 200,
     "setmetatable({}, {__gc = function() while true do end end}) collectgarbage()"},
    {"a message handler that loops is stopped, and not called again", 16, 200,
     "xpcall(error, function() while true do end end)"},
    {"an exponential backtracking pattern is stopped inside one call", 16, 200,
     "string.find(('a'):rep(3000), '.-.-.-.-b')"},
    {"gmatch rescanning from every start is stopped inside one call", 16, 200,
     "for w in ('a'):rep(100000):gmatch('a-b') do end"},
    {"table.concat of a big table counts its elements", 64, 200,
     "local t = {} for i = 1, 100000 do t[i] = 'x' end while true do table.concat(t) end"},
    {"table.sort counts its partitions", 64, 300,
     "local t = {} for i = 1, 20000 do t[i] = (i * 7919) % 20011 end\n"
     "while true do table.sort(t) table.sort(t, function(a, b) return a > b end) end"},
    {"table.unpack counts the values it pushes", 64, 200,
     "local t = {} for i = 1, 50000 do t[i] = i end\n"
     "while true do local n = select('#', table.unpack(t)) end"},
    {"table.insert and table.remove count the elements they shift", 64, 200,
     "local t = {} for i = 1, 50000 do t[i] = i end\n"
     "while true do table.insert(t, 1, 0) table.remove(t, 1) end"},
    {"string.rep counts the bytes it writes", 64, 200,
     "while true do local s = ('x'):rep(1000000) end"},
    {"collections near the cap with a huge pause are counted", 4, 2000,
     "collectgarbage('setpause', 100000)\n"
     "local keep = {}\n"
     "local function fill() while true do keep[#keep + 1] = {} end end\n"
     "local function garbage() local x = {} end\n"
     "pcall(fill)\n"
     "while true do pcall(garbage) end"},
    {"passing varargs on counts the values passed", 8, 200,
     "local function f(...) return f(1, ...) end f()"},
    {"pcall does not catch it", 16, 200,
     "while true do pcall(function() while true do end end) end"},
    {"xpcall does not catch it nor run its handler", 16, 200,
     "local n = 0\n"
     "while true do xpcall(function() while true do end end, function() n = n + 1 end) end"},
    {"coroutine.resume does not catch it", 16, 200,
     "while true do coroutine.resume(coroutine.create(function() while true do end end)) end"},
    {"a pcall inside a coroutine does not catch it", 16, 200,
     "local co = coroutine.wrap(function()\n"
     "  while true do pcall(function() while true do end end) end end)\n"
     "while true do pcall(co) end"},
    {"coroutine.wrap does not pass it on as an error to catch", 16, 200,
     "while true do pcall(coroutine.wrap(function() while true do end end)) end"},
    {"a finalizer's pcall does not catch it", 16, 200,
     "setmetatable({}, {__gc = function()\n"
     "  while true do pcall(function() while true do end end) end end})\n"
     "while true do pcall(collectgarbage) end"},
    {"load does not catch it in a reader function", 16, 200,
     "while true do load(function() while true do end end) end"},
    {"a script error handler that errors again is not a way out", 16, 200,
     "while true do xpcall(error, function(m) error(m) end) end"},
};

TEST_F(Untrusted, EachCaseEndsWithTheInterruptAtItsBudget) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.rule);
    // The fixture is shared by all cases. Without the reset, a case after one that used 200 calls
    // would start at 200 and stop at its first call.
    budget = Budget{};
    open(c.cap_mb, c.calls);
    EXPECT_EQ(run(c.script), KOR_ERRINTR) << top();
    EXPECT_EQ(top(), "interrupted by host");
    // Equality checks both sides: fewer calls mean the script ended some other way, more mean code
    // kept running after the stop.
    EXPECT_EQ(budget.calls, c.calls) << "stopped by the interrupt at its budget, not before";
    close();
  }
}

TEST_F(Untrusted, CloseRunsAFinalizerThatLoopsOnlyWithinTheInterrupt) {
  open(16, 100);
  // The objects are held in globals, so they are still reachable when the script ends and their
  // finalizers are left for kor_close.
  ASSERT_EQ(run("x = setmetatable({}, {__gc = function() while true do end end})\n"
                "y = setmetatable({}, {__gc = function() while true do end end})"),
            KOR_OK)
      << top();
  // Gives kor_close the full budget, whatever the setup script used of it.
  budget.calls = 0;
  close(); // returns: the first finalizer ends at the budget, the second at once
  EXPECT_EQ(budget.calls, 100);
}

TEST_F(Untrusted, TheUniverseRunsOnAfterAnInterrupt) {
  open(16, 50);
  // The index wraps to keep t small: a length of 99 writes slot 100, a length of 100 writes slot 1
  // again. The length therefore settles at 100, which the check below reads back.
  ASSERT_EQ(run("t = {} while true do t[#t % 100 + 1] = {} end"), KOR_ERRINTR);
  kor_pop(L, 1);
  // The count already stands at the limit, so without this the next call of the interrupt would
  // stop the new script too.
  budget.calls = 0;
  ASSERT_EQ(korL_loadstring(L, "return #t"), KOR_OK);
  ASSERT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK) << top();
  EXPECT_EQ(kor_tointeger(L, -1), 100);
  kor_pop(L, 1);
  close();
}

// A host function that catches the interrupt and tries to run more code: it
// is interrupted again at once, until the outermost protected call returns.
int stubborn(kor_State *L) {
  for (int i = 0; i < 3; i++) {
    korL_loadstring(L, "local n = 0 while true do n = n + 1 end");
    int st = kor_pcall(L, 0, 0, 0);
    kor_pushinteger(L, st);
    // The status is kept in a global because the caller never gets this function's results; the
    // pop below then removes the message left by kor_pcall.
    kor_setglobal(L, ("status" + std::to_string(i)).c_str());
    kor_pop(L, 1);
  }
  return 0;
}

TEST_F(Untrusted, TheInterruptSticksUntilTheOutermostProtectedCallReturns) {
  open(16, 50);
  kor_register(L, "stubborn", stubborn);
  EXPECT_EQ(run("stubborn() print('not reached')"), KOR_ERRINTR);
  kor_pop(L, 1);
  // The first try spends all 50 calls; the other two end with the same status without adding to
  // the count.
  EXPECT_EQ(budget.calls, 50) << "the later tries never call the interrupt";
  for (const char *name : {"status0", "status1", "status2"}) {
    kor_getglobal(L, name);
    EXPECT_EQ(kor_tointeger(L, -1), KOR_ERRINTR) << name;
    kor_pop(L, 1);
  }
  close();
}

// A host prints an error object inside a protected call: its __tostring is
// script code.
int printerror(kor_State *L) {
  korL_tolstring(L, 1, nullptr);
  return 1;
}

TEST_F(Untrusted, AnErrorObjectIsPrintedUnderTheInterrupt) {
  open(16, 100);
  ASSERT_EQ(run("error(setmetatable({}, {__tostring = function() while true do end end}))"),
            KOR_ERRRUN);
  kor_pushcfunction(L, printerror);
  // Moves the function below the error object left by run(), giving the order kor_pcall needs:
  // function, then its one argument.
  kor_insert(L, -2);
  EXPECT_EQ(kor_pcall(L, 1, 1, 0), KOR_ERRINTR);
  EXPECT_EQ(top(), "interrupted by host");
  kor_pop(L, 1);
  close();
}

int reportwork(kor_State *L) {
  // The loop has no exit of its own; it ends only when kor_checkinterrupt raises the interrupt out
  // of it.
  for (;;)
    kor_checkinterrupt(L, 100);
}

TEST_F(Untrusted, HostLoopsInCReportTheirWork) {
  open(16, 20);
  kor_register(L, "spin", reportwork);
  EXPECT_EQ(run("spin()"), KOR_ERRINTR);
  EXPECT_EQ(budget.calls, 20);
  kor_pop(L, 1);
  close();
}

TEST_F(Untrusted, RemovedInterruptIsNotCalled) {
  // With a limit of 1 a single call would stop the script, so both the status and the count show
  // whether the interrupt is really gone.
  open(16, 1);
  kor_setinterrupt(L, nullptr, nullptr, 0);
  EXPECT_EQ(run("local n = 0 for i = 1, 100000 do n = n + i end"), KOR_OK) << top();
  EXPECT_EQ(budget.calls, 0);
  close();
}

// ---- set from elsewhere: another thread, as a signal handler would -------

int stopnow(kor_State *, void *) { return 1; }

struct FromThreadCase {
  const char *rule, *script;
};
// The interrupt is set through the main state, so the coroutine cases check that it also reaches
// code running on another stack, including one that has already yielded once.
const FromThreadCase kFromThread[] = {
    {"a loop in the main thread", "while true do end"},
    {"a loop in a coroutine", "coroutine.wrap(function() while true do end end)()"},
    {"a loop in a coroutine resumed before", "local co = coroutine.wrap(function()\n"
                                             "  coroutine.yield() while true do end end)\n"
                                             "co() co()"},
    {"a pattern match", "string.find(('a'):rep(3000), '.-.-.-.-b')"},
};

TEST_F(Untrusted, SetFromAnotherThreadStopsTheRunningCode) {
  for (const FromThreadCase &c : kFromThread) {
    SCOPED_TRACE(c.rule);
    // Doesn't use open(), which would install Budget: here no interrupt may exist until the other
    // thread sets one.
    L = kor_newstate(CappedAlloc::fn, &alloc);
    ASSERT_NE(L, nullptr);
    korL_openlibs(L);
    ASSERT_EQ(korL_loadstring(L, c.script), KOR_OK);
    std::atomic<bool> started{false};
    kor_State *universe = L;
    std::thread stopper([&] {
      while (!started.load())
        std::this_thread::yield();
      // started is set just before kor_pcall, so the pause gives the script time to be inside its
      // loop when the interrupt arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      kor_setinterrupt(universe, stopnow, nullptr, 1);
    });
    started.store(true);
    EXPECT_EQ(kor_pcall(L, 0, 0, 0), KOR_ERRINTR) << top();
    // Joined before close(), because the thread may still be inside kor_setinterrupt on this
    // universe, and before the locals it captured by reference go out of scope.
    stopper.join();
    close();
  }
}

// ---- behaviour without an interrupt -----------------------------------------

// At the cap with a huge pause each allocation needed an emergency collection
// that freed one table: the script ran on for ever, a heap traversal per
// allocation. Collections that free little now back off, and it runs out.
TEST(NearTheCap, AScriptThatLivesAtTheCapRunsOutOfMemory) {
  CappedAlloc alloc{size_t{4} << 20};
  kor_State *L = kor_newstate(CappedAlloc::fn, &alloc);
  ASSERT_NE(L, nullptr);
  korL_openlibs(L);
  // keep belongs to the main chunk, so its tables stay alive after the inner pcall catches the
  // first memory error. The last loop then runs with the heap still full.
  ASSERT_EQ(korL_loadstring(L, "collectgarbage('setpause', 100000)\n"
                               "local keep = {}\n"
                               "local function fill() while true do keep[#keep + 1] = {} end end\n"
                               "pcall(fill)\n"
                               "while true do local x = {} end"),
            KOR_OK);
  EXPECT_EQ(kor_pcall(L, 0, 0, 0), KOR_ERRMEM);
  kor_close(L);
  EXPECT_EQ(alloc.bytes, 0u);
}

// Global because the hook gets no user pointer; a test resets it before installing the hook.
int counted = 0;
void counthook(kor_State *, kor_Debug *) { counted++; }

TEST(NoInterrupt, HooksStayOffWhileFinalizersRun) {
  kor_State *L = korL_newstate();
  korL_openlibs(L);
  ASSERT_EQ(korL_loadstring(L, "setmetatable({}, {__gc = function()\n"
                               "  for i = 1, 100000 do end end})\n"
                               "collectgarbage()"),
            KOR_OK);
  counted = 0;
  kor_sethook(L, counthook, KOR_MASKCOUNT, 1000);
  ASSERT_EQ(kor_pcall(L, 0, 0, 0), KOR_OK);
  // With the hook on, 100000 iterations at a count of 1000 would give about a hundred calls or
  // more. The bound of 10 leaves room for the few instructions outside the finalizer.
  EXPECT_LT(counted, 10) << "the finalizer's loop ran with the count hook off";
  kor_close(L);
}

} // namespace
