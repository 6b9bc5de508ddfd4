// compiler_test.cpp -- the compiler seen through kor_load: the exact text of
// every family of syntax error, pathological input that must end in an error
// and never in a crash, and golden listings of the code generated for the
// constructs whose instructions matter.
//
// Golden listings live in tests/listing/<name>.kor with the expected full
// listing in <name>.lst (prototype addresses replaced by <p1>, <p2> ... in
// order of appearance). Run with KOR_REGEN_LISTINGS=1 to rewrite the .lst
// files, then review the diff like code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "kor.h"

#include "compiler/opcodes.h"
#include "core/object.h"
#include "core/state.h"

#include "korc/listing.h"

#include "test_host.h"

namespace {

// A cursor over text that string_reader moves forward in place. It doesn't own the bytes, so the
// string behind it must outlive the load, and a second load needs a fresh StringSource because the
// first one uses it up.
struct StringSource {
  const char *text;
  size_t size;
  size_t block; // bytes handed out per reader call (0: all at once)
};

// Reader callback for kor_load. It returns the next block and moves the cursor past it. Ten bytes
// with block 4 come out as 4, 4 and 2, and the next call returns null with size 0, which ends the
// stream. An empty text ends at the first call.
const char *string_reader(kor_State *, void *ud, size_t *size) {
  StringSource *s = static_cast<StringSource *>(ud);
  if (s->size == 0) {
    *size = 0;
    return nullptr;
  }
  // The block is cut to what is left. Without that, the unsigned subtraction from size below would
  // wrap on the last short block.
  size_t n = (s->block == 0 || s->block > s->size) ? s->size : s->block;
  // The pointer is taken before the cursor moves. It points into the caller's own text, so nothing
  // is copied here and earlier blocks stay valid.
  const char *p = s->text;
  s->text += n;
  s->size -= n;
  *size = n;
  return p;
}

// gtest builds a new fixture for each test, so globals and loaded chunks don't carry over between
// tests. Within one test, the cases share a single state.
class Compiler : public ::testing::Test {
protected:
  kor_State *L = nullptr;
  void SetUp() override {
    L = kor_newstate(kortest::plain_alloc, nullptr);
    ASSERT_NE(L, nullptr);
  }
  // Closing the state also covers a test that an ASSERT left early with a closure still on the
  // stack.
  void TearDown() override { kor_close(L); }

  // Loads text as chunk "=src"; returns the status and sets msg to the error
  // message (empty on success). The stack is left as it was.
  int load(const std::string &text, std::string *msg = nullptr, size_t block = 0,
           const char *name = "=src") {
    // The length is passed explicitly, so NUL bytes inside the text reach the lexer. The case "x =
    // \0" depends on all five bytes being delivered.
    StringSource src{text.data(), text.size(), block};
    // Taken before the load, so the settop at the end drops whatever kor_load pushed, be it the
    // closure or the error message.
    int top = kor_gettop(L);
    int status = kor_load(L, string_reader, &src, name, nullptr);
    if (msg) {
      // Tests reuse one string over several loads. Clearing it first keeps an old message from
      // being reported after a success.
      msg->clear();
      if (status != KOR_OK) {
        size_t len = 0;
        // The bytes must be copied before settop. Once the message is off the stack, the collector
        // may free it.
        const char *s = kor_tolstring(L, -1, &len);
        if (s) msg->assign(s, len);
      }
    }
    kor_settop(L, top);
    return status;
  }
};

// Joins n copies of s; zero gives an empty string. n must not be negative, because the cast to
// size_t would turn it into a huge reservation.
std::string repeat(const std::string &s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    out += s;
  return out;
}

// ---- syntax errors ------------------------------------------------------------------

struct ErrorCase {
  const char *rule;
  // A std::string and not a char pointer, because some sources contain NUL bytes and others are
  // assembled at run time.
  std::string source;
  // Compared as a whole, including the "src:line:" prefix, which comes from the default chunk name
  // "=src" of load.
  std::string message;
};

// Builds one statement: n = 3 gives "local a1, a2, a3 = 1". The names all come before the '=',
// which is why the error for 201 names is reported near '='. n must be at least 1.
std::string many_locals(int n) {
  std::string s = "local a1";
  for (int i = 2; i <= n; i++)
    s += ", a" + std::to_string(i);
  return s + " = 1";
}

// Main chunk with 199 locals and a local function on line 2 with 60 more, and
// a function on line 3 that refers to all of them: its 256th upvalue fails.
std::string many_upvalues() {
  // One function can hold at most 200 locals, so exceeding 255 upvalues takes two enclosing
  // functions. These 199 names plus the local function f make exactly 200, so the main chunk stays
  // within its own limit.
  std::string s = "local a1";
  for (int i = 2; i <= 199; i++)
    s += ", a" + std::to_string(i);
  // f captures just the 199 outer names as upvalues, so it stays below the limit itself and the
  // error can arise in the inner function alone.
  s += "\nlocal function f() local b1";
  for (int i = 2; i <= 60; i++)
    s += ", b" + std::to_string(i);
  s += "\nreturn function() return a1";
  // Each name used here is a new upvalue of the inner function. The 199 outer ones come first, so
  // b57 is the 256th (199 + 57). The error is raised there, with the '+' after b57 as the current
  // token, and b58 to b60 are never reached.
  for (int i = 2; i <= 199; i++)
    s += " + a" + std::to_string(i);
  for (int i = 1; i <= 60; i++)
    s += " + b" + std::to_string(i);
  return s + " end end";
}

// The table is built at the first call and then shared by the two tests that run it, once with
// whole texts and once byte by byte. Both must produce the same messages.
const std::vector<ErrorCase> &error_cases() {
  static const std::vector<ErrorCase> cases = {
      // Lexical errors.
      {"end of stream inside a short string", "x = 'abc", "src:1: unfinished string near <eof>"},
      {"a line break inside a short string shows the text read so far", "\n\nx = \"abc\ny\"",
       "src:3: unfinished string near '\"abc'"},
      {"a backslash at the end of the stream", "x = 'a\\", "src:1: unfinished string near <eof>"},
      {"unfinished long string, on the line where the stream ends", "x = [==[abc\ndef]=]",
       "src:2: unfinished long string near <eof>"},
      {"unfinished long comment", "--[[ a\n\n comment",
       "src:3: unfinished long comment near <eof>"},
      {"'[' followed by '=' but no second bracket", "x = [==x]",
       "src:1: invalid long string delimiter near '[=='"},
      {"unknown escape", "x = '\\q'", "src:1: invalid escape sequence near '\\q'"},
      {"decimal escape above 255", "x = '\\256'", "src:1: decimal escape too large near '\\256'"},
      {"three digits at most are read", "x = '\\3000'",
       "src:1: decimal escape too large near '\\300'"},
      {"hexadecimal escape with a bad second digit", "x = '\\x5g'",
       "src:1: hexadecimal digit expected near '\\x5g'"},
      {"hexadecimal escape cut by the delimiter", "x = '\\x4'",
       "src:1: hexadecimal digit expected near '\\x4''"},
      {"hexadecimal escape at the end of the stream", "x = '\\x",
       "src:1: hexadecimal digit expected near '\\x'"},
      {"letters after digits", "x = 3f", "src:1: malformed number near '3f'"},
      {"exponent without digits", "x = 1e+", "src:1: malformed number near '1e+'"},
      {"two decimal points", "x = 1..2", "src:1: malformed number near '1..2'"},
      {"a hexadecimal prefix without digits", "x = 0x", "src:1: malformed number near '0x'"},
      {"an exponent marker without digits", "x = 3e", "src:1: malformed number near '3e'"},
      // Printable texts of tokens in messages.
      {"a control byte is shown by its code", "x = \x01", "src:1: unexpected symbol near char(1)"},
      {"a NUL byte outside strings is token 0, which has no near part", std::string("x = \0", 5),
       "src:1: unexpected symbol"},
      {"a byte above 0x7F is a single-byte token", "x = \xC3",
       "src:1: unexpected symbol near char(195)"},
      {"a printable single byte is quoted", "x = @", "src:1: unexpected symbol near '@'"},
      {"reserved words are quoted", "x = end", "src:1: unexpected symbol near 'end'"},
      {"names are quoted with their text", "f x", "src:1: syntax error near 'x'"},
      {"numerals are quoted with their text", "f 12", "src:1: syntax error near '12'"},
      {"strings are quoted with their delimiters", "x = 1 'a'",
       "src:1: unexpected symbol near ''a''"},
      {"long strings are quoted with their brackets", "[==[x]==]",
       "src:1: unexpected symbol near '[==[x]==]'"},
      // Line counting.
      {"\\r\\n counts one line", "x = 1\r\n\r\n$", "src:3: unexpected symbol near '$'"},
      {"\\n\\r counts one line", "x = 1\n\r\n\r$", "src:3: unexpected symbol near '$'"},
      {"\\n\\n counts two lines", "x = 1\n\n$", "src:3: unexpected symbol near '$'"},
      {"\\r alone counts one line", "x = 1\r\r$", "src:3: unexpected symbol near '$'"},
      {"\\z skips line breaks and counts them", "x = 'a\\z\n\n  b' $",
       "src:3: unexpected symbol near '$'"},
      {"a line continuation in a string counts the line", "x = 'a\\\nb' $",
       "src:2: unexpected symbol near '$'"},
      // Expected tokens.
      {"tokens after a return", "return 1 x", "src:1: <eof> expected near 'x'"},
      {"missing closer on the same line", "if x then", "src:1: 'end' expected near <eof>"},
      {"missing closer of a construct on another line", "while x do\n\n",
       "src:3: 'end' expected (to close 'while' at line 1) near <eof>"},
      {"missing ')' of a call opened earlier", "f(a,\nb",
       "src:2: ')' expected (to close '(' at line 1) near <eof>"},
      {"missing '}' of a constructor", "x = {1, 2\n,3",
       "src:2: '}' expected (to close '{' at line 1) near <eof>"},
      {"missing ']'", "x = t[1", "src:1: ']' expected near <eof>"},
      {"missing 'then'", "if x end", "src:1: 'then' expected near 'end'"},
      {"missing 'until'", "repeat x = 1", "src:1: 'until' expected near <eof>"},
      {"missing name after local", "local 1", "src:1: <name> expected near '1'"},
      {"missing '=' in a record field", "x = {[1] 2}", "src:1: '=' expected near '2'"},
      {"missing '::' after a label name", "::a x = 1", "src:1: '::' expected near 'x'"},
      {"bad parameter", "function f(a, 1) end", "src:1: <name> or '...' expected near '1'"},
      {"nothing after '...' in a parameter list", "function f(..., a) end",
       "src:1: ')' expected near ','"},
      {"for without '=' or 'in'", "for x do end", "src:1: '=' or 'in' expected near 'do'"},
      {"numeric for without a limit", "for i = 1 do end", "src:1: ',' expected near 'do'"},
      // Expressions.
      {"a token that starts no expression", "x = = 1", "src:1: unexpected symbol near '='"},
      {"an expression cut by the end", "f(", "src:1: unexpected symbol near <eof>"},
      {"method call without arguments", "x = a:b", "src:1: function arguments expected near <eof>"},
      {"method call with a bad argument", "a:b 1", "src:1: function arguments expected near '1'"},
      {"'...' in a function without it", "function f(a) return ... end",
       "src:1: cannot use '...' outside a vararg function near '...'"},
      {"'...' of the enclosing function is not visible",
       "function f(...) return function() return ... end end",
       "src:1: cannot use '...' outside a vararg function near '...'"},
      // Statements.
      {"expression statement that is no call", "x + 1", "src:1: syntax error near '+'"},
      {"assignment to a call", "f() = 1", "src:1: syntax error near '='"},
      {"assignment to a call in a list", "x, f() = 1, 2", "src:1: syntax error near '='"},
      {"assignment to a parenthesised name", "(x) = 1", "src:1: syntax error near '='"},
      {"assignment to a constant", "x, 1 = 2", "src:1: unexpected symbol near '1'"},
      // Gotos and labels.
      {"goto without a label", "goto nowhere",
       "src:1: no visible label 'nowhere' for <goto> at line 1"},
      {"a label of an enclosing function is not visible", "::l:: function f() goto l end",
       "src:1: no visible label 'l' for <goto> at line 1"},
      {"a label in a nested block is not visible", "do ::l:: end goto l",
       "src:1: no visible label 'l' for <goto> at line 1"},
      {"break outside a loop, reported at the function's end", "\nbreak\n\n",
       "src:4: <break> at line 2 not inside a loop"},
      {"break in a nested function does not see the loop",
       "while true do local f = function() break end end",
       "src:1: <break> at line 1 not inside a loop"},
      {"a repeated label in one block",
       "::a:: x = 1\n::a::", "src:2: label 'a' already defined on line 1"},
      {"a repeated label after a nested block",
       "::a:: do ::b:: end ::a::", "src:1: label 'a' already defined on line 1"},
      {"goto into the scope of a local", "goto f\nlocal x\n::f:: print(x)",
       "src:3: <goto f> at line 1 jumps into the scope of local 'x'"},
      {"backward goto is fine but a forward one past a local followed by code is not",
       "do goto f; local a, b; ::f:: b = 1 end",
       "src:1: <goto f> at line 1 jumps into the scope of local 'a'"},
      {"a label at the end of a repeat body still sees the body's locals",
       "repeat goto c; local x; ::c:: until x",
       "src:1: <goto c> at line 1 jumps into the scope of local 'x'"},
      // Limits.
      {"201 locals in scope", many_locals(201),
       "src:1: too many local variables (limit is 200) in main function near '='"},
      {"256 upvalues in a function", many_upvalues(),
       "src:3: too many upvalues (limit is 255) in function at line 3 near '+'"},
      {"expression nesting", "x = " + repeat("(", 300) + "1" + repeat(")", 300),
       "src:1: too many C levels (limit is 200) in main function near '('"},
      {"statement nesting", repeat("do ", 300) + repeat("end ", 300),
       "src:1: too many C levels (limit is 200) in main function near 'do'"},
      {"assignment lists count as levels", "a" + repeat(", a", 300) + " = 1",
       "src:1: too many C levels (limit is 200) in main function near ','"},
      {"too many registers", "f(" + repeat("1, ", 300) + "1)",
       "src:1: function or expression too complex near '1'"},
      {"a jump too long", "while x do " + repeat("a = 1 ", 140000) + "end",
       "src:1: control structure too long near 'end'"},
  };
  return cases;
}

// Each source is handed over in one block, which makes this the plain run of the table. EXPECT is
// used so that one wrong message doesn't hide the cases after it.
TEST_F(Compiler, SyntaxErrorMessages) {
  for (const auto &c : error_cases()) {
    std::string msg;
    int status = load(c.source, &msg);
    EXPECT_EQ(KOR_ERRSYNTAX, status) << c.rule;
    EXPECT_EQ(c.message, msg) << c.rule;
  }
}

TEST_F(Compiler, ErrorsAreTheSameWhateverTheReaderBlockSize) {
  // The stream refills at block boundaries; one byte per block exercises
  // every refill path of the lexer.
  for (const auto &c : error_cases()) {
    // Keeps the number of one-byte reader calls small. In the present table this skips just the
    // jump that is too long, whose body is 140,000 statements of six bytes.
    if (c.source.size() > 4000) continue;
    std::string msg;
    // With block 1, a token such as '[==' or '\x5g' is spread over several reader calls. Its
    // quoted text must still be complete, because the expected message is the one for whole-block
    // reading.
    EXPECT_EQ(KOR_ERRSYNTAX, load(c.source, &msg, 1)) << c.rule;
    EXPECT_EQ(c.message, msg) << c.rule;
  }
}

// The source stays the same and the chunk name varies, so a difference in the message can come
// from the name alone. In the last case the name is also the source text.
TEST_F(Compiler, ChunkNamesInMessages) {
  struct NameCase {
    const char *rule, *name, *expected;
  } cases[] = {
      {"'@' names a file", "@dir/file.kor", "dir/file.kor:1: unexpected symbol near '='"},
      {"'=' names are used literally", "=stdin", "stdin:1: unexpected symbol near '='"},
      {"other names are quoted source text", "x = = 1",
       "[string \"x = = 1\"]:1: unexpected symbol near '='"},
  };
  for (const auto &c : cases) {
    std::string msg;
    EXPECT_EQ(KOR_ERRSYNTAX, load("x = = 1", &msg, 0, c.name)) << c.rule;
    EXPECT_EQ(c.expected, msg) << c.rule;
  }
}

TEST_F(Compiler, GrowthLimitOfLocalDescriptions) {
  // Each block declares one more description; one function holds 32767.
  std::string msg;
  // The local goes out of scope at each end, so at most one is active and the limit of 200 is
  // never the one that is hit. This error has status KOR_ERRRUN and its message carries no
  // "src:1:" prefix, unlike the syntax errors.
  EXPECT_EQ(KOR_ERRRUN, load(repeat("do local a end ", 32768), &msg));
  EXPECT_EQ("too many local variables (limit is 32767)", msg);
  // One block fewer must pass, which fixes the limit at exactly 32767.
  EXPECT_EQ(KOR_OK, load(repeat("do local a end ", 32767), &msg)) << msg;
}

// ---- forms that compile ---------------------------------------------------------------

TEST_F(Compiler, EveryFormCompiles) {
  // The chunks are loaded but never called, so undefined names such as f, t or pairs do no harm. A
  // form added here needs valid syntax, not a meaningful result.
  const char *sources[] = {
      "",
      ";;;",
      "x = #f() + #t.x",
      "local a, b, c = 1, 2 ; local d",
      "local function f(a, b, ...) return f, ... end",
      "function a.b.c:m(x) return self, x end",
      "function g(...) local t = {...} return select('#', ...), t end",
      "a, b.c, d[1] = 1, 2, 3, 4",
      "a[i], i = 20, i + 1",
      "if a then elseif b then else end",
      "if a then goto l end ::l::",
      "while a do if a then break end end",
      "while a do break end",
      "repeat local x = 1 until x",
      "for i = 1, 10 do end for i = 10, 1, -1 do end",
      "for k, v in pairs(t) do end for a, b, c, d in f() do end",
      "do local x; goto e; local y; ::e:: end",
      "while true do local x = 1; if x then goto continue end; local y; ::continue:: end",
      "return",
      "return;",
      "return 1, 2, f()",
      "x = {} x = {1, 2, 3,} x = {a = 1; b = 2, [3] = 4; 5}",
      "x = f{1} .. f'a' .. f[[b]] .. f\"c\"",
      "x = a.b.c[d]:e(1)(2)[3]",
      "x = not a == b or -c ^ 2 < #d and e >= f or g ~= h",
      "x = ((f())) x = (...)",
      "x = function(...) return ... end",
      "x = 1 + 2 * 3 - 4 / 5 % 6 ^ 7 .. 8 .. 9",
      "x = 0x10 + 0xA.8p1 + 1e10 + .5 + 5. + 3e-2",
      "x = '\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\'\\65\\x41\\z   \n  '",
      "--[==[ long\ncomment ]==] x = 1 -- short comment",
      "--[==x short comment, not a long one\nx = 1",
      "local _ENV = {} x = 1",
      "local t = {} t.x, t = 1, 2",
      "goto l; do ::l:: end ::l::",
  };
  for (const char *s : sources) {
    std::string msg;
    EXPECT_EQ(KOR_OK, load(s, &msg)) << s << "\n" << msg;
  }
}

TEST_F(Compiler, LimitsAreInclusive) {
  std::string msg;
  // The counterpart of the 201 locals in error_cases. Together the two cases pin the limit from
  // both sides.
  EXPECT_EQ(KOR_OK, load(many_locals(200), &msg)) << msg;
  // These 201 arguments still fit in the registers, while the 301 arguments of "too many
  // registers" in error_cases don't.
  EXPECT_EQ(KOR_OK, load("f(" + repeat("1, ", 200) + "1)", &msg)) << msg;
}

// ---- bad input ---------------------------------------------------------------------------

// Texts that must be rejected, never crash, and leave the state usable.
TEST_F(Compiler, PathologicalInputEndsInAnError) {
  struct BadCase {
    const char *rule;
    std::string source;
    // A fragment is enough, since these cases are about which limit or check stops the input and
    // not about the position it reports.
    const char *fragment; // the message must contain it
  } cases[] = {
      {"100,000 opening parentheses", "x = " + repeat("(", 100000), "C levels"},
      {"100,000 nested constructors", "x = " + repeat("{", 100000), "C levels"},
      {"100,000 nested functions", repeat("x = function() ", 100000), "C levels"},
      {"100,000 nested function statements", repeat("function f() ", 100000), "C levels"},
      {"100,000 unary operators", "x = " + repeat("- ", 100000) + "1", "C levels"},
      {"100,000 right-associative operators", "x = 1" + repeat(" ^ 1", 100000), "C levels"},
      {"100,000 nested index expressions", "x = " + repeat("a[", 100000), "C levels"},
      {"100,000 nested calls", "x = " + repeat("f(", 100000), "C levels"},
      {"100,000 nested ifs", repeat("if x then ", 100000), "C levels"},
      {"100,000 nested repeats", repeat("repeat ", 100000), "C levels"},
      {"a long string never closed", "x = [[" + repeat("abc\n", 100000), "unfinished long string"},
      {"a long comment never closed", "--[==[" + repeat("]=] ]] ]===]\n", 50000),
       "unfinished long comment"},
      {"a short string never closed", "x = '" + repeat("a", 1000000), "unfinished string"},
      {"100,000 'and' operators", "x = a" + repeat(" and a", 100000), "control structure too long"},
      {"100,000 'or' operators", "x = a" + repeat(" or a", 100000), "control structure too long"},
      {"a huge numeral with letters", "x = " + repeat("1", 1000000) + "ef", "malformed number"},
  };
  for (const auto &c : cases) {
    std::string msg;
    EXPECT_EQ(KOR_ERRSYNTAX, load(c.source, &msg)) << c.rule;
    // The message may quote the offending token, and the numeral case has a million digits, so the
    // failure output is cut to 200 characters.
    EXPECT_NE(std::string::npos, msg.find(c.fragment)) << c.rule << ": " << msg.substr(0, 200);
  }
  // Uses the same state as all the failed loads before it, so it shows that the errors left the
  // state usable.
  EXPECT_EQ(KOR_OK, load("return 1"));
}

// The accepted side of the large inputs: size alone must not cause an error when nesting and jump
// distance stay small.
TEST_F(Compiler, LargeValidInputCompiles) {
  std::string msg;
  EXPECT_EQ(KOR_OK, load("x = " + repeat("y", 1000000), &msg)) << msg;
  // Each escape is three source bytes for one character, so 300,000 bytes of source become a
  // string of 100,000.
  EXPECT_EQ(KOR_OK, load("x = '" + repeat("\\65", 100000) + "'", &msg)) << msg;
  // The string opens at level 3. The repeated text offers closers of level 0 and level 2, and the
  // lexer must pass over them all until the final "]===]".
  EXPECT_EQ(KOR_OK, load("x = [===[" + repeat("]]==]", 100000) + "]===]", &msg)) << msg;
  EXPECT_EQ(KOR_OK, load("x = " + repeat("9", 100000), &msg)) << msg; // converts to inf
  EXPECT_EQ(KOR_OK, load(repeat("x = 1\n", 100000), &msg)) << msg;
  // Many gotos to one label, forward and backward out of a block.
  EXPECT_EQ(KOR_OK, load("do " + repeat("goto l; ", 32000) + "end ::l::", &msg)) << msg;
  // The label now precedes the block, so all the jumps go backward. In the line above they wait
  // for a label that is not yet known.
  EXPECT_EQ(KOR_OK, load("::l:: do " + repeat("goto l; ", 32000) + "end", &msg)) << msg;
}

// A small deterministic generator, so every failure replays.
struct Rng {
  uint64_t s;
  // A linear congruential step; unsigned overflow wraps and is part of the method. The shift by 33
  // drops the weak low bits and leaves 31, so results are below 2^31. Every call changes the
  // state, so adding or removing a draw changes all later inputs of the test.
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
};

TEST_F(Compiler, RandomBytesNeverCrash) {
  Rng rng{12345};
  // All rounds run on one state, so damage done by one rejected text can also show up in a later
  // round.
  for (int round = 0; round < 300; round++) {
    // Lengths run from 0 to 399, so the empty text can occur. The zero bytes are placeholders that
    // the loop below overwrites.
    std::string text(rng.next() % 400, '\0');
    for (auto &ch : text)
      ch = static_cast<char>(rng.next() & 0xFF);
    if (!text.empty() && text[0] == '\033') text[0] = ' '; // source text, not a binary chunk
    // The block size is 1 to 64 and never 0, because 0 would mean the whole text at once.
    int status = load(text, nullptr, 1 + rng.next() % 64);
    // Random text may happen to be valid, so success is accepted as well. Any other status, such
    // as a memory or run-time error, fails the test.
    EXPECT_TRUE(status == KOR_OK || status == KOR_ERRSYNTAX) << "round " << round;
  }
}

TEST_F(Compiler, MutatedProgramsNeverCrash) {
  // Valid programs with a few bytes replaced by bytes that matter to the
  // lexer and the parser.
  const char *seeds[] = {
      "local t = {1, 2, x = 3, [4] = 5} for i, v in ipairs(t) do if v > 1 and not x then "
      "goto c end print(v .. 'a') ::c:: end",
      "local function f(a, ...) local b <= a repeat a = a - 1 until a < 0 return f(...) end",
      "x = [==[long]==] --[[c]] y = 'a\\z  \\x41\\065' z = 0x1p4 + 1e3 w = a.b:c(d)[e]",
      "while a do local x = function() return x end break end do goto l end ::l::",
  };
  // The literal ends in a NUL that sizeof counts, hence the "- 1" where a character is picked.
  // There is no ESC in the set, so a mutated text can't turn into a binary chunk and needs no
  // guard like the one in RandomBytesNeverCrash.
  const char alphabet[] = "()[]{}=.,;:'\"\\-+*/%^#<>~ \n\r\tx1e.[=]";
  // One generator runs through all the seeds, so adding, removing or reordering a seed changes the
  // texts made from those after it.
  Rng rng{987};
  for (const char *seed : seeds) {
    for (int round = 0; round < 400; round++) {
      // Every round starts from a fresh copy, so edits don't pile up and the text stays close to
      // the seed.
      std::string text(seed);
      // One to four bytes are replaced. Positions may repeat, so fewer may really differ, and the
      // length never changes.
      int edits = 1 + static_cast<int>(rng.next() % 4);
      for (int k = 0; k < edits; k++)
        text[rng.next() % text.size()] = alphabet[rng.next() % (sizeof(alphabet) - 1)];
      int status = load(text);
      EXPECT_TRUE(status == KOR_OK || status == KOR_ERRSYNTAX) << text;
    }
  }
}

// ---- lexical values ------------------------------------------------------------------------

// Runs "return <expr>" and returns the result as text (strings as bytes).
TEST_F(Compiler, LexicalValues) {
  struct ValueCase {
    const char *rule;
    std::string expr;
    // A std::string with an explicit length where needed, because expected values may contain NUL.
    // In the decimal escape case, \65 gives 'A', \066 gives 'B', and \0067 gives byte 6 followed
    // by a plain '7', because the fourth digit is not part of the escape.
    std::string expected; // string result
  } cases[] = {
      {"a long string skips its first line break", "[[\nabc]]", "abc"},
      {"a long string keeps later brackets of other levels", "[==[a]]b]=]c]==]", "a]]b]=]c"},
      {"line breaks in long strings become \\n", "[[a\r\nb\n\rc\rd]]", "a\nb\nc\nd"},
      {"decimal escapes read at most three digits", "'\\65\\066\\0067'", std::string("AB\0067", 4)},
      {"hexadecimal escapes", "'\\x41\\x6a'", "Aj"},
      {"\\z skips spaces and line breaks", "'a\\z  \n\n   b'", "ab"},
      {"a line continuation is one \\n", "'a\\\r\nb'", "a\nb"},
      {"zero bytes in strings", "'a\\0b'", std::string("a\0b", 3)},
      {"all simple escapes", "'\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\''", "\a\b\f\n\r\t\v\\\"'"},
  };
  for (const auto &c : cases) {
    std::string code = "return " + c.expr;
    // The fixture's load can't be used here: it restores the stack and would drop the closure that
    // has to be called next.
    StringSource src{code.data(), code.size(), 0};
    ASSERT_EQ(KOR_OK, kor_load(L, string_reader, &src, "=src", nullptr)) << c.rule;
    ASSERT_EQ(KOR_OK, kor_pcallk(L, 0, 1, 0, 0, nullptr)) << c.rule;
    size_t len = 0;
    // The length comes back separately, so a result such as "a\0b" is compared in all its three
    // bytes.
    const char *s = kor_tolstring(L, -1, &len);
    ASSERT_NE(nullptr, s) << c.rule;
    EXPECT_EQ(c.expected, std::string(s, len)) << c.rule;
    // Empties the stack, so index -1 in the next case is that case's own result.
    kor_settop(L, 0);
  }
}

TEST_F(Compiler, NumeralValues) {
  struct NumCase {
    const char *rule, *expr;
    // Compared with exact equality, which works because the expected values are exactly
    // representable in binary: 0xA.8 is 10 + 8/16 = 10.5. Grouping shows in the result: 2^3^2 is
    // 2^9 = 512, where grouping from the left would give 64, and -2^2 is -(2^2) = -4.
    double expected;
  } cases[] = {
      {"hexadecimal with a binary exponent", "0x1p4", 16},
      {"hexadecimal fraction", "0xA.8", 10.5},
      {"a leading point", ".5", 0.5},
      {"'..' then a numeral", "#('a' ..5)", 2},
      {"exponent with sign", "25e-1", 2.5},
      {"right-associative power", "2^3^2", 512},
      {"unary minus binds looser than power", "-2^2", -4},
      {"folded arithmetic", "1 + 2 * 3", 7},
  };
  for (const auto &c : cases) {
    std::string code = std::string("return ") + c.expr;
    StringSource src{code.data(), code.size(), 0};
    ASSERT_EQ(KOR_OK, kor_load(L, string_reader, &src, "=src", nullptr)) << c.rule;
    ASSERT_EQ(KOR_OK, kor_pcallk(L, 0, 1, 0, 0, nullptr)) << c.rule;
    EXPECT_EQ(c.expected, kor_tonumberx(L, -1, nullptr)) << c.rule;
    kor_settop(L, 0);
  }
}

// ---- constants ------------------------------------------------------------------------------

TEST_F(Compiler, ConstantTable) {
  struct ConstCase {
    const char *rule;
    std::string source;
    // Counts what the compiler stored, without running anything. For "1/0, 1%0, 0/1", the two
    // unfolded operations keep the operands 1 and 0, and 0/1 folds to 0, which is already in the
    // table, so the count is 2.
    int constants; // size of the main function's constant table
  } cases[] = {
      {"one long string used twice is one constant",
       "local a, b = '" + repeat("x", 50) + "', '" + repeat("x", 50) + "'", 1},
      {"1 and 1.0 share a constant", "local a, b = 1, 1.0", 1},
      {"0 and -0 are two constants", "local a, b = 0, -0", 2},
      {"a string of eight zero bytes does not merge with 0",
       "local a, b, c = '\\0\\0\\0\\0\\0\\0\\0\\0', 0, '\\0\\0\\0\\0\\0\\0\\0\\0'", 3},
      {"1/0 and 1%0 are not folded; 0/1 is", "local a, b, c = 1/0, 1%0, 0/1", 2},
  };
  for (const auto &c : cases) {
    StringSource src{c.source.data(), c.source.size(), 0};
    ASSERT_EQ(KOR_OK, kor_load(L, string_reader, &src, "=src", nullptr)) << c.rule;
    // The prototype is reached through the closure on the top, so it must be read before settop
    // lets go of that closure.
    EXPECT_EQ(c.constants, clLvalue(L->top - 1)->proto->size_constants) << c.rule;
    kor_settop(L, 0);
  }
}

TEST_F(Compiler, ConstantsBeyondTheOperandFields) {
  // Constants past 255 cannot be RK operands; past 262143 they need LOADKX.
  std::string text = "local a = 0\n";
  // The first line put the number 0 at index 0, and a is a local that needs no name constant. So
  // the number i gets index i, and 262144 is the first one past the limit of 262143.
  for (int i = 1; i <= 262144; i++)
    text += "a = " + std::to_string(i) + "\n";
  // Adds 0.5 as constant 262145. It is an operand here and not a plain assignment, so it has to go
  // through a register first.
  text += "a = a + 0.5\n";
  StringSource src{text.data(), text.size(), 0};
  ASSERT_EQ(KOR_OK, kor_load(L, string_reader, &src, "=src", nullptr));
  const Prototype *p = clLvalue(L->top - 1)->proto;
  int n = p->size_code;
  // Keeps the lookups counted back from the end inside the array.
  ASSERT_GE(n, 6);
  // ... LOADKX a, EXTRAARG 262144 (the constant 262144), then the 0.5 loaded
  // into a register for the ADD, and the final RETURN.
  EXPECT_EQ(OP_LOADKX, GET_OPCODE(p->code[n - 6]));
  EXPECT_EQ(OP_EXTRAARG, GET_OPCODE(p->code[n - 5]));
  // EXTRAARG carries the full index in its Ax field, because the index doesn't fit in the LOADKX
  // before it.
  EXPECT_EQ(262144, GETARG_Ax(p->code[n - 5]));
  // This loads the 0.5. Its own EXTRAARG sits at n - 3, which puts the ADD at n - 2 and the RETURN
  // at n - 1.
  EXPECT_EQ(OP_LOADKX, GET_OPCODE(p->code[n - 4]));
  EXPECT_EQ(OP_ADD, GET_OPCODE(p->code[n - 2]));
  // The second operand of ADD must be a register and not a constant, and the next check requires
  // it to be the very register that the LOADKX filled.
  EXPECT_FALSE(ISK(GETARG_C(p->code[n - 2])));
  EXPECT_EQ(GETARG_A(p->code[n - 4]), GETARG_C(p->code[n - 2]));
  kor_settop(L, 0);
}

// ---- listings ------------------------------------------------------------------------------

std::string listing_dir() {
  // The environment variable wins over the path compiled into the binary, so the tests can also
  // run where __FILE__ does not lead to the sources.
  if (const char *d = std::getenv("KOR_LISTING_DIR")) return d;
  std::string here = __FILE__; // .../tests/unit/compiler_test.cpp
  // Takes the last "/unit/", so a directory of the same name higher up does no harm:
  // "/unit/k/tests/unit/compiler_test.cpp" gives "/unit/k/tests/listing".
  size_t cut = here.rfind("/unit/");
  return here.substr(0, cut) + "/listing";
}

// Captures what PrintFunction writes on standard output.
std::string capture_listing(const Prototype *p, int full) {
  // Text already buffered belongs to the real output. Unflushed, it would end up at the front of
  // the captured listing.
  std::fflush(stdout);
  FILE *tmp = std::tmpfile();
  if (tmp == nullptr) return "<no temporary file>";
  int saved = dup(fileno(stdout));
  dup2(fileno(tmp), fileno(stdout));
  PrintFunction(p, full);
  // Must come before the descriptor is restored, or the part of the listing still in the buffer
  // would go to the real output and be missing from the result.
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  // After dup2, stdout holds its own copy of the descriptor. Leaving this one open would use up
  // one descriptor per listing.
  close(saved);
  std::string out;
  // The duplicated descriptors share one file position, which now stands behind the written text.
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0)
    out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// Prototype addresses differ between runs: each distinct one becomes <pN> in
// order of first appearance, so a CLOSURE still names its function.
std::string normalize_addresses(const std::string &text) {
  std::map<std::string, int> seen;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // The prefix counts as an address at the start of the text or after a space or tab. A string
    // constant such as "0x10" has a quote before it and is left alone.
    if (text.compare(i, 2, "0x") == 0 && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
      size_t j = i + 2;
      // The cast is needed because isxdigit is undefined for negative values, which a plain char
      // above 0x7F can have.
      while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j])))
        j++;
      std::string addr = text.substr(i, j - i);
      auto it = seen.find(addr);
      // The numbering relies on the right side being evaluated before seen[addr] inserts the new
      // entry, as C++17 orders assignments. The size is then the number of earlier addresses, and
      // the first one gets 1.
      int id = (it == seen.end()) ? (seen[addr] = static_cast<int>(seen.size()) + 1) : it->second;
      out += "<p" + std::to_string(id) + ">";
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Binary mode keeps line ends as they are, so the comparison is byte for byte. A file that can't
// be opened reads as an empty string, so a missing .lst shows up as a mismatch with the whole
// listing.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(Compiler, GoldenListings) {
  std::string dir = listing_dir();
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(nullptr, d) << dir;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    // Testing the length first keeps n.size() - 4 from wrapping on short names such as "." and
    // "..", and it also leaves out a file named just ".kor".
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".kor") == 0) names.push_back(n);
  }
  closedir(d);
  // With no sources the loop below would compare nothing and the test would pass.
  ASSERT_FALSE(names.empty());
  // The null check must come first, because a std::string can't be built from a null pointer.
  // Values other than "1" leave the comparison on.
  bool regen = std::getenv("KOR_REGEN_LISTINGS") != nullptr &&
               std::string(std::getenv("KOR_REGEN_LISTINGS")) == "1";
  for (const auto &n : names) {
    std::string source = read_file(dir + "/" + n);
    // The bare file name is used without the directory, so a listing that shows the chunk name
    // doesn't depend on where the source tree lies.
    std::string chunkname = "@" + n;
    StringSource src{source.data(), source.size(), 0};
    ASSERT_EQ(KOR_OK, kor_load(L, string_reader, &src, chunkname.c_str(), nullptr))
        << n << ": " << kor_tolstring(L, -1, nullptr);
    const Prototype *p = clLvalue(L->top - 1)->proto;
    // Captured while the closure is still on the stack, since it keeps the prototype and its
    // nested functions alive. The result is a copy, so the stack can be cleared right after.
    std::string got = normalize_addresses(capture_listing(p, 1));
    kor_settop(L, 0);
    std::string lst = dir + "/" + n.substr(0, n.size() - 4) + ".lst";
    if (regen) {
      std::ofstream(lst, std::ios::binary) << got;
      // A regenerating run writes the files and compares nothing, so its success says nothing
      // about the listings.
      continue;
    }
    EXPECT_EQ(read_file(lst), got) << n << " (regenerate with KOR_REGEN_LISTINGS=1)";
  }
}

TEST_F(Compiler, ListingChecksIndices) {
  // A prototype whose instructions name constants, upvalues, functions and an
  // EXTRAARG that do not exist lists "?" for each.
  StringSource src{"local a = 1", 11, 0};
  ASSERT_EQ(KOR_OK, kor_load(L, string_reader, &src, "=src", nullptr));
  Prototype *p = clLvalue(L->top - 1)->proto;
  // The chunk has far fewer constants, upvalues and nested functions than these operands ask for.
  // Adding 256 marks the GETTABUP operand as a constant, here index 5. SETLIST with C = 0 takes
  // its count from a following EXTRAARG, and as the last instruction it has none.
  Instruction code[] = {
      CREATE_ABx(OP_LOADK, 0, 7),
      CREATE_ABC(OP_GETUPVAL, 0, 9, 0),
      CREATE_ABC(OP_GETTABUP, 0, 9, 256 + 5),
      CREATE_ABx(OP_CLOSURE, 0, 3),
      CREATE_ABC(OP_SETLIST, 0, 1, 0),
  };
  Instruction *saved_code = p->code;
  int saved_size = p->size_code;
  int saved_lines = p->size_line_info;
  p->code = code;
  p->size_code = 5;
  // The line table no longer matches the replaced code. With size 0 the listing prints "[-]" where
  // the line would be.
  p->size_line_info = 0;
  std::string got = normalize_addresses(capture_listing(p, 0));
  // Restored before the checks, so a failing one can't leave the local array inside the prototype.
  p->code = saved_code;
  p->size_code = saved_size;
  p->size_line_info = saved_lines;
  // The listing shows a constant index k as -(k + 1), so index 7 appears as -8, and index 5 as -6
  // in the GETTABUP line below.
  EXPECT_NE(std::string::npos, got.find("\t1\t[-]\tLOADK    \t0 -8\t; ?\n")) << got;
  EXPECT_NE(std::string::npos, got.find("\t2\t[-]\tGETUPVAL \t0 9\t; ?\n")) << got;
  // Two question marks here, one for the upvalue and one for the constant key, because both
  // operands are out of range.
  EXPECT_NE(std::string::npos, got.find("\t3\t[-]\tGETTABUP \t0 9 -6\t; ? ?\n")) << got;
  EXPECT_NE(std::string::npos, got.find("\t4\t[-]\tCLOSURE  \t0 3\t; ?\n")) << got;
  EXPECT_NE(std::string::npos, got.find("\t5\t[-]\tSETLIST  \t0 1 0\t; ?\n")) << got;
  kor_settop(L, 0);
}

} // namespace
