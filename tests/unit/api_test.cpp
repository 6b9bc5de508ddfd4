// The C API and the auxiliary library as a host sees them: stack discipline,
// conversions, closures, tables, metatables, calls with continuations,
// loading, references, buffers, argument errors and tracebacks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "kor.h"
#include "korauxlib.h"

#include "core/object.h"
#include "core/tm.h"

namespace {

// Checks a library call by call: the fixture opens a new state, the test builds values on its
// stack, makes the call and compares the result. The helpers carry the traffic: dump shows the
// whole window as one string, str reads one slot, run compiles and calls Kor text, and protect
// turns an error raised in a C function into a status with the message on top. Many tests loop
// over a table of cases and clear the stack first, so that small absolute indices are known. Calls
// expected to raise an error run under a protected call, because an unprotected error aborts the
// process, as the death tests near the end confirm. The coroutine and traceback tests pass data
// out of C functions through namespace variables, which they reset before the step they observe.
class CApi : public ::testing::Test {
protected:
  // Created by SetUp and closed by TearDown. The lambdas in the tests have a parameter of the same
  // name, which hides this one and sees the window of its own call, with index 1 as the first
  // argument.
  kor_State *L = nullptr;
  void SetUp() override {
    L = korL_newstate();
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override { kor_close(L); }
};

// Copies by length, so zero bytes inside the text survive. Reading a number this way turns its
// slot into a string, so check the type of a slot before calling this on it. A value without text
// gives a placeholder, which lets failure messages call it on whatever is on top.
std::string str(kor_State *L, int idx) {
  size_t len = 0;
  const char *s = kor_tolstring(L, idx, &len);
  return s ? std::string(s, len) : std::string("<no text>");
}

// The window as text, values separated by blanks (numbers, nil, strings).
std::string dump(kor_State *L) {
  std::string out;
  for (int i = 1; i <= kor_gettop(L); i++) {
    if (i > 1) out += ' ';
    switch (kor_type(L, i)) {
    case KOR_TNIL:
      out += "nil";
      break;
    case KOR_TNUMBER: {
      char buf[32];
      // Reads the number without converting the slot, so a later kor_type still reports a number.
      // The %g format drops trailing zeros: 42 prints as 42, and 1.5 as 1.5.
      std::snprintf(buf, sizeof buf, "%g", kor_tonumber(L, i));
      out += buf;
      break;
    }
    case KOR_TSTRING:
      // The quotes keep the string "5" apart from the number 5. The text is taken up to its first
      // zero byte; str is the helper for strings that contain one.
      out += '"' + std::string(kor_tostring(L, i)) + '"';
      break;
    default:
      // Other kinds show their type name alone, so true and false both read as boolean, and two
      // different tables look alike. Tests that care about identity use kor_rawequal.
      out += kor_typename(L, kor_type(L, i));
    }
  }
  return out;
}

// Loads code under the chunk name "=t" and runs it with the given number of
// arguments already pushed; returns the status, leaving results or the error.
int run(kor_State *L, const char *code, int nargs = 0, int nres = KOR_MULTRET) {
  int st = korL_loadbuffer(L, code, std::strlen(code), "=t");
  if (st != KOR_OK) {
    // The error message lies above the arguments. Moving it below them lets the pop remove just
    // the arguments: with two, "a b msg" becomes "msg a b" and then "msg".
    kor_insert(L, -(nargs + 1));
    kor_pop(L, nargs);
    return st;
  }
  // A call expects the function below its arguments, but loading pushed it above them. With two
  // arguments "a b f" becomes "f a b"; with none the index is -1 and nothing moves.
  kor_insert(L, -(nargs + 1));
  return kor_pcall(L, nargs, nres, 0);
}

// Leaves the stack as it was, since kor_setglobal pops the function. The global name matters
// beyond the call itself: argument errors and tracebacks look functions up among the globals to
// name them.
void reg(kor_State *L, const char *name, kor_CFunction f) {
  kor_pushcfunction(L, f);
  kor_setglobal(L, name);
}

// Runs a C function under protection with no arguments.
int protect(kor_State *L, kor_CFunction f) {
  // Returns the status and leaves either all results or the single error object, so after a
  // failure str(L, -1) is the message.
  kor_pushcfunction(L, f);
  return kor_pcall(L, 0, KOR_MULTRET, 0);
}

// ---- stack discipline -----------------------------------------------------------

TEST_F(CApi, WindowOfACFunctionWithTwoArguments) {
  kor_pushcfunction(
      L, +[](kor_State *L) -> int {
        // The window holds the arguments alone, 7 at index 1 and "x" at index 2; the function
        // itself has no index in it.
        EXPECT_EQ(kor_gettop(L), 2);
        EXPECT_EQ(kor_type(L, 3), KOR_TNONE) << "above the top: no value";
        EXPECT_EQ(kor_type(L, 2), KOR_TSTRING);
        EXPECT_EQ(kor_type(L, 1), KOR_TNUMBER);
        EXPECT_STREQ(kor_typename(L, kor_type(L, 3)), "no value");
        // A negative index is resolved against the current top, so -1 becomes 2 here. The two
        // pseudo-indices checked next do not depend on the top and come back unchanged.
        EXPECT_EQ(kor_absindex(L, -1), kor_gettop(L));
        EXPECT_EQ(kor_absindex(L, KOR_REGISTRYINDEX), KOR_REGISTRYINDEX);
        EXPECT_EQ(kor_absindex(L, kor_upvalueindex(2)), kor_upvalueindex(2));
        EXPECT_TRUE(kor_istable(L, KOR_REGISTRYINDEX));
        kor_settop(L, 0);
        EXPECT_EQ(kor_gettop(L), 0);
        // Raising the top from 0 to 5 must write nil into the new slots, or the old arguments
        // would show up again at 1 and 2.
        kor_settop(L, 5);
        EXPECT_EQ(kor_gettop(L), 5);
        for (int i = 1; i <= 5; i++)
          EXPECT_EQ(kor_type(L, i), KOR_TNIL);
        // The function returns one result, so the five nils below this number are dropped and the
        // host sees 42 alone.
        kor_pushnumber(L, 42);
        return 1;
      });
  kor_pushnumber(L, 7);
  kor_pushstring(L, "x");
  ASSERT_EQ(kor_pcall(L, 2, 1, 0), KOR_OK);
  EXPECT_EQ(dump(L), "42");
}

// One stack operation applied to the numbers 1 2 3 4 5, bottom to top.
struct StackOpCase {
  const char *rule;
  // A plain function pointer, so the lambda in a case can capture nothing and reaches the stack
  // through its parameter.
  void (*op)(kor_State *L);
  // The whole window afterwards, in the format of dump.
  const char *expected;
};

// Slot i starts out holding the number i, which makes each outcome easy to trace. For replace at
// -2, the top value 5 goes into slot 4 and is popped, giving 1 2 3 5. For copy from -1 to -5,
// index -5 is slot 1, so 5 overwrites the 1 and the top stays.
const StackOpCase kStackOps[] = {
    {"remove shifts down from the bottom", [](kor_State *L) { kor_remove(L, 1); }, "2 3 4 5"},
    {"remove of the top pops it", [](kor_State *L) { kor_remove(L, -1); }, "1 2 3 4"},
    {"remove in the middle", [](kor_State *L) { kor_remove(L, 3); }, "1 2 4 5"},
    {"insert moves the top to the bottom", [](kor_State *L) { kor_insert(L, 1); }, "5 1 2 3 4"},
    {"insert below the top swaps", [](kor_State *L) { kor_insert(L, -2); }, "1 2 3 5 4"},
    {"insert at the top changes nothing", [](kor_State *L) { kor_insert(L, -1); }, "1 2 3 4 5"},
    {"replace pops into the slot", [](kor_State *L) { kor_replace(L, 1); }, "5 2 3 4"},
    {"replace below the top", [](kor_State *L) { kor_replace(L, -2); }, "1 2 3 5"},
    {"copy leaves the source", [](kor_State *L) { kor_copy(L, 1, 3); }, "1 2 1 4 5"},
    {"copy with negative indices", [](kor_State *L) { kor_copy(L, -1, -5); }, "5 2 3 4 5"},
    {"settop(-2) pops one", [](kor_State *L) { kor_settop(L, -2); }, "1 2 3 4"},
    {"settop(-1) changes nothing", [](kor_State *L) { kor_settop(L, -1); }, "1 2 3 4 5"},
    {"settop above fills with nil", [](kor_State *L) { kor_settop(L, 7); }, "1 2 3 4 5 nil nil"},
    {"pop(2)", [](kor_State *L) { kor_pop(L, 2); }, "1 2 3"},
    {"pushvalue positive", [](kor_State *L) { kor_pushvalue(L, 2); }, "1 2 3 4 5 2"},
    {"pushvalue negative", [](kor_State *L) { kor_pushvalue(L, -5); }, "1 2 3 4 5 1"},
};

TEST_F(CApi, StackManipulation) {
  for (const auto &c : kStackOps) {
    // Drops what the previous case left, so that the pushes below fill slots 1 to 5 again.
    kor_settop(L, 0);
    for (int i = 1; i <= 5; i++)
      kor_pushnumber(L, i);
    c.op(L);
    EXPECT_EQ(dump(L), c.expected) << c.rule;
  }
}

TEST_F(CApi, CheckstackRefusesTwoMillionAndGrantsWhatFits) {
  // One value is in place before the requests, so the refusals can be seen to leave it alone.
  kor_pushnumber(L, 1);
  EXPECT_EQ(kor_checkstack(L, 2000000), 0);
  EXPECT_EQ(kor_gettop(L), 1) << "a refusal leaves the stack unchanged";
  EXPECT_EQ(dump(L), "1");
  EXPECT_EQ(kor_checkstack(L, KOR_MAXSTACK), 0) << "the limit counts the slots in use";
  // An assertion that stops the test, because the loop below pushes 5000 values relying on the
  // room granted here.
  ASSERT_EQ(kor_checkstack(L, 5000), 1);
  for (int i = 0; i < 5000; i++)
    kor_pushnumber(L, i);
  EXPECT_EQ(kor_gettop(L), 5001);
  // The loop counts from 0, so its last value is 4999, and the number pushed at the start is still
  // in slot 1.
  EXPECT_EQ(kor_tonumber(L, -1), 4999);
  EXPECT_EQ(kor_tonumber(L, 1), 1);
  kor_settop(L, 0);
  EXPECT_EQ(kor_checkstack(L, 10), 1);
}

TEST_F(CApi, XmoveKeepsOrderAcrossThreads) {
  // The new thread is also a value on the stack of L, in slot 1, which keeps it reachable while
  // the test uses it.
  kor_State *L1 = kor_newthread(L);
  kor_pushnumber(L, 1);
  kor_pushnumber(L, 2);
  kor_pushnumber(L, 3);
  // L holds the thread, 1, 2 and 3. The two top values leave it and arrive in the same order, 2
  // below 3, not reversed as popping them one at a time would do.
  kor_xmove(L, L1, 2);
  EXPECT_EQ(dump(L1), "2 3");
  EXPECT_EQ(kor_gettop(L), 2) << "the thread and the value 1 stay";
  kor_xmove(L1, L1, 1);
  EXPECT_EQ(dump(L1), "2 3") << "moving to the same thread does nothing";
}

// ---- conversions --------------------------------------------------------------

enum Kind { NUM, STR, BOOL };

// One input and what the three number conversions must give for it.
struct ConvCase {
  const char *rule;
  // Selects the input: NUM pushes n, STR pushes s, and BOOL pushes true whatever n and s hold.
  Kind kind;
  double n;
  const char *s;
  // The success flag expected from all three conversions, and also the answer of kor_isnumber.
  int isnum;
  // The fraction is cut off toward zero, and values out of range stop at kMax or kMin.
  kor_Integer integer;
  // Rounded to the nearest integer, ties to even, then reduced modulo 2^32, so it can differ from
  // the integer column: 3.9 gives 3 there and 4 here.
  kor_Unsigned uns;
};

// NaN is unequal to itself, so the test has to check it with std::isnan instead of comparing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The saturation limits. kMax is 2^63 - 1, so the double 2^63 is already one too large, while
// -2^63 equals kMin exactly.
constexpr kor_Integer kMax = std::numeric_limits<kor_Integer>::max();
constexpr kor_Integer kMin = std::numeric_limits<kor_Integer>::min();

// The unsigned column can be worked out by hand. -3.9 rounds to -4, and 2^32 - 4 is 4294967292. In
// the 2^60 rows the large part is a multiple of 2^32 and vanishes, leaving 12345 * 512 = 6320640,
// or 2^32 minus that for the negative one. 1e300 is a multiple of 2^32 as well and gives 0. The
// string "  7.5  " is a tie that goes to the even 8.
const ConvCase kConversions[] = {
    {"integral number", NUM, 10, nullptr, 1, 10, 10},
    {"integer truncates toward zero", NUM, 3.9, nullptr, 1, 3, 4},
    {"negative truncates toward zero, unsigned rounds", NUM, -3.9, nullptr, 1, -3, 4294967292u},
    {"unsigned: 3.5 rounds to even 4", NUM, 3.5, nullptr, 1, 3, 4},
    {"unsigned: 2.5 rounds to even 2", NUM, 2.5, nullptr, 1, 2, 2},
    {"unsigned: -1 wraps modulo 2^32", NUM, -1, nullptr, 1, -1, 4294967295u},
    {"unsigned: 2^32 + 5 wraps", NUM, 4294967301.0, nullptr, 1, 4294967301, 5},
    {"unsigned: 2^32 - 0.5 rounds to 2^32, which wraps to 0", NUM, 4294967295.5, nullptr, 1,
     4294967295, 0},
    {"hex string converts", STR, 0, "0x10", 1, 16, 16},
    {"decimal string with blanks converts", STR, 0, "  7.5  ", 1, 7, 8},
    {"string integer converts", STR, 0, "10", 1, 10, 10},
    {"non-numeric string", STR, 0, "abc", 0, 0, 0},
    {"empty string", STR, 0, "", 0, 0, 0},
    {"boolean is no number", BOOL, 1, nullptr, 0, 0, 0},
    {"NaN has defined results", NUM, kNaN, nullptr, 1, 0, 0},
    {"+inf saturates", NUM, kInf, nullptr, 1, kMax, 0},
    {"-inf saturates", NUM, -kInf, nullptr, 1, kMin, 0},
    {"1e300 saturates", NUM, 1e300, nullptr, 1, kMax, 0},
    {"-1e300 saturates", NUM, -1e300, nullptr, 1, kMin, 0},
    {"2^63 is just out of range", NUM, 9223372036854775808.0, nullptr, 1, kMax, 0},
    {"-2^63 is exactly in range", NUM, -9223372036854775808.0, nullptr, 1, kMin, 0},
    {"2^53 + 2 is exact", NUM, 9007199254740994.0, nullptr, 1, 9007199254740994, 2},
    {"2^51 + 0.5: the tie goes to the even 2^51", NUM, 2251799813685248.5, nullptr, 1,
     2251799813685248, 0},
    {"2^51 + 1.5: the tie goes to the even 2^51 + 2", NUM, 2251799813685249.5, nullptr, 1,
     2251799813685249, 2},
    {"-(2^52 + 7) wraps", NUM, -4503599627370503.0, nullptr, 1, -4503599627370503, 4294967289u},
    {"2^60 + 12345 * 2^9 reduces exactly", NUM, 1152921504613167616.0, nullptr, 1,
     1152921504613167616, 6320640},
    {"-(2^60 + 12345 * 2^9) reduces exactly", NUM, -1152921504613167616.0, nullptr, 1,
     -1152921504613167616, 4288646656u},
};

TEST_F(CApi, NumberConversions) {
  for (const auto &c : kConversions) {
    // Keeps the input at index 1, which every conversion below reads.
    kor_settop(L, 0);
    switch (c.kind) {
    case NUM:
      kor_pushnumber(L, c.n);
      break;
    case STR:
      kor_pushstring(L, c.s);
      break;
    case BOOL:
      kor_pushboolean(L, 1);
      break;
    }
    // Neither 0 nor 1, so a conversion that leaves the flag unwritten fails the comparison. It is
    // set again before each of the next two calls for the same reason.
    int isnum = -1;
    kor_Number n = kor_tonumberx(L, 1, &isnum);
    EXPECT_EQ(isnum, c.isnum) << c.rule;
    // Strings are left out because their n is just a filler 0; their value is checked by the
    // integer and unsigned conversions below.
    if (c.isnum && c.kind == NUM) {
      if (std::isnan(c.n)) {
        EXPECT_TRUE(std::isnan(n)) << c.rule;
      } else {
        EXPECT_EQ(n, c.n) << c.rule;
      }
    }
    // A failed conversion must return 0, not some leftover, since a caller may ignore the flag.
    if (!c.isnum) {
      EXPECT_EQ(n, 0) << c.rule;
    }
    isnum = -1;
    EXPECT_EQ(kor_tointegerx(L, 1, &isnum), c.integer) << c.rule;
    EXPECT_EQ(isnum, c.isnum) << c.rule;
    isnum = -1;
    EXPECT_EQ(kor_tounsignedx(L, 1, &isnum), c.uns) << c.rule;
    EXPECT_EQ(isnum, c.isnum) << c.rule;
    EXPECT_EQ(kor_isnumber(L, 1), c.isnum) << c.rule;
    // Reading a number out of a string leaves the slot alone. The other direction does not:
    // kor_tolstring replaces a number by its text.
    if (c.kind == STR) {
      EXPECT_EQ(kor_type(L, 1), KOR_TSTRING) << c.rule << ": stays a string";
    }
  }
}

TEST_F(CApi, ToStringConvertsNumbersInPlace) {
  kor_pushnumber(L, 10);
  size_t len = 0;
  // The conversion happens in the slot itself, which is why the type check after it finds a
  // string.
  EXPECT_STREQ(kor_tolstring(L, 1, &len), "10");
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(kor_type(L, 1), KOR_TSTRING);
  kor_pushnumber(L, 0.1);
  EXPECT_STREQ(kor_tostring(L, -1), "0.1");
  kor_pushboolean(L, 1);
  // A value that cannot be a length, so the check for 0 proves that a failed conversion writes the
  // length too.
  len = 99;
  EXPECT_EQ(kor_tolstring(L, -1, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(kor_type(L, -1), KOR_TBOOLEAN);
  EXPECT_EQ(kor_tolstring(L, 10, &len), nullptr) << "no value at index 10";
  // The length is passed explicitly because the text contains a zero byte, at which a C string
  // would end.
  kor_pushlstring(L, "a\0b", 3);
  // The expected string needs its length as well; built from the bare literal it would be just
  // "a".
  EXPECT_EQ(str(L, -1), std::string("a\0b", 3));
  EXPECT_EQ(kor_rawlen(L, -1), 3u);
  // A null pointer is accepted: it pushes nil and returns null, so the slot is filled either way.
  EXPECT_EQ(kor_pushstring(L, nullptr), nullptr);
  EXPECT_TRUE(kor_isnil(L, -1));
  // %d takes an int and %f a Kor number, which is written as 2.5 without padding zeros; %% stands
  // for a percent sign.
  EXPECT_STREQ(kor_pushfstring(L, "%s=%d %f%%", "x", 5, 2.5), "x=5 2.5%");
  kor_pushunsigned(L, 4294967295u);
  EXPECT_EQ(kor_tonumber(L, -1), 4294967295.0);
  // Integers up to 2^53 in magnitude fit a double exactly, so the comparison needs no tolerance.
  kor_pushinteger(L, -(kor_Integer(1) << 53));
  EXPECT_EQ(kor_tonumber(L, -1), -9007199254740992.0);
}

TEST_F(CApi, TypeQueries) {
  kor_pushnumber(L, 1);                                // 1
  kor_pushstring(L, "2");                              // 2
  // The value is the bare address of the fixture's field; no block is allocated for it, unlike the
  // full userdata in the next line.
  kor_pushlightuserdata(L, &L);                        // 3
  kor_newuserdata(L, 4);                               // 4
  kor_pushcfunction(L, [](kor_State *) { return 0; }); // 5
  kor_pushboolean(L, 0);                               // 6
  EXPECT_TRUE(kor_isstring(L, 1)) << "a number counts as a string";
  EXPECT_TRUE(kor_isnumber(L, 2)) << "a numeric string counts as a number";
  EXPECT_TRUE(kor_isuserdata(L, 3));
  EXPECT_TRUE(kor_isuserdata(L, 4));
  EXPECT_EQ(kor_touserdata(L, 3), static_cast<void *>(&L));
  // For a full userdata both functions give the address of its block, whose size of 4 the next
  // line reads back.
  EXPECT_EQ(kor_topointer(L, 4), kor_touserdata(L, 4));
  EXPECT_EQ(kor_rawlen(L, 4), 4u);
  EXPECT_TRUE(kor_iscfunction(L, 5));
  // Slot 6 holds false. Index 9 lies above the top and counts as false as well, while the number
  // in slot 1 is true.
  EXPECT_FALSE(kor_toboolean(L, 6));
  EXPECT_FALSE(kor_toboolean(L, 9)) << "no value is false";
  EXPECT_TRUE(kor_toboolean(L, 1));
  // Numbers and strings have no pointer identity here, so the result is null and not an address.
  EXPECT_EQ(kor_topointer(L, 1), nullptr);
  EXPECT_EQ(kor_topointer(L, 2), nullptr);
  EXPECT_EQ(kor_pushthread(L), 1) << "the state is the main thread";
  EXPECT_EQ(kor_tothread(L, -1), L);
  // Index 9 is still above the top after the push of the thread. Comparing with it is allowed and
  // gives 0 rather than an error.
  EXPECT_EQ(kor_rawequal(L, 1, 9), 0) << "no value is never raw-equal";
  EXPECT_EQ(kor_compare(L, 1, 9, KOR_OPEQ), 0);
}

// ---- arithmetic, comparison, concatenation ---------------------------------------------

struct ArithCase {
  // Both operands are numbers here; coercion of strings is checked separately in the test.
  const char *rule;
  int op;
  // a is pushed first and is therefore the left operand, which matters for sub, div, mod and pow.
  double a, b, expected;
};

// The modulo case shows the sign rule: -5 - floor(-5 / 3) * 3 = -5 + 6 = 1, where the C remainder
// would be -2.
const ArithCase kArith[] = {
    {"add", KOR_OPADD, 2, 3, 5},         {"sub", KOR_OPSUB, 2, 3, -1},
    {"mul", KOR_OPMUL, 2, 3, 6},         {"div", KOR_OPDIV, 3, 2, 1.5},
    {"mod floors", KOR_OPMOD, -5, 3, 1}, {"pow", KOR_OPPOW, 2, 10, 1024},
};

TEST_F(CApi, ArithmeticAndComparison) {
  for (const auto &c : kArith) {
    kor_settop(L, 0);
    kor_pushnumber(L, c.a);
    kor_pushnumber(L, c.b);
    // Pops both operands and pushes the result, so one value is left in slot 1.
    kor_arith(L, c.op);
    EXPECT_EQ(kor_gettop(L), 1) << c.rule;
    EXPECT_EQ(kor_tonumber(L, 1), c.expected) << c.rule;
  }
  kor_settop(L, 0);
  kor_pushnumber(L, 4);
  // The -4 this leaves becomes the left operand of the addition below: -4 + "10" = 6.
  kor_arith(L, KOR_OPUNM);
  EXPECT_EQ(dump(L), "-4") << "unary minus works on one operand";
  kor_pushstring(L, "10");
  kor_arith(L, KOR_OPADD);
  EXPECT_EQ(dump(L), "6") << "strings are coerced";
  // From here the window is 6, 7, "a", "b", and the comparisons name these slots. They compare 6
  // with 7 as numbers and "a" with "b" as strings.
  kor_pushnumber(L, 7);
  kor_pushstring(L, "a");
  kor_pushstring(L, "b");
  EXPECT_EQ(kor_compare(L, 1, 2, KOR_OPLT), 1);
  EXPECT_EQ(kor_compare(L, 2, 2, KOR_OPLE), 1);
  EXPECT_EQ(kor_compare(L, 2, 1, KOR_OPLT), 0);
  EXPECT_EQ(kor_compare(L, 3, 4, KOR_OPLT), 1);
  EXPECT_EQ(kor_compare(L, 1, 1, KOR_OPEQ), 1);
  EXPECT_EQ(kor_compare(L, 1, 2, 99), 0) << "unknown operation";
}

TEST_F(CApi, Concatenation) {
  // Joining no values still pushes a result, the empty string, so the caller finds one new value
  // whatever the count.
  kor_concat(L, 0);
  EXPECT_EQ(dump(L), "\"\"");
  kor_settop(L, 0);
  kor_pushnumber(L, 5);
  kor_concat(L, 1);
  EXPECT_EQ(dump(L), "5") << "one value stays as it is, not converted";
  EXPECT_EQ(kor_type(L, 1), KOR_TNUMBER);
  kor_pushstring(L, "a");
  kor_pushnumber(L, 1.5);
  kor_pushstring(L, "");
  // Joins the 5 left from above with "a", 1.5 and the empty string. With several values the
  // numbers are converted, giving 5a1.5.
  kor_concat(L, 4);
  EXPECT_EQ(dump(L), "\"5a1.5\"");
}

// ---- C closures and upvalues --------------------------------------------------------------

TEST_F(CApi, CClosureUpvalues) {
  // Pushed without upvalues, so even the first upvalue index reads as no value inside the call.
  kor_CFunction light = [](kor_State *L) -> int {
    EXPECT_EQ(kor_type(L, kor_upvalueindex(1)), KOR_TNONE) << "a light function has none";
    return 0;
  };
  kor_pushcfunction(L, light);
  EXPECT_TRUE(kor_iscfunction(L, -1));
  EXPECT_EQ(kor_tocfunction(L, -1), light);
  ASSERT_EQ(kor_pcall(L, 0, 0, 0), KOR_OK);

  // A counter: upvalue 1 counts calls, upvalue 2 is a fixed label.
  kor_CFunction counter = [](kor_State *L) -> int {
    EXPECT_EQ(kor_type(L, kor_upvalueindex(3)), KOR_TNONE) << "past the count";
    EXPECT_STREQ(kor_tostring(L, kor_upvalueindex(2)), "label");
    // The new count does two jobs: the copy below stores it in the upvalue, and the same value
    // stays on top as the result.
    kor_pushnumber(L, kor_tonumber(L, kor_upvalueindex(1)) + 1);
    kor_copy(L, -1, kor_upvalueindex(1));
    return 1;
  };
  kor_pushnumber(L, 0);
  kor_pushstring(L, "label");
  // The two values become upvalues in the order they were pushed: the count 0 is number 1, the
  // label is number 2.
  kor_pushcclosure(L, counter, 2);
  EXPECT_EQ(kor_gettop(L), 1) << "the upvalues are popped";
  EXPECT_EQ(kor_tocfunction(L, 1), counter);
  for (int i = 1; i <= 3; i++) {
    // A call consumes the function, so a second reference is pushed first. Both refer to one
    // closure, which is why the count goes on from call to call.
    kor_pushvalue(L, 1);
    ASSERT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK);
    EXPECT_EQ(kor_tonumber(L, -1), i) << "a write to an upvalue persists";
    kor_pop(L, 1);
  }
  // Success pushes the value and returns its name; the check for index 3 below returns null and
  // pushes nothing.
  EXPECT_STREQ(kor_getupvalue(L, 1, 2), "") << "C upvalues have empty names";
  EXPECT_STREQ(kor_tostring(L, -1), "label");
  kor_pop(L, 1);
  EXPECT_EQ(kor_getupvalue(L, 1, 3), nullptr);
  EXPECT_EQ(kor_gettop(L), 1);
  // kor_setupvalue pops this and stores it over the count, which stood at 3. The next call adds
  // one and returns 101.
  kor_pushnumber(L, 100);
  EXPECT_STREQ(kor_setupvalue(L, 1, 1), "");
  EXPECT_EQ(kor_gettop(L), 1);
  kor_pushvalue(L, 1);
  ASSERT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK);
  EXPECT_EQ(kor_tonumber(L, -1), 101);
  // Each upvalue of a C closure has an identity of its own.
  EXPECT_NE(kor_upvalueid(L, 1, 1), kor_upvalueid(L, 1, 2));
}

TEST_F(CApi, KorUpvaluesIdentityAndJoin) {
  // The first two closures capture the same local a and the third captures b. The declaration sets
  // a to 1 and b to 2, so the value read tells which variable a closure uses.
  ASSERT_EQ(run(L, "local a, b = 1, 2\n"
                   "return function() return a end, function() return a end,\n"
                   "       function() return b end"),
            KOR_OK);
  ASSERT_EQ(kor_gettop(L), 3);
  EXPECT_EQ(kor_upvalueid(L, 1, 1), kor_upvalueid(L, 2, 1)) << "a shared local";
  EXPECT_NE(kor_upvalueid(L, 1, 1), kor_upvalueid(L, 3, 1));
  EXPECT_STREQ(kor_getupvalue(L, 3, 1), "b");
  EXPECT_EQ(kor_tonumber(L, -1), 2);
  kor_pop(L, 1);
  // Makes the first upvalue of closure 3 refer to the variable that closure 1 uses. It is shared
  // from then on, not copied, as the equal identities show.
  kor_upvaluejoin(L, 3, 1, 1, 1);
  EXPECT_EQ(kor_upvalueid(L, 3, 1), kor_upvalueid(L, 1, 1));
  kor_pushvalue(L, 3);
  ASSERT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK);
  EXPECT_EQ(kor_tonumber(L, -1), 1) << "the joined closure reads a";
  kor_pop(L, 1);
  // Goes into a through closure 1. The call of closure 2 then reads 9, which shows that both see
  // one variable and not two equal copies.
  kor_pushnumber(L, 9);
  EXPECT_STREQ(kor_setupvalue(L, 1, 1), "a");
  kor_pushvalue(L, 2);
  ASSERT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK);
  EXPECT_EQ(kor_tonumber(L, -1), 9) << "set through one closure, read through the other";
  kor_pushnumber(L, 1);
  // Asking a value that is not a function gives null, and raises no error.
  EXPECT_EQ(kor_getupvalue(L, -1, 1), nullptr) << "a number has no upvalues";
  EXPECT_EQ(kor_upvalueid(L, -1, 1), nullptr);
}

// ---- tables, raw access and traversal ---------------------------------------------------

TEST_F(CApi, TablesAndRawAccess) {
  kor_createtable(L, 4, 4);
  kor_pushstring(L, "k");
  kor_pushnumber(L, 1);
  // Takes the key below the value and pops both, so this stores t["k"] = 1. The other stores take
  // the key as a parameter and pop the value alone.
  kor_rawset(L, 1);
  kor_pushnumber(L, 2);
  kor_rawseti(L, 1, 7);
  kor_pushstring(L, "p");
  // The key is the address itself, compared by identity. A C module can use the address of one of
  // its own variables this way without clashing with string keys.
  kor_rawsetp(L, 1, &L);
  kor_pushnumber(L, 3);
  kor_setfield(L, 1, "f");
  EXPECT_EQ(kor_gettop(L), 1) << "every store pops what it stored";
  kor_pushstring(L, "k");
  kor_rawget(L, 1);
  kor_rawgeti(L, 1, 7);
  kor_rawgetp(L, 1, &L);
  kor_getfield(L, 1, "f");
  kor_pushstring(L, "f");
  // Replaces the key on top by the value found, so the window grows by one and not by two.
  kor_gettable(L, 1);
  kor_rawgeti(L, 1, 8);
  // Read from the left: the table, t.k, t[7], the value under the address, t.f read by two routes,
  // and nil for the absent t[8].
  EXPECT_EQ(dump(L), "table 1 2 \"p\" 3 3 nil");
  kor_settop(L, 1);
  kor_pushnumber(L, 5);
  kor_setglobal(L, "g");
  kor_getglobal(L, "g");
  EXPECT_EQ(kor_tonumber(L, -1), 5);
  // Pushes the table that holds the globals, so a global is also reachable as an ordinary field of
  // it.
  kor_pushglobaltable(L);
  kor_getfield(L, -1, "g");
  EXPECT_EQ(kor_tonumber(L, -1), 5) << "globals live in the registry's table";
}

TEST_F(CApi, NextVisitsArrayThenHash) {
  kor_createtable(L, 2, 1);
  kor_pushnumber(L, 10);
  kor_rawseti(L, 1, 1);
  kor_pushnumber(L, 20);
  kor_rawseti(L, 1, 2);
  kor_pushnumber(L, 1);
  kor_setfield(L, 1, "x");
  std::string keys;
  // A nil key asks for the first entry.
  kor_pushnil(L);
  // Each round pops the old key and pushes the next key and its value. At the end it pops the key
  // and pushes nothing, which leaves the table alone on the stack.
  while (kor_next(L, 1)) {
    kor_pushvalue(L, -2); // converting the key itself would spoil the traversal
    // The copy of the key is at -1 and the value at -2, so the first round adds "1=10;".
    keys += str(L, -1) + "=" + str(L, -2) + ";";
    // Two pops remove the copy and the value. The key must stay on top, because the next round
    // continues from it.
    kor_pop(L, 1);
    kor_pop(L, 1);
  }
  EXPECT_EQ(keys, "1=10;2=20;x=1;");
  EXPECT_EQ(kor_gettop(L), 1) << "the end pops the key";
  int st = protect(L, [](kor_State *L) -> int {
    kor_newtable(L);
    kor_pushstring(L, "absent");
    // The key is not in the table, so there is no place to continue from and an error is raised;
    // hence the protected call around it.
    kor_next(L, -2);
    return 0;
  });
  EXPECT_EQ(st, KOR_ERRRUN);
  EXPECT_EQ(str(L, -1), "invalid key to 'next'");
}

TEST_F(CApi, RawsetResetsTheAbsenceCacheRawsetiDoesNot) {
  kor_newtable(L); // 1: t
  kor_newtable(L); // 2: mt
  kor_pushvalue(L, 2);
  kor_setmetatable(L, 1);
  // Looks into the core's own table structure to observe the cache bits directly. The pointer
  // stays usable because the metatable remains in slot 2 for the whole test.
  const Table *mt = static_cast<const Table *>(kor_topointer(L, 2));
  kor_getfield(L, 1, "y"); // a miss records that mt has no __index
  EXPECT_TRUE(kor_isnil(L, -1));
  kor_pop(L, 1);
  // A set bit in flags means that the metamethod of that number is known to be absent, so a later
  // lookup can skip the search.
  ASSERT_NE(mt->flags & (1u << TM_INDEX), 0u) << "the miss was cached";
  kor_pushnumber(L, 1);
  // An integer key cannot be the name of a metamethod, so the cached absence stays true and the
  // bits can be kept.
  kor_rawseti(L, 2, 1);
  EXPECT_NE(mt->flags & (1u << TM_INDEX), 0u) << "rawseti keeps the cache";
  kor_pushstring(L, "__index");
  kor_newtable(L);
  kor_pushnumber(L, 5);
  kor_setfield(L, -2, "y");
  // The stack is t, mt, "__index" and the handler table, so this stores the handler in mt and pops
  // the key and the value. Were the bit kept, the lookup of "y" below would still give nil.
  kor_rawset(L, 2);
  EXPECT_EQ(mt->flags, 0) << "rawset clears the cache";
  kor_getfield(L, 1, "y");
  EXPECT_EQ(kor_tonumber(L, -1), 5) << "the new handler is seen at once";
}

// ---- metatables and user values ----------------------------------------------------------

TEST_F(CApi, MetatablesOfBasicTypesAreShared) {
  kor_pushnumber(L, 1);
  EXPECT_EQ(kor_getmetatable(L, 1), 0);
  EXPECT_EQ(kor_gettop(L), 1) << "nothing pushed";
  kor_newtable(L);
  // Numbers have no metatable of their own, so this sets one for the whole type. It pops the
  // table.
  EXPECT_EQ(kor_setmetatable(L, 1), 1);
  // A second number, never touched by the call above, which shows that the metatable belongs to
  // the type.
  kor_pushnumber(L, 99);
  ASSERT_EQ(kor_getmetatable(L, -1), 1) << "every number has it";
  kor_pushnil(L);
  // Removing it through the first number also removes it for the 99 in slot 2.
  kor_setmetatable(L, 1);
  EXPECT_EQ(kor_getmetatable(L, 2), 0) << "nil removes it";
}

TEST_F(CApi, UserValues) {
  void *block = kor_newuserdata(L, 16);
  ASSERT_NE(block, nullptr);
  // The block must start at a multiple of 16 so that a host can place types with strict alignment
  // in it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  kor_getuservalue(L, 1);
  EXPECT_TRUE(kor_isnil(L, -1)) << "a new userdata has none";
  kor_pop(L, 1);
  EXPECT_EQ(kor_getmetatable(L, 1), 0);
  kor_newtable(L);
  kor_pushnumber(L, 3);
  kor_setfield(L, -2, "n");
  // Pops the table. From here the userdata is what keeps it reachable, and the full collection
  // below puts that to the test.
  kor_setuservalue(L, 1);
  kor_gc(L, KOR_GCCOLLECT, 0);
  kor_getuservalue(L, 1);
  kor_getfield(L, -1, "n");
  EXPECT_EQ(kor_tonumber(L, -1), 3) << "the user value survives a collection";
  kor_settop(L, 1);
  // Storing nil brings the userdata back to the state of a new one.
  kor_pushnil(L);
  kor_setuservalue(L, 1);
  kor_getuservalue(L, 1);
  EXPECT_TRUE(kor_isnil(L, -1));
}

TEST_F(CApi, MetamethodsThroughTheApi) {
  // The results differ from anything the raw operations would give, so each check tells whether
  // the metamethod ran.
  ASSERT_EQ(run(L, "return {__index = function(t, k) return k .. '!' end,\n"
                   "        __len = function() return 42 end,\n"
                   "        __concat = function(a, b) return 'cat' end,\n"
                   "        __lt = function() return true end}"),
            KOR_OK);
  kor_newtable(L);
  // A second reference to the metatable, since kor_setmetatable pops the one it uses and slot 1
  // must keep it.
  kor_pushvalue(L, 1);
  kor_setmetatable(L, -2); // 2: a table with mt
  // The table is empty, so the lookup goes to the __index function, which gets the key "hi" and
  // adds the mark.
  kor_getfield(L, 2, "hi");
  EXPECT_EQ(str(L, -1), "hi!");
  kor_pop(L, 1);
  kor_len(L, 2);
  EXPECT_EQ(kor_tonumber(L, -1), 42);
  kor_pop(L, 1);
  EXPECT_EQ(kor_rawlen(L, 2), 0u) << "raw length ignores __len";
  // Returns the length as a C integer and leaves the stack alone, whereas kor_len above pushes it
  // as a value.
  EXPECT_EQ(korL_len(L, 2), 42);
  // Less-than on two tables is settled by __lt. The operand is the same table twice, so the answer
  // 1 can come just from the metamethod.
  EXPECT_EQ(kor_compare(L, 2, 2, KOR_OPLT), 1);
  kor_pushvalue(L, 2);
  kor_pushstring(L, "x");
  kor_concat(L, 2);
  EXPECT_EQ(str(L, -1), "cat");
}

// ---- calls, errors and continuations ---------------------------------------------------------

int boom(kor_State *L) {
  // The message is pushed as it is, without a position, so what arrives at the protected call is
  // exactly "boom". The C name of this function is not known to the state.
  kor_pushstring(L, "boom");
  return kor_error(L);
}

TEST_F(CApi, PcallWithAndWithoutHandler) {
  kor_pushcfunction(L, boom);
  EXPECT_EQ(kor_pcall(L, 0, 0, 0), KOR_ERRRUN);
  EXPECT_EQ(dump(L), "\"boom\"") << "the raw error object replaces function and arguments";
  kor_settop(L, 0);
  // The message handler goes in first and stays in slot 1. It gets the error object as its
  // argument, and what it returns takes that object's place.
  kor_pushcfunction(L, [](kor_State *L) -> int {
    kor_pushfstring(L, "handled: %s", kor_tostring(L, 1));
    return 1;
  });
  kor_pushcfunction(L, boom);
  kor_pushnumber(L, 1);
  kor_pushnumber(L, 2);
  // The last argument is the stack index of the handler. On failure the function and both of its
  // arguments are gone, leaving the handler and the new message.
  EXPECT_EQ(kor_pcall(L, 2, 0, 1), KOR_ERRRUN);
  EXPECT_EQ(dump(L), "function \"handled: boom\"");
  kor_settop(L, 0);
  kor_pushcfunction(L, [](kor_State *L) -> int {
    kor_newtable(L);
    kor_pushvalue(L, -1);
    // Keeps a second reference in a global, so that the host can check by identity that the very
    // same table arrives.
    kor_setglobal(L, "errobj");
    return kor_error(L);
  });
  EXPECT_EQ(kor_pcall(L, 0, 0, 0), KOR_ERRRUN);
  kor_getglobal(L, "errobj");
  EXPECT_TRUE(kor_rawequal(L, 1, 2)) << "a non-string error object passes unchanged";
}

TEST_F(CApi, CallAdjustsResults) {
  kor_CFunction three = [](kor_State *L) -> int {
    kor_pushnumber(L, 1);
    kor_pushnumber(L, 2);
    kor_pushnumber(L, 3);
    return 3;
  };
  kor_pushcfunction(L, three);
  // Surplus results are cut off, so of 1 2 3 the first is kept.
  kor_call(L, 0, 1);
  EXPECT_EQ(dump(L), "1");
  kor_pushcfunction(L, three);
  // Missing results are filled with nil. The first 1 in the expected window is left from the call
  // before.
  kor_call(L, 0, 5);
  EXPECT_EQ(dump(L), "1 1 2 3 nil nil");
  kor_settop(L, 0);
  kor_pushcfunction(L, three);
  // Keeps as many results as the function returns.
  kor_call(L, 0, KOR_MULTRET);
  EXPECT_EQ(dump(L), "1 2 3");
  // A continuation on a thread that cannot yield: a plain call, k unused.
  kor_pushcfunction(L, three);
  // No yield can happen on this thread, so the call returns to the next line as usual. The
  // continuation reports a failure should it ever run.
  kor_callk(L, 0, 0, 5, [](kor_State *) -> int {
    ADD_FAILURE() << "continuation of a non-yieldable call";
    return 0;
  });
  // Outside a continuation the status is KOR_OK. A null pointer for the context is accepted when
  // the value is not wanted.
  EXPECT_EQ(kor_getctx(L, nullptr), KOR_OK);
}

// Coroutine bodies for the continuation tests.
int observed_status, observed_ctx;

int yield_now(kor_State *L) { return kor_yield(L, 0); }

// Runs as the continuation of body_callk. The status and the context number it stores tell how it
// was entered: KOR_YIELD and 7 after a yield.
int after_call(kor_State *L) {
  observed_status = kor_getctx(L, &observed_ctx);
  kor_pushstring(L, "continued");
  return 1;
}

int body_callk(kor_State *L) {
  kor_pushcfunction(L, yield_now);
  // When the callee yields, the C frame of this function is abandoned and does not come back. The
  // thread later enters after_call instead, with 7 as its context.
  kor_callk(L, 0, 0, 7, after_call);
  return after_call(L); // not reached when the callee yields
}

TEST_F(CApi, CallkContinuesAfterAYield) {
  kor_State *co = kor_newthread(L);
  kor_pushcfunction(co, body_callk);
  // The first resume runs up to the yield inside yield_now.
  ASSERT_EQ(kor_resume(co, L, 0), KOR_YIELD);
  observed_status = -1;
  // The second resume lets yield_now finish, then runs after_call in place of the rest of
  // body_callk. Its one result is the result of the coroutine.
  ASSERT_EQ(kor_resume(co, L, 0), KOR_OK);
  EXPECT_EQ(observed_status, KOR_YIELD);
  EXPECT_EQ(observed_ctx, 7);
  EXPECT_EQ(str(co, -1), "continued");
}

// Runs as a continuation, so its error is raised after the yield, when the C frame that made the
// protected call is gone.
int fail_late(kor_State *L) {
  kor_pushstring(L, "late");
  return kor_error(L);
}

int yield_then_fail(kor_State *L) { return kor_yieldk(L, 0, 0, fail_late); }

// Entered after the error was caught: the status is the error's, and the message lies on top. It
// builds the text the test looks for.
int after_pcall(kor_State *L) {
  observed_status = kor_getctx(L, &observed_ctx);
  kor_pushfstring(L, "caught %s", kor_tostring(L, -1));
  return 1;
}

int body_pcallk(kor_State *L) {
  kor_pushcfunction(L, yield_then_fail);
  // The 0 before the context number means no message handler; 9 is handed to after_pcall.
  int st = kor_pcallk(L, 0, 0, 0, 9, after_pcall);
  // Reached if the protected call returns without a yield. The different text would then make the
  // test fail.
  kor_pushfstring(L, "no yield: %d", st);
  return 1;
}

TEST_F(CApi, YieldablePcallCatchesAnErrorAfterTheYield) {
  kor_State *co = kor_newthread(L);
  kor_pushcfunction(co, body_pcallk);
  ASSERT_EQ(kor_resume(co, L, 0), KOR_YIELD);
  observed_status = -1;
  // The callee resumes in fail_late and raises "late". The protected call is still in force
  // although its C frame is gone, so the error goes to after_pcall and the coroutine ends
  // normally.
  ASSERT_EQ(kor_resume(co, L, 0), KOR_OK) << str(co, -1);
  EXPECT_EQ(observed_status, KOR_ERRRUN);
  EXPECT_EQ(observed_ctx, 9);
  EXPECT_EQ(str(co, -1), "caught late");
  // A caught error leaves no mark on the thread; had it escaped, the status would be the error's.
  EXPECT_EQ(kor_status(co), KOR_OK);
}

// ---- loading ------------------------------------------------------------------------------

struct Chunk {
  // Grows with each piece the writer is given, so it holds the whole chunk once kor_dump returns.
  std::string bytes;
};

// Appends by length because binary pieces can contain zero bytes, and returns 0 to say that the
// piece was written.
int writer(kor_State *, const void *p, size_t sz, void *ud) {
  static_cast<Chunk *>(ud)->bytes.append(static_cast<const char *>(p), sz);
  return 0;
}

// Compiles the text and returns its binary form. kor_dump leaves the function on the stack, so the
// pop restores the caller's window.
std::string dumped(kor_State *L, const char *code) {
  EXPECT_EQ(korL_loadstring(L, code), KOR_OK);
  Chunk c;
  EXPECT_EQ(kor_dump(L, writer, &c), 0);
  kor_pop(L, 1);
  return c.bytes;
}

TEST_F(CApi, LoadBindsTheGlobalsToTheOnlyUpvalue) {
  ASSERT_EQ(korL_loadstring(L, "x = 1"), KOR_OK);
  // A loaded text chunk has one upvalue, named _ENV, and loading stores the table of globals in
  // it. The identity check below compares it with that table.
  EXPECT_STREQ(kor_getupvalue(L, 1, 1), "_ENV");
  kor_pushglobaltable(L);
  EXPECT_TRUE(kor_rawequal(L, -1, -2));
  kor_settop(L, 0);
  // A binary chunk whose main function has two upvalues gets no binding.
  ASSERT_EQ(run(L, "local a, b = 1, 2 return function() return a + b end"), KOR_OK);
  Chunk c;
  // Dumps the inner function returned by the chunk, which uses both a and b and so has two
  // upvalues.
  ASSERT_EQ(kor_dump(L, writer, &c), 0);
  kor_settop(L, 0);
  ASSERT_EQ(korL_loadbufferx(L, c.bytes.data(), c.bytes.size(), "=bin", "b"), KOR_OK);
  // The name survives the dump but the value does not: the upvalue is nil, neither the old 1 nor
  // the table of globals.
  EXPECT_STREQ(kor_getupvalue(L, 1, 1), "a");
  EXPECT_TRUE(kor_isnil(L, -1));
  kor_settop(L, 0);
  kor_pushnumber(L, 1);
  // A value that is not a Kor function is refused with a status of 1, and no error is raised.
  EXPECT_EQ(kor_dump(L, writer, &c), 1) << "a number is no Kor function";
  kor_pushcfunction(L, boom);
  EXPECT_EQ(kor_dump(L, writer, &c), 1) << "nor is a C function";
}

// Hands out one string per call and moves the caller's cursor to the next. The cursor lives in the
// test and is reached through ud, since the reader has no state of its own. A null result tells
// the loader that the input has ended.
const char *pieces_reader(kor_State *, void *ud, size_t *size) {
  const char ***cursor = static_cast<const char ***>(ud);
  const char *s = **cursor;
  if (s == nullptr) return nullptr;
  (*cursor)++;
  *size = std::strlen(s);
  return s;
}

// One call of korL_loadbufferx with the status and message it must give.
struct LoadCase {
  const char *rule;
  const char *text; // null: a binary chunk of "return 1"
  // A leading = or @ is removed for messages, so "=t" reads as t. Other names are shown as [string
  // "..."].
  const char *name;
  // Which forms are accepted: "t" for text, "b" for binary, and both for "bt" or null.
  const char *mode;
  int status;
  const char *message; // null: loads; the chunk returns 1
};

const LoadCase kLoads[] = {
    {"text accepted with no mode", "return 1", "=t", nullptr, KOR_OK, nullptr},
    {"text accepted by 'bt'", "return 1", "=t", "bt", KOR_OK, nullptr},
    {"binary accepted by 'b'", nullptr, "=t", "b", KOR_OK, nullptr},
    {"syntax error with the chunk id", "x=", "=t", nullptr, KOR_ERRSYNTAX,
     "t:1: unexpected symbol near <eof>"},
    {"syntax error on a later line", "local a\n\nx=", "@f.kor", nullptr, KOR_ERRSYNTAX,
     "f.kor:3: unexpected symbol near <eof>"},
    {"text refused by mode 'b'", "return 1", "=t", "b", KOR_ERRSYNTAX,
     "attempt to load a text chunk (mode is 'b')"},
    {"binary refused by mode 't'", nullptr, "=t", "t", KOR_ERRSYNTAX,
     "attempt to load a binary chunk (mode is 't')"},
    {"null chunk name reads as '?'", "x=", nullptr, nullptr, KOR_ERRSYNTAX,
     "[string \"?\"]:1: unexpected symbol near <eof>"},
};

TEST_F(CApi, LoadBufferStatusesAndMessages) {
  // Made once, before the loop, and used by each case without text.
  std::string bin = dumped(L, "return 1");
  for (const auto &c : kLoads) {
    kor_settop(L, 0);
    // The bytes travel with their length, so a zero byte in a binary chunk does not cut it short.
    std::string text = c.text ? std::string(c.text) : bin;
    int st = korL_loadbufferx(L, text.data(), text.size(), c.name, c.mode);
    EXPECT_EQ(st, c.status) << c.rule;
    // Success leaves the function and failure leaves the message, so the window grows by one in
    // both cases.
    EXPECT_EQ(kor_gettop(L), 1) << c.rule << ": one value pushed";
    if (c.message != nullptr) {
      EXPECT_EQ(str(L, -1), c.message) << c.rule;
    } else if (st == KOR_OK) {
      ASSERT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK) << c.rule;
      EXPECT_EQ(kor_tonumber(L, -1), 1) << c.rule;
    }
  }
  kor_settop(L, 0);
  EXPECT_EQ(korL_loadstring(L, "x="), KOR_ERRSYNTAX);
  EXPECT_EQ(str(L, -1), "[string \"x=\"]:1: unexpected symbol near <eof>")
      << "loadstring names the chunk by its text";
  kor_settop(L, 0);
  // The pieces split words and numbers on purpose: together they read "return 40 + 2". The loader
  // must join them before it forms tokens.
  const char *pieces[] = {"ret", "urn 4", "0 + 2", nullptr};
  const char **cursor = pieces;
  ASSERT_EQ(kor_load(L, pieces_reader, &cursor, "=p", nullptr), KOR_OK);
  ASSERT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK);
  EXPECT_EQ(kor_tonumber(L, -1), 42) << "a reader handing out pieces";
}

// Adds a private temporary directory to the fixture and removes it afterwards, along with the
// files the test made.
class CApiFiles : public CApi {
protected:
  std::string dir;
  void SetUp() override {
    // The base part runs first, so the state exists before the directory is made.
    CApi::SetUp();
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place.
    char tmpl[] = "/tmp/kor-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // rmdir removes empty directories only, so the files recorded in made have to go first.
    for (const auto &f : made)
      std::remove(f.c_str());
    rmdir(dir.c_str());
    CApi::TearDown();
  }
  std::vector<std::string> made;
  // Writes the bytes unchanged, in binary mode, and records the path so that TearDown removes the
  // file. Returns the full path for the loader.
  std::string file(const char *name, const std::string &bytes) {
    std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    made.push_back(path);
    return path;
  }
};

TEST_F(CApiFiles, LoadFileVariants) {
  std::string bin = dumped(L, "return 42");
  struct Case {
    const char *rule, *name;
    // A std::string and not a pointer, because the binary cases need an explicit length.
    std::string bytes;
    int status;
    const char *message_part; // for a failure: the part of the message after the file name
  } cases[] = {
      {"plain source", "plain.kor", "return 42", KOR_OK, nullptr},
      {"'#' first line skipped", "hash.kor", "#!/usr/bin/kor\nreturn 42", KOR_OK, nullptr},
      {"'#' line keeps line numbers", "hash3.kor", "#!/usr/bin/kor\nlocal a\nx=", KOR_ERRSYNTAX,
       ":3: unexpected symbol near <eof>"},
      {"BOM then '#' line", "bom.kor", "\xEF\xBB\xBF#comment\nlocal a\nx=", KOR_ERRSYNTAX,
       ":3: unexpected symbol near <eof>"},
      {"BOM alone", "bomonly.kor", "\xEF\xBB\xBFreturn 42", KOR_OK, nullptr},
      {"binary chunk", "bin.korc", bin, KOR_OK, nullptr},
      {"binary chunk after a '#' line", "hashbin.korc", "#!/usr/bin/kor\n" + bin, KOR_OK, nullptr},
      {"empty file is an empty chunk", "empty.kor", "", KOR_OK, nullptr},
  };
  for (auto &c : cases) {
    kor_settop(L, 0);
    std::string path = file(c.name, c.bytes);
    int st = korL_loadfile(L, path.c_str());
    ASSERT_EQ(st, c.status) << c.rule << ": " << str(L, -1);
    EXPECT_EQ(kor_gettop(L), 1) << c.rule << ": the chunk name is removed";
    if (st == KOR_OK) {
      // Asks for one result, so the empty chunk, which returns nothing, gives nil here. That is
      // why the value is compared only for files with content.
      ASSERT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK) << c.rule;
      if (!c.bytes.empty()) {
        EXPECT_EQ(kor_tonumber(L, -1), 42) << c.rule;
      }
    } else {
      std::string msg = str(L, -1);
      // The message begins with the path of the temporary directory, which changes from run to
      // run, so just the part after it is searched for.
      EXPECT_NE(msg.find(c.message_part), std::string::npos) << c.rule << ": " << msg;
    }
  }
  kor_settop(L, 0);
  std::string missing = dir + "/missing.kor";
  EXPECT_EQ(korL_loadfile(L, missing.c_str()), KOR_ERRFILE);
  EXPECT_EQ(str(L, -1), "cannot open " + missing + ": " + std::strerror(ENOENT));
  EXPECT_EQ(kor_gettop(L), 1);
  kor_settop(L, 0);
  // Opening a directory for reading succeeds on Linux and the first read fails, so this reaches
  // the read error and not the open error above.
  EXPECT_EQ(korL_loadfile(L, dir.c_str()), KOR_ERRFILE);
  EXPECT_EQ(str(L, -1), "cannot read " + dir + ": " + std::strerror(EISDIR));
  EXPECT_EQ(kor_gettop(L), 1);
}

// ---- references ---------------------------------------------------------------------------

TEST_F(CApi, ReferencesReuseFreedSlots) {
  kor_newtable(L);
  kor_pushstring(L, "a");
  EXPECT_EQ(korL_ref(L, 1), 1);
  kor_pushstring(L, "b");
  EXPECT_EQ(korL_ref(L, 1), 2);
  EXPECT_EQ(kor_gettop(L), 1) << "the value is popped";
  // Frees reference 1, and the next value stored gets it back. After that no free reference is
  // left, and "d" extends the table to 3.
  korL_unref(L, 1, 1);
  kor_pushstring(L, "c");
  EXPECT_EQ(korL_ref(L, 1), 1) << "the freed reference comes back first";
  kor_pushstring(L, "d");
  EXPECT_EQ(korL_ref(L, 1), 3) << "then the list is empty again";
  kor_pushnil(L);
  // nil is given a fixed code of its own and takes no slot, so the length stays 3.
  EXPECT_EQ(korL_ref(L, 1), KOR_REFNIL);
  EXPECT_EQ(kor_rawlen(L, 1), 3u) << "nil stores nothing";
  korL_unref(L, 1, KOR_REFNIL);
  korL_unref(L, 1, KOR_NOREF);
  kor_rawgeti(L, 1, 0);
  EXPECT_TRUE(kor_isnil(L, -1)) << "negative references are ignored";
  kor_pop(L, 1);
  // Frees 2 and then 3. They come back in reverse order, so "e" gets 3 and "f" gets 2, giving c,
  // f, e by index.
  korL_unref(L, 1, 2);
  korL_unref(L, 1, 3);
  kor_pushstring(L, "e");
  EXPECT_EQ(korL_ref(L, 1), 3) << "the most recently freed one first";
  kor_pushstring(L, "f");
  EXPECT_EQ(korL_ref(L, 1), 2);
  kor_rawgeti(L, 1, 1);
  kor_rawgeti(L, 1, 2);
  kor_rawgeti(L, 1, 3);
  EXPECT_EQ(dump(L), "table \"c\" \"f\" \"e\"");
  kor_settop(L, 0);
  kor_pushnumber(L, 5);
  // The registry holds entries at fixed integer keys up to KOR_RIDX_LAST, which a reference must
  // not overwrite.
  int r = korL_ref(L, KOR_REGISTRYINDEX);
  EXPECT_GT(r, KOR_RIDX_LAST) << "registry references skip the fixed slots";
  kor_rawgeti(L, KOR_REGISTRYINDEX, r);
  EXPECT_EQ(kor_tonumber(L, -1), 5);
}

// ---- buffers ------------------------------------------------------------------------------

TEST_F(CApi, BufferMovesToTheStackPastItsInlineSpace) {
  kor_pushstring(L, "below");
  int top = kor_gettop(L);
  // Starts with its inline space. Once that is full the bytes move to a userdata on the stack, and
  // from then on the buffer's block must be on top whenever bytes are added.
  korL_Buffer b;
  korL_buffinit(L, &b);
  std::string expected;
  // Fills the inline space to the last byte. The letters change with the position, so a lost or
  // moved byte would show in the final comparison.
  for (int i = 0; i < KORL_BUFFERSIZE; i++) {
    char ch = static_cast<char>('a' + i % 26);
    korL_addchar(&b, ch);
    expected += ch;
  }
  EXPECT_EQ(kor_gettop(L), top) << "1024 bytes use no stack slot";
  // The first byte that does not fit moves everything into a block of twice the size, pushed on
  // the stack.
  korL_addchar(&b, 'Z');
  expected += 'Z';
  EXPECT_EQ(kor_gettop(L), top + 1);
  EXPECT_EQ(kor_type(L, -1), KOR_TUSERDATA);
  EXPECT_EQ(b.capacity, 2u * KORL_BUFFERSIZE);
  EXPECT_EQ(kor_rawlen(L, -1), 2u * KORL_BUFFERSIZE);
  // The buffer holds 1025 bytes and needs 6025. Doubling 2048 gives 4096, which is too little, so
  // the capacity becomes exactly 6025.
  std::string big(5000, 'q');
  korL_addlstring(&b, big.data(), big.size());
  expected += big;
  EXPECT_EQ(kor_gettop(L), top + 1) << "growth replaces the block, never stacks a second";
  EXPECT_EQ(b.capacity, expected.size()) << "doubling was not enough: exactly what is needed";
  kor_pushnumber(L, 12);
  // Takes the value lying above the buffer's block, adds its text and pops it, so the block is on
  // top again.
  korL_addvalue(&b);
  expected += "12";
  EXPECT_EQ(kor_gettop(L), top + 1);
  korL_addstring(&b, "!");
  expected += "!";
  korL_pushresult(&b);
  EXPECT_EQ(kor_gettop(L), top + 1) << "the string takes the block's place";
  EXPECT_EQ(str(L, -1), expected);
  EXPECT_EQ(str(L, top), "below");
}

TEST_F(CApi, BufferInlineResultAndPreparedSpace) {
  korL_Buffer b;
  // Asks for room for 10 bytes in advance and returns where to write them. They do not count as
  // content until korL_pushresultsize gives their number.
  char *p = korL_buffinitsize(L, &b, 10);
  std::memcpy(p, "0123456789", 10);
  korL_pushresultsize(&b, 10);
  EXPECT_EQ(kor_gettop(L), 1);
  EXPECT_EQ(str(L, 1), "0123456789");
  korL_buffinit(L, &b);
  kor_pushstring(L, "v");
  // The buffer is still inline here and has no block on the stack; the value on top is consumed
  // all the same.
  korL_addvalue(&b);
  korL_pushresult(&b);
  EXPECT_EQ(dump(L), "\"0123456789\" \"v\"");
  int st = protect(L, [](kor_State *L) -> int {
    korL_Buffer b;
    korL_buffinit(L, &b);
    korL_addchar(&b, 'x');
    // One byte is already stored, so the size needed would exceed the largest size_t. This must be
    // noticed as an error and not wrap around to a small number.
    korL_prepbuffsize(&b, SIZE_MAX);
    return 0;
  });
  EXPECT_EQ(st, KOR_ERRRUN);
  EXPECT_EQ(str(L, -1), "buffer too large");
}

// A string written in place must behave as one made by copying: the same
// bytes, and as a key the same entry. A short one is interned when ended, so
// a key made from its text finds what was stored under it and the reverse.
TEST_F(CApi, StringsWrittenInPlaceAreOrdinaryStrings) {
  struct Case {
    const char *rule;
    // The lengths lie on both sides of the limit for interned strings, where the way a string is
    // stored changes.
    size_t length;
  };
  const Case kCases[] = {
      {"the empty string", 0},
      {"a short string is interned when it ends", 5},
      {"the longest interned length", KOR_MAXSHORTLEN},
      {"the shortest uninterned length", KOR_MAXSHORTLEN + 1},
      {"a long string stays the block it was written in", 100000},
  };
  for (const auto &c : kCases) {
    std::string text(c.length, 'x');
    for (size_t i = 0; i < c.length; i++)
      text[i] = static_cast<char>('a' + i % 23);
    kor_newtable(L);
    // A copy made the ordinary way serves as the key of the first entry, which the string written
    // in place must find.
    kor_pushlstring(L, text.data(), text.size());
    kor_pushinteger(L, 1);
    kor_rawset(L, -3); // t[copy] = 1
    // Pushes the unfinished string and returns room for the bytes. The closing zero is already in
    // place, so the writer fills in the text alone.
    char *p = kor_beginstring(L, c.length);
    EXPECT_EQ(p[c.length], '\0') << c.rule;
    std::memcpy(p, text.data(), c.length);
    // Completes the string and returns the address of its text. The checks below use this address
    // and not p, since a short string is interned at this point.
    const char *ended = kor_endstring(L);
    EXPECT_EQ(kor_gettop(L), 2) << c.rule;
    EXPECT_EQ(kor_type(L, -1), KOR_TSTRING) << c.rule;
    EXPECT_EQ(str(L, -1), text) << c.rule;
    EXPECT_EQ(ended, kor_tostring(L, -1)) << c.rule;
    // A lookup replaces the key by the value, so a second reference keeps the string itself in
    // slot 2.
    kor_pushvalue(L, -1);
    kor_rawget(L, 1);
    EXPECT_EQ(kor_tointeger(L, -1), 1) << c.rule << ": finds the entry of the copy";
    kor_pop(L, 1);
    kor_pushinteger(L, 2);
    // Stores under the string written in place, which must overwrite the existing entry and not
    // add a second one.
    kor_rawset(L, 1); // t[in place] = 2
    kor_pushlstring(L, text.data(), text.size());
    kor_rawget(L, 1);
    EXPECT_EQ(kor_tointeger(L, -1), 2) << c.rule << ": the copy finds its entry";
    kor_settop(L, 0);
  }
}

// A begun string can be dropped unended; the collector frees it as any other.
TEST_F(CApi, UnendedStringIsCollected) {
  // Asks for 2^20 bytes, one megabyte, and writes none of them.
  kor_beginstring(L, 1 << 20);
  kor_pop(L, 1);
  kor_gc(L, KOR_GCCOLLECT, 0);
  // The count is in kilobytes. The block alone would account for 1024, so a result below 512 means
  // that it was freed.
  EXPECT_LT(kor_gc(L, KOR_GCCOUNT, 0), 512) << "the megabyte is gone";
}

// kor_rawgetitext reads t[n] raw, pushing nothing: strings as they are,
// numbers as their text (the table keeps the number), NULL for the rest.
TEST_F(CApi, RawgetitextReadsTextWithoutPushing) {
  ASSERT_EQ(korL_dostring(L,
                          "local t = {'abc', 12.5, -0.0, true, 'a\\0b', [2^40] = 7, [-3] = 'neg'}"
                          " return t, {__index = function() return 'x' end}"),
            KOR_OK);
  // Pops the second result and leaves the table alone in slot 1. Its __index would answer "x" for
  // every absent key, so a lookup that was not raw would show.
  kor_setmetatable(L, 1);
  struct Case {
    const char *rule;
    kor_Integer n;
    const char *text; // nullptr: no text
    size_t length;
  };
  const Case kCases[] = {
      {"a string of the array part", 1, "abc", 3},
      {"a number as kor_tolstring writes it", 2, "12.5", 4},
      {"negative zero keeps its sign", 3, "-0", 2},
      {"a boolean is no text", 4, nullptr, 0},
      {"zero bytes are part of the text", 5, "a\0b", 3},
      {"an absent element is no text, __index is not consulted", 6, nullptr, 0},
      {"a key beyond the int range", kor_Integer{1} << 40, "7", 1},
      {"a negative key, in the hash part", -3, "neg", 3},
  };
  for (const auto &c : kCases) {
    // Room for the text of a number, supplied by the caller because nothing is pushed that could
    // hold it. It must outlive the use of the returned pointer.
    char buf[KOR_NUMBERTEXTSIZE];
    size_t len = 99;
    const char *s = kor_rawgetitext(L, 1, c.n, buf, &len);
    EXPECT_EQ(kor_gettop(L), 1) << c.rule;
    if (c.text == nullptr) {
      // The length is set to 0 along with the null result, so the 99 from above must be gone.
      EXPECT_EQ(s, nullptr) << c.rule;
      EXPECT_EQ(len, 0u) << c.rule;
    } else {
      ASSERT_NE(s, nullptr) << c.rule;
      // Both sides are built with a length because of the case with a zero byte inside.
      EXPECT_EQ(std::string(s, len), std::string(c.text, c.length)) << c.rule;
    }
  }
  char buf[KOR_NUMBERTEXTSIZE];
  size_t len = 0;
  const char *s = kor_rawgetitext(L, -1, 1, buf, &len);
  EXPECT_EQ(std::string(s, len), "abc") << "a negative index names the same table";
  kor_rawgeti(L, 1, 2);
  EXPECT_EQ(kor_type(L, -1), KOR_TNUMBER) << "the number was not converted in place";
}

// ---- argument errors -----------------------------------------------------------------------

const char *const kOptions[] = {"a", "b", nullptr};

// Installs small C functions, each built around one checking function, for the scripts in
// kArgCases. They are global, so error messages can name them.
void registerchecks(kor_State *L) {
  reg(L, "f", [](kor_State *L) -> int {
    kor_pushnumber(L, static_cast<kor_Number>(korL_checkinteger(L, 1)));
    return 1;
  });
  // Checks its second argument. Called as o:m('x') the receiver is the first, so the message
  // counts 'x' as argument 1.
  reg(L, "m", [](kor_State *L) -> int {
    korL_checknumber(L, 2);
    return 0;
  });
  // Checks its first argument, which is the receiver in a method call; that gives the separate
  // "bad self" message.
  reg(L, "s", [](kor_State *L) -> int {
    korL_checknumber(L, 1);
    return 0;
  });
  // Returns the position in kOptions, counted from 0: "a" gives 0 and "b" gives 1. With no
  // argument the default "a" applies.
  reg(L, "opt", [](kor_State *L) -> int {
    kor_pushnumber(L, korL_checkoption(L, 1, "a", kOptions));
    return 1;
  });
  reg(L, "any", [](kor_State *L) -> int {
    korL_checkany(L, 1);
    return 0;
  });
  reg(L, "tt", [](kor_State *L) -> int {
    korL_checktype(L, 1, KOR_TTABLE);
    return 0;
  });
  reg(L, "ud", [](kor_State *L) -> int {
    korL_checkudata(L, 1, "MyType");
    return 0;
  });
  reg(L, "optstr", [](kor_State *L) -> int {
    // Shows that the length is written for the default too: "x" gives x/1 and not x/99.
    size_t len = 99;
    const char *s = korL_optlstring(L, 1, "x", &len);
    kor_pushfstring(L, "%s/%d", s, static_cast<int>(len));
    return 1;
  });
  reg(L, "err", [](kor_State *L) -> int { return korL_error(L, "custom %d", 5); });
  // Asks for more slots than a stack may have, so the request fails each time. stk2 does the same
  // without the extra text.
  reg(L, "stk", [](kor_State *L) -> int {
    korL_checkstack(L, 2000000, "too many");
    return 0;
  });
  reg(L, "stk2", [](kor_State *L) -> int {
    korL_checkstack(L, 2000000, nullptr);
    return 0;
  });
  // Makes a block that passes the check in ud. The metatable is looked up by name when this runs,
  // so creating it below, after the registration, is early enough.
  reg(L, "mk", [](kor_State *L) -> int {
    kor_newuserdata(L, 8);
    korL_setmetatable(L, "MyType");
    return 1;
  });
  korL_newmetatable(L, "MyType");
  kor_pop(L, 1);
}

struct ArgCase {
  const char *rule;
  const char *code;
  const char *expected; // error message, or the result's text
};

// The scripts run under the chunk name t, so a position reads as t: and the line. Functions are
// named by how the script called them, which is why the local alias g appears and not f.
const ArgCase kArgCases[] = {
    {"a numeric string is an integer", "return f('10')", "10"},
    {"wrong type names the function and the types", "f('abc')",
     "t:1: bad argument #1 to 'f' (number expected, got string)"},
    {"missing argument reads as no value", "f()",
     "t:1: bad argument #1 to 'f' (number expected, got no value)"},
    {"a local name is the function's name", "local g = f\ng({})",
     "t:2: bad argument #1 to 'g' (number expected, got table)"},
    {"a method call does not count the receiver", "local o = {m = m}\no:m('x')",
     "t:2: bad argument #1 to 'm' (number expected, got string)"},
    {"a bad receiver", "local o = {s = s}\no:s()",
     "t:2: calling 's' on bad self (number expected, got table)"},
    {"option in the list", "return opt('b')", "1"},
    {"option default", "return opt()", "0"},
    {"option not in the list", "opt('c')", "t:1: bad argument #1 to 'opt' (invalid option 'c')"},
    {"value expected", "any()", "t:1: bad argument #1 to 'any' (value expected)"},
    {"nil is a value", "any(nil) return 'ok'", "ok"},
    {"checktype", "tt(1)", "t:1: bad argument #1 to 'tt' (table expected, got number)"},
    {"checkudata names the type", "ud({})",
     "t:1: bad argument #1 to 'ud' (MyType expected, got table)"},
    {"checkudata accepts its type", "ud(mk()) return 'ok'", "ok"},
    {"optlstring absent", "return optstr()", "x/1"},
    {"optlstring nil", "return optstr(nil)", "x/1"},
    {"optlstring given", "return optstr('abc')", "abc/3"},
    {"korL_error adds the caller's position", "\n\nerr()", "t:3: custom 5"},
    {"korL_checkstack with a message", "stk()", "t:1: stack overflow (too many)"},
    {"korL_checkstack without a message", "stk2()", "t:1: stack overflow"},
};

TEST_F(CApi, ArgumentErrorsFromKorCallers) {
  registerchecks(L);
  for (const auto &c : kArgCases) {
    kor_settop(L, 0);
    // The status is not needed: the message and the result both end up on top, and the text tells
    // them apart.
    run(L, c.code);
    EXPECT_EQ(str(L, -1), c.expected) << c.rule;
  }
}

TEST_F(CApi, ArgumentErrorsNameCFunctionsFromTheGlobals) {
  registerchecks(L);
  // Aliases of the globals must not change the name found.
  kor_pushglobaltable(L);
  kor_setglobal(L, "_G");
  // Adds forty globals that all refer to the table of globals. A search through them could find f
  // as a field of t7, for example, and the cases below require the plain name.
  for (int i = 0; i < 40; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "t%d", i);
    kor_pushglobaltable(L);
    kor_setglobal(L, name);
  }
  kor_newtable(L);
  kor_pushcfunction(L, [](kor_State *L) -> int {
    korL_checknumber(L, 1);
    return 0;
  });
  // The function is reachable only inside lib, so its name has to be built from two parts,
  // lib.check.
  kor_setfield(L, -2, "check");
  kor_setglobal(L, "lib");
  struct Case {
    const char *rule;
    const char *global; // null: an unreachable function
    const char *field;
    const char *expected;
  } cases[] = {
      {"a direct global", "f", nullptr, "bad argument #1 to 'f' (number expected, got boolean)"},
      {"a field of a global table", "lib", "check",
       "bad argument #1 to 'lib.check' (number expected, got boolean)"},
      {"not reachable", nullptr, nullptr, "bad argument #1 to '?' (number expected, got boolean)"},
  };
  for (const auto &c : cases) {
    kor_settop(L, 0);
    if (c.global == nullptr) {
      // A new function stored in no table, so the search finds no name and the message shows '?'.
      kor_pushcfunction(L, [](kor_State *L) -> int {
        korL_checknumber(L, 1);
        return 0;
      });
    } else {
      kor_getglobal(L, c.global);
      if (c.field != nullptr) {
        kor_getfield(L, -1, c.field);
        // Removes the table from below the function, leaving the function where the call expects
        // it.
        kor_remove(L, -2);
      }
    }
    kor_pushboolean(L, 1);
    // The host calls directly, with no Kor instruction to take a name from, so the name has to
    // come from the search through the globals.
    EXPECT_EQ(kor_pcall(L, 1, 0, 0), KOR_ERRRUN) << c.rule;
    EXPECT_EQ(str(L, -1), c.expected) << c.rule << ": called from the host, no position";
  }
}

TEST_F(CApi, ArgErrorWithoutCallInformation) {
  // A thread that never ran has no call at level 0; its error reaches the
  // protected call of the main thread.
  kor_newthread(L);
  kor_pushcfunction(
      L, [](kor_State *L) -> int { return korL_argerror(kor_tothread(L, 1), 2, "extra"); });
  // Passes the new thread as the argument; the function raises the error on that thread and not on
  // its own.
  kor_pushvalue(L, 1);
  EXPECT_EQ(kor_pcall(L, 1, 0, 0), KOR_ERRRUN);
  // With no call to ask, the message has neither a function name nor a position.
  EXPECT_EQ(str(L, -1), "bad argument #2 (extra)");
}

// ---- tracebacks -------------------------------------------------------------------------------

std::string captured;

int tb(kor_State *L) {
  // The first state receives the text and the second is the one walked, here the same. Level 1
  // leaves out this function, which would be level 0.
  korL_traceback(L, L, "msg", 1);
  // Kept outside the state because the script gets no result from this function.
  captured = kor_tostring(L, -1);
  return 0;
}

// Depth d of r gives levels: 1 .. d+1 for r, d+2 for the main chunk.
const char *kDeep = "local function r(n)\n"
                    "  if n == 0 then local t = tb() return t end\n"
                    "  local v = r(n - 1)\n"
                    "  return v\n"
                    "end\n"
                    "local res = r(...)\n"
                    "return res\n";

std::string deepline(int level, int count) {
  if (level == count) return "\n\tdeep:6: in main chunk";
  return level == 1 ? "\n\tdeep:2: in function 'r'" : "\n\tdeep:3: in function 'r'";
}

TEST_F(CApi, TracebackElidesTheMiddleOfADeepStack) {
  reg(L, "tb", tb);
  struct Case {
    const char *rule;
    int levels;
    int first_tail; // first level listed after "...", 0 for no elision
  } cases[] = {
      {"30 levels: 1 to 10, then 20 to 30", 30, 20},
      {"23 levels: the first that is elided", 23, 13},
      {"22 levels: nothing elided", 22, 0},
      {"3 levels", 3, 0},
  };
  for (const auto &c : cases) {
    kor_settop(L, 0);
    ASSERT_EQ(korL_loadbuffer(L, kDeep, std::strlen(kDeep), "=deep"), KOR_OK);
    // The recursion with argument n makes n + 1 frames of r, and the main chunk adds one. For 30
    // levels n is 28: 29 frames of r and the chunk.
    kor_pushnumber(L, c.levels - 2);
    captured.clear();
    ASSERT_EQ(kor_pcall(L, 1, 0, 0), KOR_OK) << str(L, -1);
    std::string expected = "msg\nstack traceback:";
    if (c.first_tail == 0) {
      for (int i = 1; i <= c.levels; i++)
        expected += deepline(i, c.levels);
    } else {
      // A long traceback shows the first 10 levels and the last 11. With 23 levels that leaves out
      // 11 and 12 and goes on from 13; with 22 all are shown.
      for (int i = 1; i <= 10; i++)
        expected += deepline(i, c.levels);
      expected += "\n\t...";
      for (int i = c.first_tail; i <= c.levels; i++)
        expected += deepline(i, c.levels);
    }
    EXPECT_EQ(captured, expected) << c.rule;
  }
}

TEST_F(CApi, TracebackDescribesEachKindOfFunction) {
  reg(L, "tb", tb);
  reg(L, "callit", [](kor_State *L) -> int {
    // Calls its first argument with the rest as arguments. The function itself is not counted,
    // hence the minus one; here that gives 0.
    kor_call(L, kor_gettop(L) - 1, 0);
    return 0;
  });
  // f calls g as a tail call, so the frame of f is replaced and a marker stands in its place. g
  // then has no caller to name it and is shown by the line of its definition, as is k, which was
  // called from C. The results go through locals elsewhere to avoid further tail calls.
  const char *code = "local function g() local t = tb() return t end\n"
                     "local function f() return g() end\n"
                     "local k = function() local x = f() return x end\n"
                     "callit(k)\n"
                     "return 0\n";
  ASSERT_EQ(korL_loadbuffer(L, code, std::strlen(code), "=tc"), KOR_OK);
  captured.clear();
  ASSERT_EQ(kor_pcall(L, 0, 0, 0), KOR_OK) << str(L, -1);
  EXPECT_EQ(captured, "msg\nstack traceback:"
                      "\n\ttc:1: in function <tc:1>"
                      "\n\t(...tail calls...)"
                      "\n\ttc:3: in function <tc:3>"
                      "\n\t[C]: in function 'callit'"
                      "\n\ttc:4: in main chunk");
  // From the host: a C function found among the globals, or not.
  kor_settop(L, 0);
  kor_CFunction here = [](kor_State *L) -> int {
    // Level 0 includes the running function itself, and with a null message the text begins at the
    // heading.
    korL_traceback(L, L, nullptr, 0);
    return 1;
  };
  reg(L, "here", here);
  kor_getglobal(L, "here");
  ASSERT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK);
  EXPECT_EQ(str(L, -1), "stack traceback:\n\t[C]: in function 'here'");
  // Removes the only global reference, so the search finds no name for the same function and the
  // line ends in "in ?".
  kor_pushnil(L);
  kor_setglobal(L, "here");
  kor_pushcfunction(L, here);
  ASSERT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK);
  EXPECT_EQ(str(L, -1), "stack traceback:\n\t[C]: in ?");
}

TEST_F(CApi, TracebackOfAnotherThread) {
  reg(L, "y", [](kor_State *L) -> int { return kor_yield(L, 0); });
  kor_State *co = kor_newthread(L);
  const char *code = "local function w() y() end\nw()\n";
  // Loads the chunk onto the stack of the coroutine, where the resume expects the function.
  ASSERT_EQ(korL_loadbuffer(co, code, std::strlen(code), "=co"), KOR_OK);
  ASSERT_EQ(kor_resume(co, L, 0), KOR_YIELD);
  // The text goes to L while the frames come from the suspended co. Level 0 is y, the function
  // that yielded.
  korL_traceback(L, co, "in co", 0);
  EXPECT_EQ(str(L, -1), "in co\nstack traceback:"
                        "\n\t[C]: in function 'y'"
                        "\n\tco:1: in function 'w'"
                        "\n\tco:2: in main chunk");
  // A C body reached from no instruction is named from the globals, though
  // its suspended frame no longer points at it.
  kor_settop(L, 0);
  reg(L, "cbody", [](kor_State *L) -> int {
    kor_pushnumber(L, 1);
    kor_pushnumber(L, 2);
    kor_pushnumber(L, 3);
    // Yields the top value of three, so the frame is suspended with values still below it.
    return kor_yield(L, 1);
  });
  kor_State *co2 = kor_newthread(L);
  // Both threads share one table of globals, so the function registered through L can be fetched
  // from the new thread.
  kor_getglobal(co2, "cbody");
  ASSERT_EQ(kor_resume(co2, L, 0), KOR_YIELD);
  korL_traceback(L, co2, nullptr, 0);
  EXPECT_EQ(str(L, -1), "stack traceback:\n\t[C]: in function 'cbody'");
}

// ---- length, string conversion, registration ---------------------------------------------

TEST_F(CApi, TolstringForEveryKind) {
  kor_newtable(L);
  const void *p = kor_topointer(L, 1);
  // The expected address is written by the library's own %p, so the test does not depend on how
  // the platform prints pointers.
  EXPECT_EQ(std::string(korL_tolstring(L, 1, nullptr)),
            std::string("table: ") + kor_pushfstring(L, "%p", p));
  kor_settop(L, 0);
  struct Case {
    const char *rule;
    void (*push)(kor_State *L);
    const char *expected;
  } cases[] = {
      {"true", [](kor_State *L) { kor_pushboolean(L, 1); }, "true"},
      {"false", [](kor_State *L) { kor_pushboolean(L, 0); }, "false"},
      {"nil", [](kor_State *L) { kor_pushnil(L); }, "nil"},
      {"a number", [](kor_State *L) { kor_pushnumber(L, 12); }, "12"},
      {"a string", [](kor_State *L) { kor_pushstring(L, "s"); }, "s"},
  };
  for (const auto &c : cases) {
    kor_settop(L, 0);
    c.push(L);
    size_t len = 0;
    EXPECT_EQ(std::string(korL_tolstring(L, 1, &len)), c.expected) << c.rule;
    EXPECT_EQ(len, std::strlen(c.expected)) << c.rule;
    // The text is pushed above the value and the value stays unchanged, unlike the conversion in
    // place by kor_tolstring.
    EXPECT_EQ(kor_gettop(L), 2) << c.rule;
  }
  kor_settop(L, 0);
  // Two metatables, left in slots 1 and 2: the first gives text, the second gives a table, which
  // has none.
  ASSERT_EQ(run(L, "return {__tostring = function() return 'obj' end},"
                   "       {__tostring = function() return {} end}"),
            KOR_OK);
  kor_newtable(L);
  kor_pushvalue(L, 1);
  kor_setmetatable(L, -2);
  EXPECT_STREQ(korL_tolstring(L, -1, nullptr), "obj");
  // Drops the first object and its text, keeping the two metatables.
  kor_settop(L, 2);
  kor_newtable(L);
  kor_pushvalue(L, 2);
  kor_setmetatable(L, -2);
  size_t len = 99;
  EXPECT_EQ(korL_tolstring(L, -1, &len), nullptr) << "a __tostring result without text";
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(kor_istable(L, -1)) << "the result is pushed all the same";
  // The two metatables, the object and the pushed result make four.
  EXPECT_EQ(kor_gettop(L), 4);
}

TEST_F(CApi, LenMustBeANumber) {
  ASSERT_EQ(run(L, "return {__len = function() return 'x' end}"), KOR_OK);
  kor_setglobal(L, "mt");
  // The function captures nothing, so the metatable reaches it through the global mt.
  int st = protect(L, [](kor_State *L) -> int {
    kor_newtable(L);
    kor_getglobal(L, "mt");
    kor_setmetatable(L, -2);
    korL_len(L, -1);
    return 0;
  });
  EXPECT_EQ(st, KOR_ERRRUN);
  EXPECT_EQ(str(L, -1), "object length is not a number");
  kor_settop(L, 0);
  kor_pushstring(L, "abc");
  EXPECT_EQ(korL_len(L, 1), 3);
}

TEST_F(CApi, GsubReplacesPlainOccurrences) {
  // The pattern is plain text: the "." matches a dot only. Matches do not overlap and are taken
  // from the left, so in "aaa" the first two letters become "b" and the third stays. An empty
  // pattern changes nothing.
  struct Case {
    const char *s, *p, *r, *expected;
  } cases[] = {
      {"a.b.c", ".", "/", "a/b/c"}, {"aaa", "aa", "b", "ba"}, {"none", "x", "y", "none"},
      {"x", "x", "", ""},           {"ab", "", "-", "ab"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(korL_gsub(L, c.s, c.p, c.r), c.expected) << c.s << " " << c.p;
    kor_pop(L, 1);
  }
}

// Opens a module for korL_requiref. Its argument is the module's name, which it stores in the new
// table so that the test can see what was passed.
int openmod(kor_State *L) {
  kor_newtable(L);
  kor_pushvalue(L, 1);
  kor_setfield(L, -2, "name");
  return 1;
}

TEST_F(CApi, RequirefAndSetfuncs) {
  korL_requiref(L, "quiet", openmod, 0);
  EXPECT_EQ(kor_gettop(L), 1) << "the module stays on the stack";
  kor_getfield(L, 1, "name");
  EXPECT_EQ(str(L, -1), "quiet");
  kor_getglobal(L, "quiet");
  EXPECT_TRUE(kor_isnil(L, -1)) << "glb false: no global";
  // The modules are recorded in this registry table under their names; the comparison shows that
  // it holds the same table that was returned.
  kor_getfield(L, KOR_REGISTRYINDEX, "_LOADED");
  kor_getfield(L, -1, "quiet");
  EXPECT_TRUE(kor_rawequal(L, 1, -1));
  kor_settop(L, 0);
  korL_requiref(L, "loud", openmod, 1);
  kor_getglobal(L, "loud");
  EXPECT_TRUE(kor_rawequal(L, 1, -1));
  kor_settop(L, 0);

  // The list ends at the entry with a null name.
  static const korL_Reg funcs[] = {{"up",
                                    [](kor_State *L) -> int {
                                      kor_pushvalue(L, kor_upvalueindex(1));
                                      return 1;
                                    }},
                                   {nullptr, nullptr}};
  kor_newtable(L);
  kor_pushstring(L, "shared");
  // Takes one upvalue from the top and gives it to the functions it stores in the table below. The
  // result of up proves that it arrived.
  korL_setfuncs(L, funcs, 1);
  EXPECT_EQ(kor_gettop(L), 1) << "the upvalues are popped";
  kor_getfield(L, 1, "up");
  ASSERT_EQ(kor_pcall(L, 0, 1, 0), KOR_OK);
  EXPECT_EQ(str(L, -1), "shared");
  kor_settop(L, 0);
  kor_newtable(L);
  // Both calls push the subtable, so slots 2 and 3 must hold the same one. The return value tells
  // whether it was already there.
  EXPECT_EQ(korL_getsubtable(L, 1, "sub"), 0) << "created";
  EXPECT_EQ(korL_getsubtable(L, 1, "sub"), 1) << "found";
  EXPECT_TRUE(kor_rawequal(L, 2, 3));
}

TEST_F(CApi, UserdataTypes) {
  EXPECT_EQ(korL_newmetatable(L, "T"), 1);
  // The second call creates nothing, but pushes the table registered first, so the caller has one
  // on top either way.
  EXPECT_EQ(korL_newmetatable(L, "T"), 0) << "the name is taken";
  EXPECT_TRUE(kor_rawequal(L, 1, 2)) << "the existing table is left";
  kor_settop(L, 0);
  void *p = kor_newuserdata(L, 4);
  EXPECT_EQ(korL_testudata(L, 1, "T"), nullptr) << "no metatable yet";
  // Finds the metatable by its name and sets it for the value on top, here the userdata.
  korL_setmetatable(L, "T");
  EXPECT_EQ(korL_testudata(L, 1, "T"), p);
  EXPECT_EQ(korL_testudata(L, 1, "U"), nullptr);
  EXPECT_EQ(kor_gettop(L), 1) << "testudata leaves the stack";
  // Carries the same address as the typed block, so what is tested is the kind of value and not
  // the pointer.
  kor_pushlightuserdata(L, p);
  EXPECT_EQ(korL_testudata(L, 2, "T"), nullptr) << "a light userdata is no typed block";
  // When the field is missing nothing is pushed, and the same holds for korL_callmeta below; the
  // final count of 2 confirms it.
  EXPECT_EQ(korL_getmetafield(L, 1, "__name"), 0);
  EXPECT_EQ(korL_callmeta(L, 1, "__tostring"), 0);
  EXPECT_EQ(kor_gettop(L), 2);
}

// ---- results of file and process operations ------------------------------------------------

TEST_F(CApi, FileAndExecResults) {
  EXPECT_EQ(korL_fileresult(L, 1, "x"), 1);
  EXPECT_EQ(dump(L), "boolean");
  kor_settop(L, 0);
  // Set directly before the call, because the failure message and the code are taken from errno
  // and other calls may change it.
  errno = ENOENT;
  EXPECT_EQ(korL_fileresult(L, 0, "x"), 3);
  EXPECT_EQ(dump(L),
            "nil \"x: " + std::string(std::strerror(ENOENT)) + "\" " + std::to_string(ENOENT));
  kor_settop(L, 0);
  errno = ENOENT;
  // Without a name the message is the system's text alone, with no prefix.
  EXPECT_EQ(korL_fileresult(L, 0, nullptr), 3);
  EXPECT_EQ(str(L, 2), std::strerror(ENOENT));
  struct Case {
    const char *rule;
    // The raw status as waitpid gives it on Linux, with the exit code in the second byte and a
    // signal number in the low bits. So 256 is exit code 1, and a plain 9 is signal 9.
    int stat;
    const char *expected;
  } cases[] = {
      {"success", 0, "boolean \"exit\" 0"},
      {"exit status 1 is decoded", 256, "nil \"exit\" 1"},
      {"exit status 3", 3 << 8, "nil \"exit\" 3"},
      {"killed by signal 9", 9, "nil \"signal\" 9"},
  };
  for (const auto &c : cases) {
    kor_settop(L, 0);
    EXPECT_EQ(korL_execresult(L, c.stat), 3) << c.rule;
    EXPECT_EQ(dump(L), c.expected) << c.rule;
  }
  kor_settop(L, 0);
  // A status of -1 means that the command could not be run at all, so the result is built from
  // errno in the form of a file error.
  errno = EACCES;
  EXPECT_EQ(korL_execresult(L, -1), 3);
  EXPECT_EQ(dump(L),
            "nil \"" + std::string(std::strerror(EACCES)) + "\" " + std::to_string(EACCES));
}

// ---- collector control, version, panic ------------------------------------------------------

TEST_F(CApi, CollectorRequests) {
  // Setting a parameter returns its old value, so the first call reveals the default and the
  // second both restores it and reads back the 150.
  EXPECT_EQ(kor_gc(L, KOR_GCSETPAUSE, 150), 200);
  EXPECT_EQ(kor_gc(L, KOR_GCSETPAUSE, 200), 150);
  EXPECT_EQ(kor_gc(L, KOR_GCSETSTEPMUL, 300), 200);
  EXPECT_EQ(kor_gc(L, KOR_GCSETMAJORINC, 100), 200);
  // An unknown request is answered with -1.
  EXPECT_EQ(kor_gc(L, 99, 0), -1);
  EXPECT_EQ(kor_gc(L, KOR_GCISRUNNING, 0), 1);
  EXPECT_EQ(kor_gc(L, KOR_GCSTOP, 0), 0);
  EXPECT_EQ(kor_gc(L, KOR_GCISRUNNING, 0), 0);
  EXPECT_EQ(kor_gc(L, KOR_GCRESTART, 0), 0);
  EXPECT_EQ(kor_gc(L, KOR_GCISRUNNING, 0), 1);
  auto bytes = [&] {
    // The size comes in two parts, whole kilobytes and the bytes left over, which stay below 1024.
    // They are joined here for an exact figure.
    return static_cast<long>(kor_gc(L, KOR_GCCOUNT, 0)) * 1024 + kor_gc(L, KOR_GCCOUNTB, 0);
  };
  // A full collection first, so that old garbage does not blur the difference measured below.
  kor_gc(L, KOR_GCCOLLECT, 0);
  long before = bytes();
  EXPECT_LT(kor_gc(L, KOR_GCCOUNTB, 0), 1024);
  kor_newuserdata(L, 100000);
  EXPECT_GE(bytes() - before, 100000);
  kor_pop(L, 1);
  kor_gc(L, KOR_GCCOLLECT, 0);
  EXPECT_LT(bytes() - before, 1000) << "an unreachable block is freed";
  int finished = 0;
  // The limit turns a cycle that never ends into a failed check instead of a test that hangs.
  for (int i = 0; i < 100000 && !finished; i++)
    finished = kor_gc(L, KOR_GCSTEP, 0);
  EXPECT_EQ(finished, 1) << "steps finish a cycle";
  // Switches to generational mode, does some work in it and switches back, to see that the
  // collector gets through both changes.
  EXPECT_EQ(kor_gc(L, KOR_GCGEN, 0), 0);
  kor_newuserdata(L, 1000);
  kor_gc(L, KOR_GCSTEP, 0);
  EXPECT_EQ(kor_gc(L, KOR_GCINC, 0), 0);
  kor_gc(L, KOR_GCCOLLECT, 0);
}

TEST_F(CApi, VersionCheck) {
  // The version can be asked with a state or without one, and both calls give the same address,
  // not just equal numbers.
  EXPECT_EQ(kor_version(L), kor_version(nullptr)) << "one core";
  EXPECT_EQ(*kor_version(nullptr), 502);
  int st = protect(L, [](kor_State *L) -> int {
    korL_checkversion(L);
    return 0;
  });
  EXPECT_EQ(st, KOR_OK);
  st = protect(L, [](kor_State *L) -> int {
    // Asks for another version number than the core has. The mismatch is raised as an error, which
    // the protected call catches.
    korL_checkversion_(L, 501);
    return 0;
  });
  EXPECT_EQ(st, KOR_ERRRUN);
  EXPECT_EQ(str(L, -1), "version mismatch: app. needs 501, Kor core provides 502");
}

TEST_F(CApi, AllocatorAndPanicAccessors) {
  // Starts as a non-null pointer, its own address, so finding null afterwards proves that the call
  // wrote it.
  void *ud = &ud;
  kor_Alloc f = kor_getallocf(L, &ud);
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(ud, nullptr) << "the standard allocator has no data";
  // Keeps the same function and changes just its data pointer, which must come back from the next
  // query.
  kor_setallocf(L, f, &ud);
  void *ud2 = nullptr;
  EXPECT_EQ(kor_getallocf(L, &ud2), f);
  EXPECT_EQ(ud2, &ud);
  kor_setallocf(L, f, nullptr);
  // Freeing and shrinking through the standard allocator.
  void *block = f(nullptr, nullptr, 0, 64);
  ASSERT_NE(block, nullptr);
  block = f(nullptr, block, 64, 16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(f(nullptr, block, 16, 0), nullptr);
  // Setting a panic function returns the one before it, so the second call puts the original back
  // and also confirms that boom was installed.
  kor_CFunction old = kor_atpanic(L, boom);
  EXPECT_NE(old, nullptr) << "korL_newstate installs a panic function";
  EXPECT_EQ(kor_atpanic(L, old), boom);
}

// No fixture is used: the statement runs in a child process, which makes its own state and ends
// when the panic function aborts.
TEST(CApiPanic, UnprotectedErrorPrintsAndAborts) {
  EXPECT_DEATH(
      {
        kor_State *L = korL_newstate();
        kor_pushstring(L, "oops");
        kor_error(L);
      },
      "PANIC: unprotected error in call to Kor API \\(oops\\)");
  EXPECT_DEATH(
      {
        kor_State *L = korL_newstate();
        kor_newtable(L);
        kor_error(L);
      },
      "PANIC: unprotected error in call to Kor API \\(\\(error object is not a string\\)\\)");
}

#ifdef KOR_API_CHECK
// With the checks on, in any build type, a host's misuse is reported on
// standard error with the check's message and the process aborts.
int fiveresults(kor_State *L) {
  // Pushes one value, and the return below claims five.
  kor_pushnumber(L, 1);
  return 5;
}

struct MisuseCase {
  const char *rule;
  // Run in the child process on a new state, and expected not to return.
  void (*misuse)(kor_State *L);
  const char *message;
};
// For the counting cases, the function itself is one of the elements needed: a call with 2
// arguments needs 3 values and finds 2, and a resume with 1 argument needs 2 and finds 1.
const MisuseCase kMisuses[] = {
    {"insert moves stack slots: a pseudo-index has none",
     [](kor_State *L) {
       kor_pushnumber(L, 1);
       kor_insert(L, KOR_REGISTRYINDEX);
     },
     "pseudo-index where a stack index is needed"},
    {"remove moves stack slots: a pseudo-index has none",
     [](kor_State *L) {
       kor_pushnumber(L, 1);
       kor_remove(L, kor_upvalueindex(1));
     },
     "pseudo-index where a stack index is needed"},
    {"a C function returns no more results than it pushed",
     [](kor_State *L) {
       kor_pushcfunction(L, fiveresults);
       kor_call(L, 0, 0);
     },
     "C function returned more results than it pushed"},
    {"a C function called from Kor code, too",
     [](kor_State *L) {
       kor_pushcfunction(L, fiveresults);
       kor_setglobal(L, "five");
       (void)korL_dostring(L, "five()");
     },
     "C function returned more results than it pushed"},
    {"a call needs the function and every argument counted",
     [](kor_State *L) {
       kor_pushcfunction(L, fiveresults);
       kor_pushnumber(L, 1);
       kor_call(L, 2, 0);
     },
     "not enough elements"},
    {"a resume needs the function and every argument counted",
     [](kor_State *L) {
       kor_State *co = kor_newthread(L);
       kor_pushcfunction(co, fiveresults);
       (void)kor_resume(co, L, 1);
     },
     "not enough elements"},
    {"an index past the top of the call's stack room",
     [](kor_State *L) { (void)kor_type(L, 1000); }, "unacceptable index"},
};

TEST(CApiCheck, MisuseIsReportedAndAborts) {
  for (const MisuseCase &c : kMisuses) {
    // The message text is matched as a regular expression against the standard error of the child.
    EXPECT_DEATH(
        {
          kor_State *L = korL_newstate();
          c.misuse(L);
        },
        std::string("kor: API check failed: ") + c.message)
        << c.rule;
  }
}
#endif

} // namespace
