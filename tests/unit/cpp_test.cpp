// The C++ interface (kor.hpp) as a host uses it: errors and exceptions kept
// apart at every boundary, destructors of arguments, captures and userdata
// objects run exactly once, conversions both ways, handles, coroutines, and an
// allocator that fails at every step of a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kor.hpp"

#include "test_host.h"

namespace {

// Counts live instances; copies and moves count as instances of their own.
struct Counted {
  // Shared by the whole test program, so absolute counts mean something only after reset();
  // Cpp::SetUp and the loop in CppAlloc both call it before making instances.
  static inline int live = 0;
  // Counts destructor runs since the last zeroing. Read together with live it shows both halves of
  // the rule: live at 0 means nothing was leaked, and destroyed equal to the number of instances
  // made means nothing was destroyed twice.
  static inline int destroyed = 0;
  int value = 0;
  explicit Counted(int v = 0) : value(v) { live++; }
  Counted(const Counted &o) : value(o.value) { live++; }
  // The moved-from object stays an instance until its own destructor runs, so a move raises live
  // by one and a later destruction of the source brings it back.
  Counted(Counted &&o) noexcept : value(o.value) { live++; }
  // Assignment makes and ends no instance, so the counters stay as they are.
  Counted &operator=(const Counted &) = default;
  ~Counted() {
    live--;
    destroyed++;
  }
  int get() const { return value; }
  void set(int v) { value = v; }
  // Call it while no instance is alive. One that outlives the reset would later take live down to
  // -1 and upset the counts of whatever test is running.
  static void reset() { live = destroyed = 0; }
};

// Each test gets a fresh state. Because s is a member, it is closed after the test body has
// returned, so handles declared in the body, such as kor::Ref or kor::Thread, let go of their
// values before the state goes away.
class Cpp : public ::testing::Test {
protected:
  void SetUp() override { Counted::reset(); }
  // The message of the error the code raises under pcall.
  std::string pcall_error(const std::string &code) {
    // The code becomes a function body on the first line of the chunk, so it has to be made of
    // complete statements, and an error that carries a position reads "run:1:". The outcome
    // travels through the globals ok_ and err_, which overwrites those of an earlier call.
    s.run("ok_, err_ = pcall(function() " + code + " end)");
    EXPECT_FALSE(s.get<bool>("ok_")) << code;
    // Reading the error as std::string also checks its type: an error object that is no string,
    // such as a table, makes get throw kor::Error instead of returning a message.
    return s.get<std::string>("err_");
  }
  kor::State s;
};

// rule labels a failed check, call is a statement for pcall_error, and expected is the message
// without the "run:1: " that the loop puts in front.
struct ArgCase {
  const char *rule, *call, *expected;
};

// The callables have empty bodies, since each case has to fail while the arguments are converted.
// The name in a message is the one given to set, which is why 'num' and 'int8' appear there
// although lambdas have no names.
TEST_F(Cpp, ArgumentChecksUseTheAuxiliaryMessages) {
  s.set("num", [](double) {});
  // 300 is a number, so the type check passes, but it does not fit in -128..127. That is a failure
  // of its own, with the text "number out of range" instead of "number expected".
  s.set("int8", [](int8_t) {});
  s.set("str", [](const std::string &) {});
  s.set("view", [](std::string_view) {});
  s.set("two", [](int, const char *) {});
  s.set("seq", [](const std::vector<int> &) {});
  s.set("dict", [](const std::map<std::string, double> &) {});
  s.set("opt", [](std::optional<int>) {});
  s.set("tab", [](kor::Table) {});
  s.set("fn", [](kor::Function) {});
  // A failure inside a container is still blamed on the whole argument, with the place added:
  // seq({1, 'x'}) reports argument #1 and index 2. For a map the key is checked as well as the
  // value, so dict({1}) fails on its number key 1 before the type of the value matters.
  const ArgCase cases[] = {
      {"nil for a number", "num(nil)", "bad argument #1 to 'num' (number expected, got nil)"},
      {"a missing argument", "num()", "bad argument #1 to 'num' (number expected, got no value)"},
      {"a string that is no number", "num('x')",
       "bad argument #1 to 'num' (number expected, got string)"},
      {"an integer out of the C++ type's range", "int8(300)",
       "bad argument #1 to 'int8' (number out of range)"},
      {"a table for a string", "str({})", "bad argument #1 to 'str' (string expected, got table)"},
      {"a boolean for a view", "view(true)",
       "bad argument #1 to 'view' (string expected, got boolean)"},
      {"the second argument counts as #2", "two(1, nil)",
       "bad argument #2 to 'two' (string expected, got nil)"},
      {"a sequence element", "seq({1, 'x'})",
       "bad argument #1 to 'seq' (number expected at index 2, got string)"},
      {"a sequence that is no table", "seq(1)",
       "bad argument #1 to 'seq' (table expected, got number)"},
      {"a map's key", "dict({1})",
       "bad argument #1 to 'dict' (string keys expected, got a number key)"},
      {"a map's value", "dict({a = 'x'})",
       "bad argument #1 to 'dict' (number expected at key 'a', got string)"},
      {"an optional that is present", "opt('x')",
       "bad argument #1 to 'opt' (number expected, got string)"},
      {"a table view", "tab(1)", "bad argument #1 to 'tab' (table expected, got number)"},
      {"a function view", "fn({})", "bad argument #1 to 'fn' (function expected, got table)"},
  };
  // The position is the caller's line, as for every korL_argerror.
  for (const auto &c : cases)
    EXPECT_EQ("run:1: " + std::string(c.expected), pcall_error(c.call)) << c.rule;
}

TEST_F(Cpp, ArgumentsConvert) {
  s.set("echo", [](int i, double d, bool b, std::string str, std::string_view v,
                   std::optional<int> o, std::nullptr_t) {
    // std::to_string prints a double with six decimals, so 2.5 appears as "2.500000" in the
    // expected text.
    return std::to_string(i) + " " + std::to_string(d) + " " + (b ? "true" : "false") + " " + str +
           " " + std::string(v) + " " + (o ? std::to_string(*o) : "none");
  });
  s.run("r = echo(7, 2.5, nil, 12, 'v', nil, nil)");
  EXPECT_EQ("7 2.500000 false 12 v none", s.get<std::string>("r"))
      << "a number argument reads as a string, nil as false and as an absent optional";
  s.set("total", [](const std::vector<double> &v, const std::map<std::string, int> &m) {
    double t = 0;
    for (double x : v)
      t += x;
    // Weighting each value by the length of its key proves that the keys arrived too: 'ab' with 10
    // adds 20 to the 1 + 2 + 3 of the sequence, which gives 26.
    for (const auto &[k, x] : m)
      t += x * static_cast<double>(k.size());
    return t;
  });
  s.run("r = total({1, 2, 3}, {ab = 10})");
  // The callable returns a double, and reading it as int works because 26 has no fraction.
  EXPECT_EQ(26, s.get<int>("r"));
}

TEST_F(Cpp, ValuesRoundTripThroughGlobals) {
  s.set("i", 42);
  s.set("n", 0.5);
  s.set("b", true);
  // The length has to be given: built from the literal alone, the string would end at the embedded
  // zero, after 4 characters. With it there are 4 + 1 + 9 = 14, the number the script checks again
  // through #str.
  s.set("str", std::string("text\0with zero", 14));
  s.set("lit", "literal");
  s.set("nothing", nullptr);
  s.set("some", std::optional<int>(3));
  s.set("none", std::optional<int>());
  s.set("seq", std::vector<std::string>{"a", "b"});
  s.set("dict", std::map<std::string, std::vector<int>>{{"x", {1, 2}}});
  EXPECT_EQ(42, s.get<int>("i"));
  EXPECT_EQ(0.5, s.get<double>("n"));
  EXPECT_TRUE(s.get<bool>("b"));
  EXPECT_EQ(std::string("text\0with zero", 14), s.get<std::string>("str"));
  // A string_view owns no characters. It is compared within the same expression, while the global
  // 'lit' still holds the string.
  EXPECT_EQ("literal", s.get<std::string_view>("lit"));
  EXPECT_EQ(nullptr, s.get<std::nullptr_t>("nothing"));
  EXPECT_EQ(3, s.get<std::optional<int>>("some"));
  EXPECT_EQ(std::nullopt, s.get<std::optional<int>>("none"));
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside braces and template argument lists.
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), s.get<std::vector<std::string>>("seq"));
  EXPECT_EQ((std::map<std::string, std::vector<int>>{{"x", {1, 2}}}),
            (s.get<std::map<std::string, std::vector<int>>>("dict")));
  // Looks at the converted values from the Kor side, where sequences start at 1: element 1 of the
  // C++ vector is seq[2], and the vector nested in the map is a table of its own.
  s.run("check = #seq == 2 and seq[2] == 'b' and dict.x[2] == 2 and #str == 14");
  EXPECT_TRUE(s.get<bool>("check"));
  // The same conversions on the stack, for hosts that also use the C API.
  kor::push(s, std::vector<int>{4, 5});
  // kor::push leaves one value on the stack and kor::get reads it in place. Neither the successful
  // read nor the one that throws removes it, so a single kor_pop afterwards brings the top back to
  // 0.
  EXPECT_EQ(2u, kor_rawlen(s, -1));
  EXPECT_EQ((std::vector<int>{4, 5}), kor::get<std::vector<int>>(s, -1));
  EXPECT_THROW(kor::get<std::string>(s, -1), kor::Error);
  kor_pop(s, 1);
  EXPECT_EQ(0, kor_gettop(s)) << "nothing left on the stack";
}

TEST_F(Cpp, HostSideConversionFailuresThrow) {
  s.run("str = 'x'; seq = {1, 'two'}");
  const struct {
    const char *rule;
    // A std::function gives the cases one type although each asks for a different C++ type. The
    // lambdas reach s through the captured this pointer and are called within this test.
    std::function<void()> get;
    const char *expected;
  } cases[] = {
      {"a string for a number", [&] { s.get<int>("str"); },
       "global 'str': number expected, got string"},
      {"a missing global", [&] { s.get<std::string>("missing"); },
       "global 'missing': string expected, got nil"},
      {"a sequence with a bad element", [&] { s.get<std::vector<int>>("seq"); },
       "global 'seq': number expected at index 2, got string"},
      {"a result of the wrong type", [&] { s.call<int>("type", 1); },
       "result: number expected, got string"},
  };
  // A failed conversion on the host side has no argument number to cite, so the message begins
  // with where the value came from: "global 'str': " for a variable, "result: " for what a call
  // returned.
  for (const auto &c : cases) {
    try {
      c.get();
      // ADD_FAILURE records the missing error without leaving the loop, so the remaining cases
      // still run.
      ADD_FAILURE() << c.rule << ": no error";
    } catch (const kor::Error &e) {
      EXPECT_EQ(c.expected, e.message()) << c.rule;
      EXPECT_EQ(KOR_ERRRUN, e.status()) << c.rule;
    }
    // The value that failed to convert has to be removed before the exception leaves, otherwise
    // each failure would leave a slot behind on the stack.
    EXPECT_EQ(0, kor_gettop(s)) << c.rule;
  }
}

TEST_F(Cpp, CapturedStateIsDestroyedExactlyOnce) {
  {
    // A state of its own, in a block, so that closing it can be observed before the test ends. c
    // is declared after t and is therefore destroyed first.
    kor::State t;
    Counted c(5);
    t.set("f", [c](int x) { return c.value + x; });
    EXPECT_EQ(2, Counted::live) << "the local and the one copy the callable holds";
    // A call that fails its argument check has to leave the capture alone; the successful call
    // f(3) = 5 + 3 = 8 that follows still finds the value 5.
    t.run("ok, err = pcall(f, nil)");
    EXPECT_EQ("bad argument #1 to 'f' (number expected, got nil)", t.get<std::string>("err"));
    EXPECT_EQ(8, t.call<int>("f", 3));
    t.run("f = nil; collectgarbage()");
    EXPECT_EQ(1, Counted::live) << "the collected callable destroyed its capture";
    t.set("g", [c] { return c.value; });
    // Drops the destructions counted so far: those of the temporaries made while the lambdas were
    // passed in and that of f's capture. What is left to count is the local c and the copy held by
    // g, hence 2 after the block.
    Counted::destroyed = 0;
  }
  EXPECT_EQ(0, Counted::live) << "closing the universe destroyed the last capture";
  EXPECT_EQ(2, Counted::destroyed) << "the capture and the local, once each";
}

TEST_F(Cpp, ArgumentObjectsAreDestroyedWhenTheCallFails) {
  // The name passed to constructor is the global function that scripts call to make an object, and
  // the name of the class is what a message cites as the expected type.
  kor::Class<Counted>(s, "Counted").constructor<int>("Counted");
  // By value: a copy of the userdata's object lives during the call.
  s.set("take", [](Counted c, std::string text, int fail) {
    // The throw unwinds c and text like any C++ exception, so live is back at 1, the object in the
    // userdata, by the time pcall returns. The 4 at the end of the expected message is c.value.
    if (fail == 1) throw std::runtime_error("failed with " + text + std::to_string(c.value));
    return c.value;
  });
  s.run("c = Counted(4)");
  // An assertion, because each later count is relative to this one instance owned by the global c.
  ASSERT_EQ(1, Counted::live);
  EXPECT_EQ("failed with a long string past any small buffer4",
            pcall_error("take(c, 'a long string past any small buffer', 1)"));
  EXPECT_EQ(1, Counted::live) << "the argument's copy was destroyed before the error";
  EXPECT_EQ("run:1: bad argument #3 to 'take' (number expected, got nil)",
            pcall_error("take(c, 'text', nil)"));
  EXPECT_EQ(1, Counted::live) << "a failed check makes no copy at all";
  EXPECT_EQ("run:1: bad argument #1 to 'take' (Counted expected, got number)",
            pcall_error("take(1, 'text', 0)"));
}

TEST_F(Cpp, ExceptionsBecomeKorErrors) {
  // Not derived from std::exception, so there is no what() to take a message from and the fixed
  // text "unknown C++ exception" is expected.
  struct NotStd {};
  s.set("throws", []() -> int { throw std::runtime_error("thrown in C++"); });
  s.set("throwsother", [] { throw NotStd{}; });
  // Runs the state again from inside one of its own callbacks. The kor::Error that run throws
  // crosses the lambda as an ordinary C++ exception and becomes a Kor error once more at the outer
  // boundary. Level 0 keeps error from adding a position.
  s.set("nested", [this] { s.run("error('inner failure', 0)"); });
  EXPECT_EQ("thrown in C++", pcall_error("throws()"));
  EXPECT_EQ("unknown C++ exception", pcall_error("throwsother()"));
  EXPECT_EQ("inner failure", pcall_error("nested()"))
      << "a Kor error thrown back through C++ keeps its message, not a second traceback";
  try {
    // throws() is a plain statement in outer, not "return throws()": a tail call would replace
    // outer's frame and its name would be gone from the traceback. The leading "=" makes positions
    // read "chunk:1:" with no decoration.
    s.run("local function outer() throws() end\nouter()\n", "=chunk");
    ADD_FAILURE() << "no error";
  } catch (const kor::Error &e) {
    EXPECT_EQ("thrown in C++", e.message());
    EXPECT_NE(std::string::npos, e.traceback().find("chunk:1: in function 'outer'"))
        << e.traceback();
  }
  // The universe is intact after the exception: a later traceback shows only
  // the frames of its own error.
  try {
    s.run("error('later')", "=later");
    ADD_FAILURE() << "no error";
  } catch (const kor::Error &e) {
    EXPECT_EQ("later:1: later", e.message());
    // Frames left behind by the exception above would show up here as 'outer'.
    EXPECT_EQ(std::string::npos, e.traceback().find("outer")) << e.traceback();
  }
  EXPECT_EQ(0, kor_gettop(s));
}

TEST_F(Cpp, KorErrorsBecomeKorError) {
  const struct {
    const char *rule, *code;
    int status;
    const char *message;
    // Whether a traceback is expected. A syntax error has none, as no function was running, and an
    // error object that is no string comes without one too.
    bool traceback;
  } cases[] = {
      {"a syntax error", "x = = 1", KOR_ERRSYNTAX, "t:1: unexpected symbol near '='", false},
      {"a runtime error", "local function inner() local x = nil; return x.y end\ninner()",
       KOR_ERRRUN, "t:1: attempt to index local 'x' (a nil value)", true},
      {"an error object that is no string", "error({})", KOR_ERRRUN,
       "(error object is a table value)", false},
  };
  for (const auto &c : cases) {
    try {
      s.run(c.code, "=t");
      ADD_FAILURE() << c.rule << ": no error";
    } catch (const kor::Error &e) {
      EXPECT_EQ(c.status, e.status()) << c.rule;
      EXPECT_EQ(c.message, e.message()) << c.rule;
      EXPECT_EQ(c.traceback, e.traceback().starts_with("stack traceback:\n")) << c.rule;
      if (c.traceback) {
        EXPECT_NE(std::string::npos, e.traceback().find("in function 'inner'")) << e.traceback();
        // what() joins the two parts with a newline, while message() and traceback() give them
        // separately. The comparison is made just for the case that has a traceback.
        EXPECT_EQ(e.message() + "\n" + e.traceback(), e.what()) << c.rule;
      }
    }
    EXPECT_EQ(0, kor_gettop(s)) << c.rule;
  }
  try {
    s.runfile("/nonexistent/file.kor");
    ADD_FAILURE() << "no error";
  } catch (const kor::Error &e) {
    EXPECT_EQ(KOR_ERRFILE, e.status());
  }
}

TEST_F(Cpp, CallingKor) {
  // For pair(1, 2) the sum is 3 and the concatenation of the two numbers is the string "12", so
  // the two results differ in type as well as in value.
  s.run("function pair(a, b) return a + b, a .. b end\n"
        "function none() end\n"
        "function fails() error('no', 0) end");
  // A tuple takes the results in order, one for each element.
  EXPECT_EQ(std::make_tuple(3, std::string("12")),
            (s.call<std::tuple<int, std::string>>("pair", 1, 2)));
  s.call("none");
  EXPECT_EQ(std::nullopt, s.call<std::optional<int>>("none")) << "a missing result reads as nil";
  try {
    s.call("fails");
    ADD_FAILURE() << "no error";
  } catch (const kor::Error &e) {
    EXPECT_EQ("no", e.message());
  }
  auto pair = s.get<kor::Function>("pair");
  EXPECT_EQ(7, pair.call<int>(3, 4));
  EXPECT_EQ("7", pair(3, 4).as<std::string>()) << "operator() keeps the first result";
  // The declared type picks the conversion. With auto the variable would hold the intermediate
  // result object and not an int or a string.
  int seven = pair(3, 4);
  std::string text = pair(3, 4);
  EXPECT_EQ(7, seven) << "and converts on initialization";
  EXPECT_EQ("7", text);
  try {
    s.call("missing");
    ADD_FAILURE() << "no error";
  } catch (const kor::Error &e) {
    // The call is made from C++ and not by an instruction of a Kor function, so the message
    // carries neither a position nor the variable's name.
    EXPECT_EQ("attempt to call a nil value", e.message());
  }
  // The handle pair is still in scope here, so the zero also shows that a kor::Function takes up
  // no stack slot.
  EXPECT_EQ(0, kor_gettop(s));
}

TEST_F(Cpp, TablesAndReferences) {
  kor::Table t = s.newtable();
  t["a"] = 1;
  t[2] = "two";
  t.set("f", [](int x) { return x * 2; });
  s.set("t", t);
  // Addition binds tighter than concatenation: 1 + 5 * 2 gives 11, and joining it to t[2] makes
  // "11two".
  s.run("r = t.a + t.f(5) .. t[2]");
  EXPECT_EQ("11two", s.get<std::string>("r"));
  // The operator is spelled out because the short form of a call has no place for an explicit
  // result type.
  EXPECT_EQ(10, t["f"].operator()<int>(5));
  EXPECT_EQ(1, t.get<int>(std::string("a")));
  s.run("mt = setmetatable({}, {__index = function(_, k) return k .. '!' end})");
  EXPECT_EQ("x!", s.get<kor::Table>("mt")["x"].get<std::string>()) << "indexing honours __index";
  // A reference keeps its value alive across collections; copies share it.
  kor::Ref kept;
  {
    kor::Class<Counted>(s, "Counted").constructor<int>("Counted");
    s.run("tmp = Counted(1)");
    kept = s.get<kor::Ref>("tmp");
    // With the global cleared, kept is what holds the object, so the collection below tests the
    // reference and not the variable.
    s.run("tmp = nil");
  }
  s.collect();
  EXPECT_EQ(1, Counted::live);
  kor::Ref copy = kept;
  // Assigning an empty Ref gives up this hold on the object. copy has its own, so the object is to
  // go just when that one is cleared as well.
  kept = kor::Ref();
  s.collect();
  EXPECT_EQ(1, Counted::live) << "the copy still holds it";
  EXPECT_EQ(1, copy.as<Counted &>().value);
  copy = kor::Ref();
  s.collect();
  EXPECT_EQ(0, Counted::live) << "released with the last reference";
}

TEST_F(Cpp, ClassesMethodsAndProperties) {
  // Methods and properties may be member pointers or callables that take the object as their first
  // parameter; both kinds work on the object inside the userdata, not on a copy.
  kor::Class<Counted>(s, "Counted")
      .constructor<int>("Counted")
      .method("get", &Counted::get)
      .method("add", [](Counted &c, int n) { c.value += n; })
      .property("value", &Counted::value)
      .property("twice", [](const Counted &c) { return c.value * 2; })
      .meta("__tostring", [](const Counted &c) { return "Counted " + std::to_string(c.value); });
  // The value goes 3, then 5 through add, then 6 through the property, so twice reads 12 and
  // __tostring gives "Counted 6".
  s.run("c = Counted(3); c:add(2); c.value = c.value + 1\n"
        "r = c:get() .. ' ' .. c.twice .. ' ' .. tostring(c)");
  EXPECT_EQ("6 12 Counted 6", s.get<std::string>("r"));
  // Points into the userdata, so it may be used only while something in Kor, here the global c,
  // keeps that userdata from being collected.
  Counted &c = s.get<Counted &>("c");
  c.value = 9;
  s.run("r = c:get()");
  EXPECT_EQ(9, s.get<int>("r")) << "the reference reaches the object inside the userdata";
  EXPECT_EQ("run:1: cannot set field 'nope' of Counted", pcall_error("c.nope = 1"));
  // The method is taken off the object and called with a plain table as self. In a method call the
  // object is not counted as an argument, so the message speaks of a bad self and not of argument
  // #1.
  EXPECT_EQ("run:1: calling 'get' on bad self (Counted expected, got table)",
            pcall_error("local t = {get = c.get}; t:get()"));
  s.run("other = setmetatable({}, {})");
  EXPECT_THROW(s.get<Counted &>("other"), kor::Error) << "the metatable decides the type";
  auto u = kor::newuserdata<Counted>(s, 40);
  // One instance belongs to the global c and the other was built by newuserdata; a leftover
  // temporary would make it 3.
  EXPECT_EQ(2, Counted::live);
  s.set("u", u);
  s.run("r = u:get() + 2");
  EXPECT_EQ(42, s.get<int>("r"));
  EXPECT_EQ(40, u->value);
}

// The metatable is open to scripts: its __gc called by hand destroys the
// object once, leaves other userdata alone, and later use is an error.
TEST_F(Cpp, FinalizerCalledByAScript) {
  kor::Class<Counted>(s, "Counted").constructor<int>("Counted").method("get", &Counted::get);
  // The finalizer is given a foreign userdata, a plain table, and then c twice. Writing to
  // io.stdout afterwards would raise an error if the first call had closed the file.
  s.run("c = Counted(1); gc = getmetatable(c).__gc\n"
        "gc(io.stdout); gc({}); gc(c); gc(c)\n"
        "io.stdout:write('')");
  EXPECT_EQ(0, Counted::live);
  EXPECT_EQ(1, Counted::destroyed);
  EXPECT_EQ("run:1: calling 'get' on bad self (object already destroyed)", pcall_error("c:get()"));
  // With a table in place of the class name there is no string to cite, so the next message falls
  // back to the word "userdata". The method is reached through __methods and called without a
  // colon, hence "argument #1" and not "self".
  s.run("getmetatable(c).__name = {}");
  EXPECT_EQ("run:1: bad argument #1 to 'get' (userdata expected, got table)",
            pcall_error("getmetatable(c).__methods.get({})"));
  s.run("c = nil");
  s.collect();
  // The collection finalizes the same userdata again, so the object has to be known as gone: a
  // second run of its destructor would make this 2.
  EXPECT_EQ(1, Counted::destroyed);
}

TEST_F(Cpp, UserdataDestructorsRunAtCollectionAndClose) {
  {
    kor::State t;
    kor::Class<Counted>(t, "Counted").constructor<int>("Counted");
    t.run("for i = 1, 100 do Counted(i) end");
    t.collect();
    t.collect();
    EXPECT_EQ(0, Counted::live) << "collected objects were destroyed";
    EXPECT_EQ(100, Counted::destroyed) << "each once";
    t.run("keep = {} for i = 1, 10 do keep[i] = Counted(i) end");
    // The temporary dies at the end of this statement and the instance in the userdata stays, so
    // live rises by one and destroyed by one. An extra copy on the way would push the final count
    // above 112.
    t.set("byvalue", Counted(7));
    EXPECT_EQ(11, Counted::live);
  }
  EXPECT_EQ(0, Counted::live) << "closing destroyed the rest";
  EXPECT_EQ(112, Counted::destroyed) << "111 objects in userdata and the temporary pushed by value";
}

TEST_F(Cpp, CallablesOfEveryKind) {
  // add sums and the call operator multiplies, so the results show which one ran: bound(4) is 10 +
  // 4 = 14 and obj(3) is 10 * 3 = 30.
  struct Adder {
    int base;
    int add(int x) { return base + x; }
    int operator()(int x) const { return base * x; }
  };
  Adder adder{10};
  std::function<int(int)> fn = [](int x) { return -x; };
  int (*ptr)(int) = [](int x) { return x + 1; };
  s.set("ptr", ptr);
  s.set("fn", fn);
  s.set("obj", adder);
  // Bound through the address of a local, so 'bound' may be called only while this test's body
  // runs, although s lives longer.
  s.set("bound", kor::method(&adder, &Adder::add));
  // The nil at the end is still a result: select('#', many()) counts 3, while d, for which there
  // is no fourth result, is nil as well.
  s.set("many", [] { return std::make_tuple(1, std::string("b"), nullptr); });
  s.set("divmod", [](int a, int b) { return std::make_tuple(a / b, a % b, b != 0); });
  s.run("q, r, ok = divmod(17, 5)");
  EXPECT_EQ((std::tuple<int, int, bool>{3, 2, true}),
            (std::tuple{s.get<int>("q"), s.get<int>("r"), s.get<bool>("ok")}));
  // A reference result is copied into Kor, never moved from.
  struct Named {
    std::string name;
  };
  kor::Class<Named>(s, "Named").property("name", &Named::name);
  static Named kept{"a name kept by the host"};
  // The return type has to be written out; deduced, it would be Named by value and no reference
  // would reach the conversion. kept is static, so the lambda can name it without a capture.
  s.set("ref", []() -> Named & { return kept; });
  // Called twice on purpose: had the first conversion moved from kept, b would hold an empty name.
  s.run("a, b = ref(), ref()");
  EXPECT_EQ("a name kept by the host", kept.name);
  EXPECT_EQ("a name kept by the host", s.get<Named &>("b").name);
  // A Kor function read as a std::function, called from C++.
  s.set("apply", [](std::function<int(int)> f, int x) { return f(x) + f(x); });
  s.run("applied = apply(function(x) return x * 5 end, 2)");
  EXPECT_EQ(20, s.get<int>("applied"));
  EXPECT_EQ("run:1: bad argument #1 to 'apply' (function expected, got number)",
            pcall_error("apply(1, 2)"));
  // The error leaves f(x) as a C++ exception inside the lambda and turns back into a Kor error on
  // return. "run:1:" appears once, so no second position is added on the way.
  EXPECT_EQ("run:1: oops", pcall_error("apply(function() error('oops') end, 1)"))
      << "an error in the Kor function passes back through C++";
  auto negate = s.get<std::function<int(int)>>("fn");
  EXPECT_EQ(-8, negate(8)) << "a registered std::function reads back as a callable";
  // The pieces are ptr(1) = 2, fn(2) = -2, obj(3) = 30 and bound(4) = 14, which join to "2-23014".
  s.run("r = ptr(1) .. fn(2) .. obj(3) .. bound(4)\n"
        "local a, b, c, d = many(); m = a .. b .. tostring(c) .. select('#', many())");
  EXPECT_EQ("2-23014", s.get<std::string>("r"));
  EXPECT_EQ("1bnil3", s.get<std::string>("m"));
}

TEST_F(Cpp, Coroutines) {
  s.run("function gen(n) for i = 1, n do coroutine.yield(i) end return 'done' end\n"
        "function bad() coroutine.yield(1); error('in coroutine') end");
  kor::Thread t(s, s.get<kor::Function>("gen"));
  EXPECT_EQ(kor::Thread::Status::suspended, t.status());
  // The first resume passes its arguments to the function itself, so n becomes 2. The later ones
  // continue after the yield, and the third finds the loop finished and receives the returned
  // 'done'.
  EXPECT_EQ(1, t.resume<int>(2));
  EXPECT_EQ(kor::Thread::Status::suspended, t.status());
  EXPECT_EQ(2, t.resume<int>());
  EXPECT_EQ("done", t.resume<std::string>());
  EXPECT_EQ(kor::Thread::Status::dead, t.status());
  try {
    t.resume();
    ADD_FAILURE() << "no error";
  } catch (const kor::Error &e) {
    EXPECT_EQ("cannot resume dead coroutine", e.message());
  }
  kor::Thread b(s, s.get<kor::Function>("bad"));
  b.resume();
  try {
    b.resume();
    ADD_FAILURE() << "no error";
  } catch (const kor::Error &e) {
    EXPECT_NE(std::string::npos, e.message().find("in coroutine")) << e.message();
    // The position is in the second line of the chunk, where bad is defined, so the traceback was
    // taken from the coroutine's own frames and not from those of its resumer.
    EXPECT_NE(std::string::npos, e.traceback().find("run:2:")) << e.traceback();
  }
  EXPECT_EQ(kor::Thread::Status::dead, b.status());
  // A coroutine made by a script, resumed from C++.
  s.run("made = coroutine.create(function(x) return x * 3 end)");
  auto made = s.get<kor::Thread>("made");
  EXPECT_EQ(21, made.resume<int>(7));
  EXPECT_EQ(kor::Thread::Status::dead, made.status());
  // A callback that throws inside a coroutine fails that coroutine only.
  s.set("throws", []() -> int { throw std::runtime_error("from C++"); });
  // throws() fails while the argument of yield is being computed, so the coroutine ends without
  // having yielded; the resume reports it and the main code goes on.
  s.run("co = coroutine.create(function() coroutine.yield(throws()) end)\n"
        "ok, err = coroutine.resume(co)");
  EXPECT_EQ("from C++", s.get<std::string>("err"));
  EXPECT_EQ(0, kor_gettop(s));
}

TEST_F(Cpp, StateOwnershipMoves) {
  static_assert(!std::is_copy_constructible_v<kor::State>);
  kor::State a;
  a.set("x", 1);
  kor::State b = std::move(a);
  // The moved-from state gives up its pointer, so just b closes the universe.
  EXPECT_EQ(nullptr, a.get());
  EXPECT_EQ(1, b.get<int>("x"));
  {
    kor::State borrowed = kor::State::from(b.get());
    borrowed.set("y", 2);
  }
  EXPECT_EQ(2, b.get<int>("y")) << "a borrowed state is not closed";
}

// An allocator that fails the n-th request for more memory and the retry
// after the emergency collection, then recovers; it counts the blocks it has
// handed out.
struct FailOnce : kortest::BlockLedger {
  long n;
  // Requests are numbered from 0 in the order they arrive. With n = 3, numbers 0 to 2 succeed, 3
  // and 4 are refused, and from 5 on they succeed again.
  long requests = 0;
  explicit FailOnce(long fail_from) : n(fail_from) {}
  static void *alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    auto *a = static_cast<FailOnce *>(ud);
    // Freeing is neither counted nor refused.
    if (nsize == 0) return a->resize(ptr, 0);
    if (ptr == nullptr) osize = 0; // osize is a type tag for new blocks
    // Just growth counts as a request. A block that shrinks or keeps its size is passed through,
    // so it does not shift the numbering.
    if (nsize > osize) {
      long r = a->requests++;
      if (r == a->n || r == a->n + 1) return nullptr;
    }
    return a->resize(ptr, nsize);
  }
};

// Each allocation of a run fails in turn: the failure reaches the host as
// kor::Error, captures and arguments are still destroyed exactly once, and
// every block is given back at close. (The failure is transient: with the
// allocator failing for good, the close itself cannot call the finalizers.)
TEST(CppAlloc, EveryAllocationFailureIsAnError) {
  // The strings are longer than a std::string keeps inline, so a destructor
  // skipped by an error shows as a leak.
  const char *code =
      "local t = {} for i = 1, 20 do t[i] = f(i, ' item past the inline buffer') end\n"
      "ok, err = pcall(f, nil, 'x')\n"
      "s = table.concat(g({'a', 'b'}), ',')";
  bool completed = false;
  // Each round moves the failure one request further and starts with a new state. The upper bound
  // ends the loop if no round gets through untouched, which the last check then reports.
  for (long n = 0; !completed && n < 20000; n++) {
    Counted::reset();
    // Declared outside the try block, so the ledger outlives the state that allocates from it and
    // can be read after the close.
    FailOnce a{n};
    try {
      kor::State st(&FailOnce::alloc, &a);
      Counted c(1);
      st.set("f", [c](int i, std::string s) { return std::to_string(i + c.value) + s; });
      st.set("g", [](std::vector<std::string> v) {
        v.push_back("c, also longer than the inline buffer");
        return v;
      });
      st.run(code);
      EXPECT_EQ("a,b,c, also longer than the inline buffer", st.get<std::string>("s"));
      // Reaching this line does not prove a round free of failures, since the pcall in the script
      // can absorb one. The count decides: at most n + 1 requests means that the run ended before
      // a retry could be refused, so later rounds would fail nothing new.
      completed = a.requests <= n + 1;
    } catch (const kor::Error &e) {
      // A failure inside a protected part may surface under another status, with the memory
      // message as its text, so either sign is accepted.
      EXPECT_TRUE(e.status() == KOR_ERRMEM ||
                  e.message().find("not enough memory") != std::string::npos)
          << "failing request " << n << ": " << e.what();
    }
    // Checked after the try block, when c and the state are gone whether the round succeeded or
    // threw, even if the constructor of the state was what failed.
    EXPECT_EQ(0, Counted::live) << "failing request " << n;
    EXPECT_EQ(0, a.blocks) << "failing request " << n;
  }
  EXPECT_TRUE(completed);
}

} // namespace
