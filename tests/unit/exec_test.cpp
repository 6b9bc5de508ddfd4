// The execution engine seen from a host: protected calls and what they
// restore, the stack and C-stack limits, hooks, the debug interface on live
// frames, coroutines driven from C with continuations, and the engine's
// runtime error messages.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kor.h"

#include "core/object.h"
#include "core/state.h"

#include "test_host.h"

namespace {

// State of the reader below. done separates the one call that delivers the text from the next one,
// which reports the end.
struct Source {
  const char *text;
  bool done;
};

// Hands over the whole text as a single piece and returns null on the next call to end the input.
// The text is not copied here, so it has to stay valid until the load is over.
const char *read_source(kor_State *, void *ud, size_t *size) {
  Source *s = static_cast<Source *>(ud);
  if (s->done) return nullptr;
  s->done = true;
  *size = std::strlen(s->text);
  return s->text;
}

// Loads text as chunk "=t" (so positions read "t:<line>:").
int load(kor_State *L, const char *text, const char *name = "=t") {
  // May live on this frame, since the reader is called only while kor_load runs.
  Source s{text, false};
  return kor_load(L, read_source, &s, name, nullptr);
}

// Builds the string from its length, so embedded zeros survive. A number comes back as its digits,
// as for raise(42). For a value with no string form the placeholder takes the place of a null
// pointer, and a wrong type shows up as a readable mismatch.
std::string str_at(kor_State *L, int idx) {
  size_t len = 0;
  const char *s = kor_tolstring(L, idx, &len);
  return s ? std::string(s, len) : std::string("<not a string>");
}

// ---- C functions the scripts call ------------------------------------------
// None of them holds an object with a destructor where an error can pass.

// raise(v): raises v as the error object.
int c_raise(kor_State *L) { return kor_error(L); }

// ccall(f, ...): calls f through the C API, so each level is a C call.
int c_ccall(kor_State *L) {
  // The function is in slot 1 and the rest are its arguments: ccall(f, a, b) has top 3 and passes
  // 2. The call replaces them with the results, so the top read afterwards is the number of
  // results to return.
  kor_call(L, kor_gettop(L) - 1, KOR_MULTRET);
  return kor_gettop(L);
}

// setmt(t, mt): sets the metatable and returns t.
int c_setmt(kor_State *L) {
  // Cuts the stack to t and mt, or fills a missing mt with nil. Setting the metatable then pops mt
  // and leaves t on top as the result.
  kor_settop(L, 2);
  kor_setmetatable(L, 1);
  return 1;
}

// yield(...): yields every argument, no continuation.
int c_yield(kor_State *L) { return kor_yield(L, kor_gettop(L)); }

// ypcall(f, ...): a yieldable protected call; the continuation reports
// (true, results...) or (false, error) as the status it receives says.
int ypcall_finish(kor_State *L, int status) {
  // KOR_YIELD counts as success: it is what the continuation sees when the call yielded at some
  // point and then finished normally. Error statuses give false.
  kor_pushboolean(L, status == KOR_OK || status == KOR_YIELD);
  // Moves the flag into slot 1, which c_ypcall reserved, so the flag and the results above it are
  // returned as they lie.
  kor_replace(L, 1);
  return kor_gettop(L);
}
// Runs in place of the rest of c_ypcall when the protected call was interrupted by a yield. The
// status then comes from kor_getctx, as there is no return value of kor_pcallk to read.
int ypcall_k(kor_State *L) {
  int ctx = 0;
  int status = kor_getctx(L, &ctx);
  // 5 is the context that c_ypcall passed to kor_pcallk; it comes back unchanged.
  EXPECT_EQ(ctx, 5);
  return ypcall_finish(L, status);
}
int c_ypcall(kor_State *L) {
  kor_pushnil(L);
  kor_insert(L, 1); // slot for the status
  // Two slots are not arguments, the reserved one and the function: ypcall(f, 4) has a top of 3
  // here and passes 1. Without a yield the call returns and the next line finishes the work; after
  // one, ypcall_k does.
  int status = kor_pcallk(L, kor_gettop(L) - 2, KOR_MULTRET, 0, 5, ypcall_k);
  return ypcall_finish(L, status);
}

// The fixture opens no library, so scripts have these five globals and what a test registers
// itself. run_coroutine_cases adds its own tostring for that reason.
void open_helpers(kor_State *L) {
  kor_register(L, "raise", c_raise);
  kor_register(L, "ccall", c_ccall);
  kor_register(L, "setmt", c_setmt);
  kor_register(L, "yield", c_yield);
  kor_register(L, "ypcall", c_ypcall);
}

class ExecTest : public ::testing::Test {
protected:
  kor_State *L = nullptr;
  void SetUp() override {
    // Asserted in SetUp, so that a failed creation ends the test before its body uses L.
    L = kor_newstate(kortest::plain_alloc, nullptr);
    ASSERT_NE(L, nullptr);
    open_helpers(L);
  }
  void TearDown() override { kor_close(L); }

  // Loads and runs text with no arguments; the results or the error object
  // are left on the stack.
  int run(const char *text, int nres = KOR_MULTRET, int msgh = 0) {
    // A load error leaves its message where a runtime error object would be, so callers read the
    // top of the stack in both cases.
    int st = load(L, text);
    if (st != KOR_OK) return st;
    // msgh is the stack index of a message handler, or 0 for none. The chunk is pushed above the
    // handler, so callers use an absolute index; the tests here keep it in slot 1.
    return kor_pcall(L, 0, nres, msgh);
  }
  std::string error_of(const char *text) {
    int top = kor_gettop(L);
    int st = run(text);
    EXPECT_NE(st, KOR_OK) << text;
    std::string msg = str_at(L, -1);
    // Puts the top back to where it was, so a loop over many cases does not pile up error objects.
    kor_settop(L, top);
    return msg;
  }
};

// ---- runtime error messages --------------------------------------------------

struct MessageCase {
  const char *rule;
  const char *source;
  const char *message;
};

const MessageCase kMessages[] = {
    {"nil global is named", "return x.y", "t:1: attempt to index global 'x' (a nil value)"},
    {"nil local is named", "local t\nreturn t.x", "t:2: attempt to index local 't' (a nil value)"},
    {"nil field is named", "local a = {b = {}}\nreturn a.b.c.d",
     "t:2: attempt to index field 'c' (a nil value)"},
    {"nil upvalue is named", "local u\nlocal function f() return u.x end\nreturn f()",
     "t:2: attempt to index upvalue 'u' (a nil value)"},
    {"nil method is named", "local obj = {}\nobj:m()",
     "t:2: attempt to call method 'm' (a nil value)"},
    {"calling a global nil", "undefinedfn()",
     "t:1: attempt to call global 'undefinedfn' (a nil value)"},
    {"a string constant is named", "return (\"abc\")()",
     "t:1: attempt to call constant 'abc' (a string value)"},
    {"arithmetic names the non-number operand", "local t = {}\nreturn 1 + t",
     "t:2: attempt to perform arithmetic on local 't' (a table value)"},
    {"arithmetic on a temporary has no name", "return 1 + {}",
     "t:1: attempt to perform arithmetic on a table value"},
    {"numeric strings take part in arithmetic", "local s = '10'\nlocal b = true\nreturn s * b",
     "t:3: attempt to perform arithmetic on local 'b' (a boolean value)"},
    {"concatenation names the nil operand", "local n\nreturn 1 .. n",
     "t:2: attempt to concatenate local 'n' (a nil value)"},
    {"different types in order comparison", "return 1 < 'x'",
     "t:1: attempt to compare number with string"},
    {"same types in order comparison", "return {} < {}",
     "t:1: attempt to compare two table values"},
    {"a call reached by a forward jump is unnamed", "for k in 5 do end",
     "t:1: attempt to call a number value"},
    {"the line is the one of the failing instruction", "local a = {}\n\n\nlocal b = a.x.y",
     "t:4: attempt to index field 'x' (a nil value)"},
    {"an error object that is not a string is kept", "raise(42)", "42"},
};

TEST_F(ExecTest, RuntimeErrorMessages) {
  for (const auto &c : kMessages)
    EXPECT_EQ(error_of(c.source), c.message) << c.rule;
}

TEST_F(ExecTest, ErrorsRaisedWhileACFunctionRunsHaveNoPosition) {
  // The nil is called straight from C, with no Kor function running, so there is no line to report
  // and no variable to name.
  kor_pushnil(L);
  EXPECT_EQ(kor_pcall(L, 0, 0, 0), KOR_ERRRUN);
  EXPECT_EQ(str_at(L, -1), "attempt to call a nil value");
}

// ---- protected calls -----------------------------------------------------------

struct EngineSnapshot {
  // Fields that calls change on the way down. An error skips the returns that would undo them, so
  // the protected call has to put them back itself.
  CallFrame *frame;
  unsigned short c_calls, nonyield_calls;
  kor_byte allow_hook;
  ptrdiff_t error_handler;
  int top;
};

EngineSnapshot snapshot(kor_State *L) {
  // The initializers follow the order of the fields in EngineSnapshot; keep the two in step.
  return {L->frame, L->c_calls, L->nonyield_calls, L->allow_hook, L->error_handler, kor_gettop(L)};
}

struct FailureCase {
  const char *rule;
  const char *source;
  int status;
};

// The additions in "f(n - 1) + 1" and "1 + f()" matter: they keep the recursive calls from being
// tail calls, which would reuse the frame and never go deep. The last case recurses through ccall
// instead, so what runs out is the count of C calls.
const FailureCase kFailures[] = {
    {"error in nested Kor calls",
     "local function f(n) if n == 0 then raise('deep') end return f(n - 1) + 1 end return f(50)",
     KOR_ERRRUN},
    {"error below a C function", "return ccall(function() raise('through C') end)", KOR_ERRRUN},
    {"error inside a metamethod",
     "local t = setmt({}, {__index = function() raise('in index') end}) return t.x", KOR_ERRRUN},
    {"error raised by a C function called from C", "ccall(raise, 'x')", KOR_ERRRUN},
    {"stack overflow", "local function f() return 1 + f() end return f()", KOR_ERRRUN},
    {"C stack overflow", "local function f() return ccall(f) end return f()", KOR_ERRRUN},
};

TEST_F(ExecTest, ProtectedCallRestoresTheEngineState) {
  for (const auto &c : kFailures) {
    kor_pushinteger(L, 7); // something below the call that must survive
    // Taken before the chunk is pushed. The protected call removes the chunk and leaves one error
    // object, so the top ends one above this value.
    EngineSnapshot before = snapshot(L);
    ASSERT_EQ(load(L, c.source), KOR_OK) << c.rule;
    EXPECT_EQ(kor_pcall(L, 0, KOR_MULTRET, 0), c.status) << c.rule;
    EXPECT_EQ(kor_gettop(L), before.top + 1) << c.rule << ": one error object";
    EXPECT_EQ(L->frame, before.frame) << c.rule;
    EXPECT_EQ(L->c_calls, before.c_calls) << c.rule;
    EXPECT_EQ(L->nonyield_calls, before.nonyield_calls) << c.rule;
    EXPECT_EQ(L->allow_hook, before.allow_hook) << c.rule;
    EXPECT_EQ(L->error_handler, before.error_handler) << c.rule;
    // The 7 lies directly under the error object; losing or shifting it would mean that the
    // unwinding cut the stack at the wrong slot.
    EXPECT_EQ(kor_tointeger(L, -2), 7) << c.rule;
    // Matters most for the overflow case, where the stack had grown to its limit before the error.
    EXPECT_LE(L->stack_size, 200) << c.rule << ": the stack shrinks back";
    kor_settop(L, 0);
  }
}

TEST_F(ExecTest, ShrinkingKeepsAnEighthPlusTenAboveTheSlotsInUse) {
  // 5000 pending calls make the stack grow far beyond what is in use after the error, so there is
  // something to shrink.
  EXPECT_EQ(run("local function f(n) if n == 0 then raise('x') end return 1 + f(n - 1) end "
                "return f(5000)"),
            KOR_ERRRUN);
  // Repeats the engine's measure of use: the highest of the current top and the tops reserved by
  // the frames still active. Nothing may be pushed between the failed run and this point, since
  // that would change the values compared.
  StkId lim = L->top;
  for (CallFrame *ci = L->frame; ci != nullptr; ci = ci->previous)
    if (lim < ci->top) lim = ci->top;
  const int inuse = static_cast<int>(lim - L->stack) + 1;
  // Integer division, so 40 slots in use give 40 + 5 + 10 = 55.
  EXPECT_EQ(L->stack_size, inuse + inuse / 8 + 10);
}

// ---- stack and C-stack limits --------------------------------------------------

// Message handler: records what it was given and whether it had room.
std::string g_handled;
// Plain globals carry the findings out, as the handler is called by the engine and has no way to
// reach the test's locals.
bool g_handler_had_room = false;
int record_handler(kor_State *L) {
  g_handled = str_at(L, 1);
  // Asks for more than the minimum a C function is given, at the moment when the stack has just
  // overflowed. kor_checkstack answers 0 when there is no room, so the lack is recorded and does
  // not raise a second error.
  g_handler_had_room = kor_checkstack(L, 150) != 0;
  // What the handler returns replaces the original error object, as the test sees from the
  // "handled: " in front of the message.
  kor_pushfstring(L, "handled: %s", kor_tostring(L, 1));
  return 1;
}

TEST_F(ExecTest, StackOverflowStillRunsTheMessageHandler) {
  g_handled.clear();
  // The handler takes slot 1 and run gets that index. It stays there after the call, so the final
  // top of 2 is the handler and the new message.
  kor_pushcfunction(L, record_handler);
  EXPECT_EQ(run("local function f() return 1 + f() end\nreturn f()", KOR_MULTRET, 1), KOR_ERRRUN);
  EXPECT_EQ(g_handled, "t:1: stack overflow");
  EXPECT_TRUE(g_handler_had_room);
  EXPECT_EQ(str_at(L, -1), "handled: t:1: stack overflow");
  EXPECT_EQ(kor_gettop(L), 2);
}

TEST_F(ExecTest, HandlerFailuresEndInErrorInErrorHandling) {
  struct Case {
    const char *rule;
    const char *handler; // chunk returning the handler
  };
  // Each handler fails in its own way when the overflow reaches it: by overflowing again, by
  // raising, or by not being callable. All three have to end with KOR_ERRERR and the same fixed
  // message, not in an endless chain of handlers.
  const Case cases[] = {
      {"a handler that overflows the stack itself",
       "local function h(m) return 1 + h(m) end return h"},
      {"a handler that always raises", "return function(m) raise(m) end"},
      {"a handler that is not a function", "return 42"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(run(c.handler, 1), KOR_OK) << c.rule;
    EXPECT_EQ(run("local function f() return 1 + f() end return f()", KOR_MULTRET, 1), KOR_ERRERR)
        << c.rule;
    EXPECT_EQ(str_at(L, -1), "error in error handling") << c.rule;
    // The failed handlers were called on top of an already failing call; their share of the
    // counter has to be gone as well.
    EXPECT_EQ(L->c_calls, 0) << c.rule;
    kor_settop(L, 0);
  }
}

TEST_F(ExecTest, CStackOverflow) {
  // Both recursions pass through C on each round, so the count of C calls runs out before the Kor
  // stack does. A position appears only in the second case, where a Kor function is running when
  // the error is raised.
  const MessageCase cases[] = {
      {"recursion through a C function: raised while the C function runs",
       "local function f() return ccall(f) end return f()", "C stack overflow"},
      {"recursion through a metamethod: raised in the Kor frame",
       "local t\nt = setmt({}, {__index = function(_, k) return t[k] end})\nreturn t.x",
       "t:2: C stack overflow"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(error_of(c.source), c.message) << c.rule;
}

// ---- calls ---------------------------------------------------------------------

int three_values(kor_State *L) {
  kor_pushinteger(L, 1);
  kor_pushinteger(L, 2);
  kor_pushinteger(L, 3);
  return 3;
}

TEST_F(ExecTest, ResultsAreAdjustedToWhatTheCallerWants) {
  struct Case {
    int wanted;
    int top;
    const char *last; // value of the last slot
  };
  // Three results are cut to 1, filled up with nil to 5, kept as they are with KOR_MULTRET, or
  // dropped for 0.
  const Case cases[] = {{1, 1, "1"}, {5, 5, "nil"}, {KOR_MULTRET, 3, "3"}, {0, 0, ""}};
  for (const auto &c : cases) {
    kor_pushcfunction(L, three_values);
    kor_call(L, 0, c.wanted);
    EXPECT_EQ(kor_gettop(L), c.top) << c.wanted;
    if (c.top > 0) {
      // nil has no string form, and str_at would give its placeholder for any such value, so nil
      // is told apart first.
      EXPECT_EQ(kor_isnil(L, -1) ? std::string("nil") : str_at(L, -1), c.last) << c.wanted;
    }
    kor_settop(L, 0);
  }
}

int args_to_string(kor_State *L) {
  // A plain array in place of a std::string, so nothing with a destructor is held when
  // kor_pushstring raises an error.
  char s[200] = "";
  // Stops once 150 characters are used, which leaves 50 in the buffer for one more type name and
  // its space.
  for (int i = 1; i <= kor_gettop(L) && std::strlen(s) < 150; i++) {
    std::strcat(s, kor_typename(L, kor_type(L, i)));
    std::strcat(s, " ");
  }
  kor_pushstring(L, s);
  return 1;
}

TEST_F(ExecTest, CallingATableRunsCallWithTheTableFirst) {
  kor_newtable(L); // the called table
  kor_newtable(L);
  kor_pushcfunction(L, args_to_string);
  // Each step pops what it stores: the function goes into the metatable, the metatable onto the
  // table below it, and setglobal takes the table, so the stack is empty before the run.
  kor_setfield(L, -2, "__call");
  kor_setmetatable(L, -2);
  kor_setglobal(L, "callable");
  ASSERT_EQ(run("return callable(1, 'a')"), KOR_OK);
  EXPECT_EQ(str_at(L, -1), "table number string ");
  // A __call that cannot be called is no help, and the message is about the value the script tried
  // to call, not about the 1 found in its metatable.
  EXPECT_EQ(error_of("local v = setmt({}, {__call = 1})\nv()"),
            "t:2: attempt to call local 'v' (a table value)");
}

TEST_F(ExecTest, VarargCallsAtTheEdgeOfTheStack) {
  // Moving the fixed parameters above the arguments can grow the stack; the
  // frame must still find its function and results must land in place.
#ifdef KOR_API_CHECK
  GTEST_SKIP() << "pushes past the room of the call on purpose, to reach the stack's edge";
#endif
  ASSERT_EQ(run("return function(a, b, c, ...) return a, c, ... end", 1), KOR_OK);
  // Missing fixed parameters are filled with nil first, so the top moves
  // between the two checks of the stack: try every position of the top in
  // a fresh stack, with no arguments and with some.
  for (int i = 0; i <= 2 * 36 + 1; i++) {
    const int nargs = (i % 2) ? 0 : i / 2;
    // A new thread for each round, because a stack that has grown once would no longer have its
    // edge at the same place.
    kor_State *co = kor_newthread(L);
    for (int pad = 0; pad < i / 2 && nargs == 0; pad++)
      kor_pushboolean(co, 1);
    const int base = kor_gettop(co);
    // The function stays in slot 1 of L and a copy is moved to the new thread.
    kor_pushvalue(L, 1);
    kor_xmove(L, co, 1);
    for (int i = 1; i <= nargs; i++)
      kor_pushinteger(co, i);
    ASSERT_EQ(kor_pcall(co, nargs, KOR_MULTRET, 0), KOR_OK) << i;
    // The function returns a, c and the extra arguments. With 5 arguments that is 1, 3, 4 and 5,
    // four results or nargs - 1; with 3 or fewer there are no extras and just a and c come back.
    ASSERT_EQ(kor_gettop(co) - base, nargs > 3 ? nargs - 1 : 2) << i;
    // A missing parameter is nil, which kor_tointeger reads as 0.
    EXPECT_EQ(kor_tointeger(co, base + 1), nargs >= 1 ? 1 : 0) << i;
    EXPECT_EQ(kor_tointeger(co, base + 2), nargs >= 3 ? 3 : 0) << i;
    if (nargs > 3) {
      EXPECT_EQ(kor_tointeger(co, -1), nargs) << i;
    }
    kor_pop(L, 1);
  }
}

// ---- hooks ---------------------------------------------------------------------

std::vector<std::string> g_events;

void record_hook(kor_State *L, kor_Debug *ar) {
  // Indexed by ar->event, so the order has to match the values of the KOR_HOOK constants.
  static const char *const names[] = {"call", "return", "line", "count", "tail call"};
  std::string e = names[ar->event];
  // ar arrives with the event set, and the line as well for a line event; the kind of function has
  // to be asked for before what can be read.
  kor_getinfo(L, "S", ar);
  e += std::string(" ") + ar->what;
  if (ar->event == KOR_HOOKLINE) e += " " + std::to_string(ar->currentline);
  g_events.push_back(e);
}

TEST_F(ExecTest, HookEventsInOrder) {
  struct Case {
    const char *rule;
    const char *source;
    int mask;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"call, lines and return of a straight chunk",
       "local a = 1\nlocal b = a * 2\nreturn b",
       KOR_MASKCALL | KOR_MASKRET | KOR_MASKLINE,
       {"call main", "line main 1", "line main 2", "line main 3", "return main"}},
      {"a loop on one line reports its line on every iteration",
       "local s = 0\nfor i = 1, 3 do s = s + i end\nreturn s",
       KOR_MASKLINE,
       {"line main 1", "line main 2", "line main 2", "line main 2", "line main 2", "line main 3"}},
      {"a C function gets call and return events",
       "local r = ccall(function() return 1 end)\nreturn r",
       KOR_MASKCALL | KOR_MASKRET,
       {"call main", "call C", "call Kor", "return Kor", "return C", "return main"}},
      {"a tail call is reported as such and returns once",
       "local function g() return 1 end\nreturn g()",
       KOR_MASKCALL | KOR_MASKRET,
       {"call main", "tail call Kor", "return Kor"}},
      {"after a call returns, the caller's line is not reported again",
       "local function g()\nreturn 1\nend\nlocal x = g() local y = 2\nreturn x + y",
       KOR_MASKLINE,
       {"line main 3", "line main 4", "line Kor 2", "line main 5"}},
  };
  for (const auto &c : cases) {
    g_events.clear();
    ASSERT_EQ(load(L, c.source), KOR_OK) << c.rule;
    // Set after loading and removed right after the run, so the recorded events belong to the
    // chunk alone.
    kor_sethook(L, record_hook, c.mask, 0);
    EXPECT_EQ(kor_pcall(L, 0, 0, 0), KOR_OK) << c.rule << ": " << str_at(L, -1);
    kor_sethook(L, nullptr, 0, 0);
    EXPECT_EQ(g_events, c.events) << c.rule;
    kor_settop(L, 0);
  }
}

int g_counts = 0;
// Ignores other events, so g_counts is the number of count events whatever mask is set.
void count_hook(kor_State *, kor_Debug *ar) {
  if (ar->event == KOR_HOOKCOUNT) g_counts++;
}

TEST_F(ExecTest, CountHooks) {
  struct Case {
    const char *rule;
    int count;
    int events;
  };
  // The chunk runs LOADK, LOADK, ADD, RETURN.
  const Case cases[] = {
      {"count 1 fires before every instruction", 1, 4},
      {"count 2 fires every second instruction", 2, 2},
      {"a count above the instructions run never fires", 10, 0},
  };
  // The chunk has four instructions: a count of 1 fires 4 times, 2 fires after the second and the
  // fourth, and 10 is never reached. The result 3 shows that the hook did not disturb the
  // computation.
  for (const auto &c : cases) {
    g_counts = 0;
    ASSERT_EQ(load(L, "local a = 1\nlocal b = 2\nreturn a + b"), KOR_OK);
    kor_sethook(L, count_hook, KOR_MASKCOUNT, c.count);
    EXPECT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK);
    kor_sethook(L, nullptr, 0, 0);
    EXPECT_EQ(g_counts, c.events) << c.rule;
    EXPECT_EQ(kor_tointeger(L, -1), 3);
    kor_settop(L, 0);
  }
}

TEST_F(ExecTest, SetHookWithNoMaskOrFunctionTurnsHooksOff) {
  // An empty mask drops the function too, and a null function drops the mask, so gethook and
  // gethookmask never disagree. The count is kept even when hooks are off.
  kor_sethook(L, count_hook, 0, 5);
  EXPECT_EQ(kor_gethook(L), nullptr);
  EXPECT_EQ(kor_gethookmask(L), 0);
  EXPECT_EQ(kor_gethookcount(L), 5);
  kor_sethook(L, nullptr, KOR_MASKLINE, 3);
  EXPECT_EQ(kor_gethook(L), nullptr);
  EXPECT_EQ(kor_gethookmask(L), 0);
  kor_sethook(L, count_hook, KOR_MASKLINE | KOR_MASKCOUNT, 3);
  EXPECT_EQ(kor_gethook(L), count_hook);
  EXPECT_EQ(kor_gethookmask(L), KOR_MASKLINE | KOR_MASKCOUNT);
  EXPECT_EQ(kor_gethookcount(L), 3);
}

// A count hook that points old_pc away from the running code: the line
// step that follows must take it as a new line, never read through it.
const Instruction g_foreign_code[4] = {0, 0, 0, 0};
int g_line_events = 0;
// Picks the bad value that the hook stores; the test uses it as its loop variable.
int g_old_pc_kind = 0;
// Relies on the order of events: with a count of 1, the count event of an instruction comes before
// its line check, so the old_pc set here is the one that check looks at.
void misleading_hook(kor_State *L, kor_Debug *ar) {
  if (ar->event == KOR_HOOKLINE) {
    g_line_events++;
    return;
  }
  g_counts++;
  // Valid because count events come from running Kor code, so the current frame belongs to a Kor
  // function and has a prototype.
  const Prototype *p = clLvalue(L->frame->func)->proto;
  // The values are a null pointer, a pointer into an unrelated array, and one 1000 instructions
  // past the end of the function's own code.
  switch (g_old_pc_kind) {
  case 0:
    L->old_pc = nullptr;
    break;
  case 1:
    L->old_pc = g_foreign_code + 2;
    break;
  case 2:
    L->old_pc = p->code + p->size_code + 1000;
    break;
  }
}

TEST_F(ExecTest, AnOldPcOutsideTheFunctionIsANewLine) {
  for (g_old_pc_kind = 0; g_old_pc_kind < 3; g_old_pc_kind++) {
    g_counts = 0;
    g_line_events = 0;
    ASSERT_EQ(load(L, "local a = 1 local b = 2 local c = 3\nreturn a + b + c"), KOR_OK);
    kor_sethook(L, misleading_hook, KOR_MASKCOUNT | KOR_MASKLINE, 1);
    EXPECT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK);
    kor_sethook(L, nullptr, 0, 0);
    EXPECT_EQ(kor_tointeger(L, -1), 6);
    // Keeps the next comparison from passing with both counters at zero.
    EXPECT_GT(g_counts, 4);
    EXPECT_EQ(g_line_events, g_counts) << "kind " << g_old_pc_kind;
    kor_settop(L, 0);
  }
}

// A hook that calls Kor code: that code raises no events, and it sees the
// 20 free slots a hook is promised.
void calling_hook(kor_State *L, kor_Debug *ar) {
  g_events.push_back(ar->event == KOR_HOOKCALL ? "call" : "return");
  EXPECT_TRUE(kor_checkstack(L, 0));
  // Measured from the current top to the limit of the frame, which is the room a hook may fill
  // without asking for more.
  EXPECT_GE(L->frame->top - L->top, KOR_MINSTACK);
  kor_getglobal(L, "observer");
  // observer defines and calls another function, so a hook that was still active would add events
  // for both and enter itself again.
  kor_call(L, 0, 0);
}

TEST_F(ExecTest, NoHookRunsInsideAHook) {
  // Defined before the hook is set, so that this run leaves no events.
  ASSERT_EQ(run("observer = function() local function g() end g() end"), KOR_OK);
  g_events.clear();
  ASSERT_EQ(load(L, "return 1"), KOR_OK);
  kor_sethook(L, calling_hook, KOR_MASKCALL | KOR_MASKRET, 0);
  EXPECT_EQ(kor_pcall(L, 0, 0, 0), KOR_OK);
  kor_sethook(L, nullptr, 0, 0);
  // One call and one return, both from the main chunk.
  EXPECT_EQ(g_events, (std::vector<std::string>{"call", "return"}));
}

// ---- the debug interface on running functions ------------------------------------

std::vector<std::string> g_info;

int inspect(kor_State *L) {
  kor_Debug ar;
  // Level 0 is inspect itself and the levels above are its callers; kor_getstack returns 0 past
  // the last one, which ends the loop.
  for (int level = 0; kor_getstack(L, level, &ar); level++) {
    kor_getinfo(L, "Slnut", &ar);
    g_info.push_back(std::string(ar.what) + " " + ar.short_src + " " +
                     std::to_string(ar.currentline) + " " + std::to_string(ar.linedefined) + "-" +
                     std::to_string(ar.lastlinedefined) + " " + (ar.name ? ar.name : "-") + " " +
                     ar.namewhat + " " + std::to_string(ar.nups) + " " +
                     std::to_string(ar.nparams) + " " + std::to_string(ar.isvararg) + " " +
                     std::to_string(ar.istailcall != 0));
  }
  EXPECT_EQ(kor_getstack(L, -1, &ar), 0);
  // Locals of the caller, in order; negative numbers are its varargs.
  EXPECT_EQ(kor_getstack(L, 1, &ar), 1);
  // kor_getlocal pushes a value only when it returns a name, so the pop below belongs to that
  // branch alone. The range goes one past the varargs on one side and two past the locals on the
  // other.
  for (int n = -3; n <= 5; n++) {
    const char *name = kor_getlocal(L, &ar, n);
    if (name == nullptr) {
      g_info.push_back(std::to_string(n) + " none");
      continue;
    }
    g_info.push_back(std::to_string(n) + " " + name + "=" + str_at(L, -1));
    kor_pop(L, 1);
  }
  // Writes to c of the running function f, whose "return c" then yields 42 where it would have
  // yielded "xy".
  kor_pushinteger(L, 42);
  EXPECT_STREQ(kor_setlocal(L, &ar, 3), "c");
  kor_pushinteger(L, 0);
  // There is no local 9, so nothing is stored, yet the value is popped just the same.
  EXPECT_EQ(kor_setlocal(L, &ar, 9), nullptr);
  EXPECT_EQ(kor_gettop(L), 0) << "setlocal pops in both cases";
  return 0;
}

TEST_F(ExecTest, GetInfoAndLocalsOnARunningFunction) {
  kor_register(L, "inspect", inspect);
  g_info.clear();
  ASSERT_EQ(run("local function f(a, b, ...)\n"
                "  local c = a .. b\n"
                "  inspect()\n"
                "  return c\n"
                "end\n"
                "local r = f('x', 'y', 'v1', 'v2')\n"
                "return r"),
            KOR_OK)
      << str_at(L, -1);
  EXPECT_EQ(str_at(L, -1), "42") << "setlocal reached the frame";
  // what short_src currentline lines name namewhat nups nparams isvararg tail
  const std::vector<std::string> expected = {
      "C [C] -1 -1--1 inspect global 0 0 1 0", "Kor t 3 1-5 f local 1 2 1 0",
      "main t 6 0-0 -  1 0 1 0",
      // locals of f, from -3 to 5
      "-3 none", "-2 (*vararg)=v2", "-1 (*vararg)=v1", "0 none", "1 a=x", "2 b=y", "3 c=xy",
      "4 none", "5 none"};
  EXPECT_EQ(g_info, expected);
}

int temporaries(kor_State *L) {
  kor_pushinteger(L, 10);
  kor_pushinteger(L, 20);
  kor_Debug ar;
  EXPECT_EQ(kor_getstack(L, 0, &ar), 1);
  EXPECT_STREQ(kor_getlocal(L, &ar, 1), "(*temporary)");
  EXPECT_EQ(kor_tointeger(L, -1), 10);
  // The pushed copy is itself a slot of this frame. Left in place, it would become temporary 3 and
  // the check for a missing slot below would fail.
  kor_pop(L, 1);
  EXPECT_STREQ(kor_getlocal(L, &ar, 2), "(*temporary)");
  kor_pop(L, 1);
  EXPECT_EQ(kor_getlocal(L, &ar, 3), nullptr);
  // A C function has no separate varargs, so negative numbers name nothing.
  EXPECT_EQ(kor_getlocal(L, &ar, -1), nullptr);
  return 0;
}

TEST_F(ExecTest, CFrameSlotsAreTemporaries) {
  kor_pushcfunction(L, temporaries);
  EXPECT_EQ(kor_pcall(L, 0, 0, 0), KOR_OK);
}

TEST_F(ExecTest, GetInfoOnAFunctionValue) {
  ASSERT_EQ(run("return function(p, q)\n  local r = p\n  return r\nend", 1), KOR_OK);
  kor_Debug ar;
  // With no activation record the function on top of the stack is asked, and just parameter names
  // come back: no value is pushed and the function stays, as the top of 1 shows.
  EXPECT_STREQ(kor_getlocal(L, nullptr, 1), "p") << "parameters of a function value";
  EXPECT_STREQ(kor_getlocal(L, nullptr, 2), "q");
  EXPECT_EQ(kor_getlocal(L, nullptr, 3), nullptr) << "r is not active at the start";
  EXPECT_EQ(kor_gettop(L), 1);

  // The ">" form takes the function off the stack, so a copy is handed over and slot 1 stays
  // available for comparison with what "f" pushes.
  kor_pushvalue(L, 1);
  EXPECT_EQ(kor_getinfo(L, ">SfL", &ar), 1);
  EXPECT_EQ(kor_gettop(L), 3) << "the function is popped, f and L pushed";
  EXPECT_TRUE(kor_rawequal(L, 1, 2));
  EXPECT_STREQ(ar.what, "Kor");
  EXPECT_EQ(ar.linedefined, 1);
  EXPECT_EQ(ar.lastlinedefined, 4);
  ASSERT_TRUE(kor_istable(L, 3));
  for (int line = 1; line <= 5; line++) {
    kor_rawgeti(L, 3, line);
    EXPECT_EQ(kor_toboolean(L, -1), line >= 2 && line <= 4) << "line " << line;
    kor_pop(L, 1);
  }
  kor_settop(L, 0);

  kor_pushcfunction(L, c_raise);
  EXPECT_EQ(kor_getinfo(L, ">Sltun", &ar), 1);
  EXPECT_EQ(kor_gettop(L), 0);
  EXPECT_STREQ(ar.what, "C");
  EXPECT_STREQ(ar.source, "=[C]");
  EXPECT_STREQ(ar.short_src, "[C]");
  EXPECT_EQ(ar.currentline, -1);
  EXPECT_EQ(ar.nups, 0);
  EXPECT_EQ(ar.nparams, 0);
  EXPECT_EQ(ar.isvararg, 1);
  // A function value that is not being called has no calling instruction, so there is nothing to
  // take a name from.
  EXPECT_EQ(ar.name, nullptr);
  EXPECT_STREQ(ar.namewhat, "");

  kor_pushcfunction(L, c_raise);
  // The result 0 reports the unknown letter, but the call goes on with the others, so what is
  // filled in.
  EXPECT_EQ(kor_getinfo(L, ">Sz", &ar), 0) << "unknown option";
  EXPECT_STREQ(ar.what, "C") << "known options still answered";
  kor_pushcfunction(L, c_raise);
  EXPECT_EQ(kor_getinfo(L, ">L", &ar), 1);
  EXPECT_TRUE(kor_isnil(L, -1)) << "no line table for C";
}

// Names given to functions by the instruction that called them.
std::vector<std::string> g_names;
int name_of_caller(kor_State *L) {
  kor_Debug ar;
  // Level 1 is the function that called report, and its name is derived from the instruction that
  // called that function.
  kor_getstack(L, 1, &ar);
  kor_getinfo(L, "n", &ar);
  g_names.push_back(std::string(ar.namewhat) + " " + (ar.name ? ar.name : "-"));
  return 0;
}

TEST_F(ExecTest, FunctionNamesFromTheCallingInstruction) {
  kor_register(L, "report", name_of_caller);
  g_names.clear();
  // Eight calls in the order expected below. The iterator of the for loop returns nothing, which
  // ends the loop after one call. In the last one "return tail()" has replaced the caller's frame,
  // so no calling instruction is left and both parts of the name are empty.
  ASSERT_EQ(run("local function lf() report() end\n"
                "function gf() report() end\n"
                "local t = {fld = function() report() end}\n"
                "function t:meth() report() end\n"
                "local mt = {__index = function() report() end,\n"
                "            __add = function() report() end}\n"
                "local o = setmt({}, mt)\n"
                "lf() gf() t.fld() t:meth() local _ = o.x local _ = o + 1\n"
                "for _ in function() report() end do end\n"
                "local function tail() report() end\n"
                "local function caller() return tail() end\n"
                "caller()"),
            KOR_OK)
      << str_at(L, -1);
  const std::vector<std::string> expected = {"local lf",
                                             "global gf",
                                             "field fld",
                                             "method meth",
                                             "metamethod __index",
                                             "metamethod __add",
                                             "for iterator for iterator",
                                             " -"};
  EXPECT_EQ(g_names, expected);
}

// ---- coroutines from C --------------------------------------------------------------

// A C body that yields with a continuation and sees the resume values there.
int body_k(kor_State *L) {
  int ctx = 0;
  // Gives KOR_YIELD after a yield, and ctx receives the 7 that body passed to kor_yieldk.
  int status = kor_getctx(L, &ctx);
  kor_pushinteger(L, status);
  kor_pushinteger(L, ctx);
  return kor_gettop(L); // the resume values, then status and context
}
int body(kor_State *L) {
  kor_pushstring(L, "first");
  // Control does not come back here after the resume; body_k takes over and its return value
  // counts as that of body.
  return kor_yieldk(L, 1, 7, body_k);
}

TEST_F(ExecTest, CBodyYieldsAndContinues) {
  kor_State *co = kor_newthread(L);
  kor_pushcfunction(co, body);
  EXPECT_EQ(kor_resume(co, L, 0), KOR_YIELD);
  EXPECT_EQ(kor_status(co), KOR_YIELD);
  ASSERT_EQ(kor_gettop(co), 1) << "exactly the yielded values are visible";
  EXPECT_EQ(str_at(co, 1), "first");
  // The yielded value has to go before the arguments of the next resume are pushed. The
  // continuation returns its whole stack, and the test expects four values: 10, 20, status and
  // context.
  kor_pop(co, 1);
  kor_pushinteger(co, 10);
  kor_pushinteger(co, 20);
  EXPECT_EQ(kor_resume(co, L, 2), KOR_OK);
  EXPECT_EQ(kor_status(co), KOR_OK);
  ASSERT_EQ(kor_gettop(co), 4);
  EXPECT_EQ(kor_tointeger(co, 1), 10);
  EXPECT_EQ(kor_tointeger(co, 2), 20);
  EXPECT_EQ(kor_tointeger(co, 3), KOR_YIELD) << "kor_getctx status";
  EXPECT_EQ(kor_tointeger(co, 4), 7) << "kor_getctx context";
  // A finished body leaves no frame of its own behind, so the coroutine is back at its base frame.
  EXPECT_EQ(co->frame, &co->base_frame);
}

// Runs a coroutine body chunk through a sequence of resumes.
struct Step {
  int nargs;       // integers 1..nargs pushed, or the value given below
  int arg;         // value of the first argument
  int status;      // expected status
  const char *out; // the values left on the coroutine, space separated
};

// Joins the stack from bottom to top, for example "true 42", so that one string compares both the
// number of values and their order.
std::string values_of(kor_State *co) {
  std::string s;
  for (int i = 1; i <= kor_gettop(co); i++) {
    if (i > 1) s += " ";
    s += kor_isnil(co, i) ? std::string("nil") : str_at(co, i);
  }
  return s;
}

struct CoroutineCase {
  const char *rule;
  const char *body;
  std::vector<Step> steps;
};

// In the first case resume(10) yields 10 + 1 = 11, resume(5) yields 5 * 2 = 10, and the last step
// passes 3 and 4, which returns 7. In the metamethod case the 41 given to the resume becomes the
// value of t.x, and 1 is added after it. In the comparison case the resume passes 0, which counts
// as true, so the answer is 'yes'.
const CoroutineCase kCoroutines[] = {
    {"values pass both ways",
     "local a = ...\nlocal b = yield(a + 1)\nlocal c, d = yield(b * 2)\nreturn c + d",
     {{1, 10, KOR_YIELD, "11"}, {1, 5, KOR_YIELD, "10"}, {2, 3, KOR_OK, "7"}}},
    {"a yield inside a Kor metamethod completes the instruction on resume",
     "local t = setmt({}, {__index = function(_, k) return yield(k) end})\nreturn t.x + 1",
     {{0, 0, KOR_YIELD, "x"}, {1, 41, KOR_OK, "42"}}},
    {"a yield in a comparison metamethod",
     "local mt = {__lt = function(a, b) return yield('lt') end}\n"
     "local a, b = setmt({}, mt), setmt({}, mt)\nif a < b then return 'yes' end return 'no'",
     {{0, 0, KOR_YIELD, "lt"}, {1, 0, KOR_OK, "yes"}}},
    {"a yield inside a generic for iterator",
     "local s = 0\nfor v in function(_, i) i = (i or 0) + 1 if i <= 2 then yield(i) return i end "
     "end"
     " do s = s + v end\nreturn s",
     {{0, 0, KOR_YIELD, "1"}, {0, 0, KOR_YIELD, "2"}, {0, 0, KOR_OK, "3"}}},
    {"an error after a yield lands in the yieldable protected call",
     "local ok, e = ypcall(function() yield('in') raise('boom') end)\nreturn tostring(ok), e",
     {{0, 0, KOR_YIELD, "in"}, {0, 0, KOR_OK, "false boom"}}},
    {"an error before any yield lands there too",
     "local ok, e = ypcall(raise, 'early')\nyield(e)\nreturn 'done'",
     {{0, 0, KOR_YIELD, "early"}, {0, 0, KOR_OK, "done"}}},
    {"a protected call that yields and succeeds",
     "local ok, v = ypcall(function(x) return yield(x) * 2 end, 4)\nreturn tostring(ok), v",
     {{0, 0, KOR_YIELD, "4"}, {1, 21, KOR_OK, "true 42"}}},
    {"nested protected calls recover in order",
     "local ok1, e1 = ypcall(function()\n"
     "  local ok2, e2 = ypcall(function() yield(1) raise('inner') end)\n"
     "  yield(e2)\n  raise('outer')\nend)\nreturn e1",
     {{0, 0, KOR_YIELD, "1"}, {0, 0, KOR_YIELD, "inner"}, {0, 0, KOR_OK, "outer"}}},
    {"yielding across a C call without a continuation",
     "return ccall(yield, 1)",
     {{0, 0, KOR_ERRRUN, "attempt to yield across a C-call boundary"}}},
};

int c_tostring(kor_State *L) {
  // Tells just true from false, which is enough for the scripts above: they call it on the status
  // from ypcall.
  kor_pushstring(L, kor_toboolean(L, 1) ? "true" : "false");
  return 1;
}

void run_coroutine_cases(kor_State *L) {
  kor_register(L, "tostring", c_tostring);
  for (const auto &c : kCoroutines) {
    kor_State *co = kor_newthread(L);
    ASSERT_EQ(load(co, c.body), KOR_OK) << c.rule;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step &s = c.steps[i];
      // The arguments count up from s.arg, so {2, 3, ...} passes 3 and 4.
      for (int a = 0; a < s.nargs; a++)
        kor_pushinteger(co, s.arg + a);
      EXPECT_EQ(kor_resume(co, L, s.nargs), s.status) << c.rule << ", step " << i;
      // A dead coroutine keeps its frames; its error object is on the top.
      EXPECT_EQ(s.status > KOR_YIELD ? str_at(co, -1) : values_of(co), s.out)
          << c.rule << ", step " << i;
      // The yielded values are taken off, so the next resume finds nothing on the stack but its
      // own arguments.
      if (s.status == KOR_YIELD) kor_settop(co, 0);
    }
    // Drops the thread, so that each case runs in a coroutine of its own.
    kor_settop(L, 0);
  }
}

TEST_F(ExecTest, CoroutinesYieldAndResume) { run_coroutine_cases(L); }

// With yield named to the core, a yield called straight from a Kor frame run
// by the resume suspends the coroutine by a return instead of a jump; the
// others still jump. Every case must end the same.
TEST_F(ExecTest, CoroutinesYieldAndResumeWithTheCoreYield) {
  // c_yield is the same function that open_helpers registered as yield, so the calls made by the
  // scripts are the ones the core recognises.
  kor_setcoroutinefuncs(L, nullptr, c_yield, nullptr);
  run_coroutine_cases(L);
}

TEST_F(ExecTest, DeadAndRunningCoroutinesCannotBeResumed) {
  kor_State *co = kor_newthread(L);
  ASSERT_EQ(load(co, "local x = nil\nreturn x.y"), KOR_OK);
  EXPECT_EQ(kor_resume(co, L, 0), KOR_ERRRUN);
  EXPECT_EQ(kor_status(co), KOR_ERRRUN);
  EXPECT_EQ(str_at(co, -1), "t:2: attempt to index local 'x' (a nil value)");
  // The dead coroutine's frames stay for inspection.
  kor_Debug ar;
  // The failed function is still at level 0, with the line where it stopped.
  ASSERT_EQ(kor_getstack(co, 0, &ar), 1);
  kor_getinfo(co, "Sl", &ar);
  EXPECT_EQ(ar.currentline, 2);
  EXPECT_STREQ(ar.what, "main");

  const int top = kor_gettop(co);
  // The dead coroutine still has its frames, so room for two more values is asked for before
  // pushing.
  ASSERT_TRUE(kor_checkstack(co, 2));
  kor_pushinteger(co, 1);
  kor_pushinteger(co, 2);
  EXPECT_EQ(kor_resume(co, L, 2), KOR_ERRRUN);
  EXPECT_EQ(str_at(co, -1), "cannot resume dead coroutine");
  // The two arguments go and one message comes, on top of the old error object, which is kept.
  EXPECT_EQ(kor_gettop(co), top + 1) << "the arguments are dropped";
  EXPECT_EQ(kor_status(co), KOR_ERRRUN) << "the status is unchanged";
}

int resume_self(kor_State *L) {
  int st = kor_resume(L, L, 0);
  // The refused resume left its message on this same stack. The status is put under it, so the
  // function returns status first and message second.
  kor_pushinteger(L, st);
  kor_insert(L, -2);
  return 2;
}

TEST_F(ExecTest, ACoroutineCannotResumeItself) {
  kor_State *co = kor_newthread(L);
  kor_pushcfunction(co, resume_self);
  EXPECT_EQ(kor_resume(co, L, 0), KOR_OK);
  ASSERT_EQ(kor_gettop(co), 2);
  EXPECT_EQ(kor_tointeger(co, 1), KOR_ERRRUN);
  EXPECT_EQ(str_at(co, 2), "cannot resume non-suspended coroutine");
}

TEST_F(ExecTest, YieldOutsideACoroutine) {
  EXPECT_EQ(error_of("yield(1)"), "attempt to yield from outside a coroutine");
}

// nest(): each level resumes a new coroutine running nest; returns the depth
// reached below it and the message that stopped the chain.
int g_first_c_calls = -1;
int nest(kor_State *L) {
  if (g_first_c_calls < 0) g_first_c_calls = L->c_calls;
  kor_State *co = kor_newthread(L);
  kor_pushcfunction(co, nest);
  // The resume that is refused ends the chain: this level answers depth 0 and passes on the
  // message, and each level above adds one.
  if (kor_resume(co, L, 0) != KOR_OK) {
    kor_pushinteger(L, 0);
    kor_xmove(co, L, 1);
    return 2;
  }
  kor_pushinteger(L, kor_tointeger(co, 1) + 1);
  // The message is on top of the finished coroutine with the depth under it, so moving one value
  // takes just the message.
  kor_xmove(co, L, 1); // the message from below
  return 2;
}

TEST_F(ExecTest, ChainOfResumesHitsTheCStackLimit) {
  g_first_c_calls = -1;
  kor_pushcfunction(L, nest);
  ASSERT_EQ(kor_pcall(L, 0, 2, 0), KOR_OK) << str_at(L, -1);
  EXPECT_EQ(str_at(L, 2), "C stack overflow");
  // Each resume counts one more than its resumer; the one that would start
  // at 200 fails.
  EXPECT_EQ(kor_tointeger(L, 1), KOR_MAXCCALLS - 1 - g_first_c_calls);
}

// ---- yields from hooks ------------------------------------------------------------

void yielding_hook(kor_State *L, kor_Debug *ar) {
  // Left on the stack of the hook to show that it does not get out: the resumer finds the
  // coroutine's stack empty although one value was named in the yield.
  kor_pushstring(L, "dropped");
  if (ar->event == KOR_HOOKLINE || ar->event == KOR_HOOKCOUNT) {
    // A count event brings no line, so -1 is recorded for it.
    g_events.push_back(std::to_string(ar->currentline));
    kor_yield(L, 1);
  } else {
    // Reached for call and return events, where the yield is refused with an error.
    kor_yield(L, 0);
  }
}

TEST_F(ExecTest, LineAndCountHooksMayYield) {
  struct Case {
    const char *rule;
    int mask;
    int count;
    int yields;
  };
  const Case cases[] = {
      {"a line hook suspends before each new line", KOR_MASKLINE, 0, 3},
      {"a count hook suspends before each instruction", KOR_MASKCOUNT, 1, 4},
  };
  // Cleared once for both cases, so the final list has the three lines of the first followed by
  // four times -1 from the second.
  g_events.clear();
  for (const auto &c : cases) {
    kor_State *co = kor_newthread(L);
    ASSERT_EQ(load(co, "local a = 1\nlocal b = 2\nreturn a + b"), KOR_OK);
    kor_sethook(co, yielding_hook, c.mask, c.count);
    int yields = 0;
    int nargs = 0;
    int st;
    // Resumes until the coroutine ends. The hook stops it before an instruction, and the resume
    // has to run that instruction without calling the hook for it again, or the loop would never
    // finish.
    while ((st = kor_resume(co, L, nargs)) == KOR_YIELD) {
      yields++;
      EXPECT_EQ(kor_gettop(co), 0) << c.rule << ": a hook yields no values";
      ASSERT_TRUE(kor_checkstack(co, 1));
      kor_pushstring(co, "ignored"); // the next resume's argument, dropped
      nargs = 1;
    }
    EXPECT_EQ(st, KOR_OK) << c.rule << ": " << str_at(co, -1);
    EXPECT_EQ(yields, c.yields) << c.rule;
    EXPECT_EQ(values_of(co), "3") << c.rule << ": the instructions ran once each";
    kor_settop(L, 0);
  }
  EXPECT_EQ(g_events, (std::vector<std::string>{"1", "2", "3", "-1", "-1", "-1", "-1"}));
}

TEST_F(ExecTest, CallAndReturnHooksMayNotYield) {
  for (int mask : {KOR_MASKCALL, KOR_MASKRET}) {
    kor_State *co = kor_newthread(L);
    ASSERT_EQ(load(co, "local a = 1\nreturn a"), KOR_OK);
    kor_sethook(co, yielding_hook, mask, 0);
    EXPECT_EQ(kor_resume(co, L, 0), KOR_ERRRUN) << mask;
    const std::string msg = str_at(co, -1);
    const std::string tail = "attempt to yield from a call or return hook";
    // Compares just the end of the message, as a position may stand in front. The minimum keeps
    // the start index from going below zero when the message is shorter than the expected tail.
    EXPECT_EQ(msg.substr(msg.size() - std::min(msg.size(), tail.size())), tail) << msg;
    kor_settop(L, 0);
  }
}

TEST_F(ExecTest, InspectingACoroutineSuspendedByAHook) {
  kor_State *co = kor_newthread(L);
  ASSERT_EQ(load(co, "local a = 'here'\nlocal b = a\nreturn b"), KOR_OK);
  kor_sethook(co, yielding_hook, KOR_MASKLINE, 0);
  ASSERT_EQ(kor_resume(co, L, 0), KOR_YIELD);
  ASSERT_EQ(kor_resume(co, L, 0), KOR_YIELD); // before line 2
  kor_Debug ar;
  ASSERT_EQ(kor_getstack(co, 0, &ar), 1);
  EXPECT_EQ(kor_getinfo(co, "Slf", &ar), 1);
  EXPECT_STREQ(ar.what, "main");
  EXPECT_EQ(ar.currentline, 2);
  EXPECT_TRUE(kor_isfunction(co, -1));
  // Both this function and the value from kor_getlocal below are pushed onto the coroutine's own
  // stack; they are taken off so that it is resumed with the stack it was suspended with.
  kor_pop(co, 1);
  EXPECT_STREQ(kor_getlocal(co, &ar, 1), "a");
  EXPECT_EQ(str_at(co, -1), "here");
  kor_pop(co, 1);
  kor_sethook(co, nullptr, 0, 0);
  EXPECT_EQ(kor_resume(co, L, 0), KOR_OK);
  EXPECT_EQ(values_of(co), "here");
}

// ---- panic -----------------------------------------------------------------------

std::jmp_buf g_panic_jump;
std::string g_panic_message;
int panic_out(kor_State *L) {
  // The copy is finished, and its temporary destroyed, before the jump, which runs no destructors.
  g_panic_message = str_at(L, -1);
  std::longjmp(g_panic_jump, 1);
}

// Holds nothing with a destructor: the panic function jumps back into it.
bool call_unprotected(kor_State *L) {
  // setjmp returns 0 the first time and 1 when the panic function jumps back. This frame has to be
  // active at that moment, so the failing call is made from here.
  if (setjmp(g_panic_jump) == 0) {
    kor_pushnil(L);
    kor_call(L, 0, 0);
    // Reached only if the call of nil returned normally, which makes the test fail.
    return false;
  }
  return true;
}

TEST_F(ExecTest, ErrorWithoutProtectionCallsThePanicFunction) {
  kor_atpanic(L, panic_out);
  EXPECT_TRUE(call_unprotected(L));
  EXPECT_EQ(g_panic_message, "attempt to call a nil value");
}

} // namespace
