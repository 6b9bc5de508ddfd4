// core_test.cpp -- the core objects where scripts cannot reach them: numeral
// conversion, chunk ids, formatted messages, floating-point bytes, table
// sizing, borders and traversal, interning, instruction fields, userdata.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "compiler/opcodes.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/object.h"
#include "core/state.h"
#include "core/string.h"
#include "core/table.h"
#include "core/tm.h"
#include "exec/do.h"
#include "gc/gc.h"

#include "test_host.h"

namespace {

// ---- numerals ----------------------------------------------------------------

struct NumeralCase {
  const char *rule;
  std::string text;
  bool ok;
  // The value is compared just for accepted texts, with exact equality, so expected results must
  // be exactly representable doubles. Rejected rows carry 0 as a filler.
  double value;
};

const double kInf = std::numeric_limits<double>::infinity();

// The two long rows cancel exactly. In the balanced fraction the digit 1 is the 300th hex digit
// after the point, worth 16^-300 = 2^-1200, and p1200 brings it back to 1. In the row without
// limit, twenty zeros after the 1 give 16^20 = 2^80, and p-80 undoes that.
const NumeralCase kNumerals[] = {
    {"hex with exponent and surrounding blanks", " 0x1P4 ", true, 16},
    {"hex fraction without integer digits", "0x.8", true, 0.5},
    {"hex fraction and exponent", "0x1.8p1", true, 3},
    {"negative binary exponent", "0x1P-1", true, 0.5},
    {"explicit plus in the exponent", "0x1p+4", true, 16},
    {"upper-case prefix and digits", "0XFF", true, 255},
    {"'0x' alone has no digit", "0x", false, 0},
    {"'0x.' has no digit", "0x.", false, 0},
    {"exponent needs a digit", "0x1p", false, 0},
    {"exponent sign needs a digit", "0x1p-", false, 0},
    {"sign before hex", "-0x10", true, -16},
    {"plus before hex", "+0x10", true, 16},
    {"no blank between sign and hex", "- 0x1", false, 0},
    {"decimal exponent", "1e2", true, 100},
    {"decimal exponent needs a digit", "1e", false, 0},
    {"leading point", ".5", true, 0.5},
    {"trailing point", "5.", true, 5},
    {"infinity spelling rejected", "inf", false, 0},
    {"not-a-number spelling rejected", "nan", false, 0},
    {"an 'n' anywhere rejects", "0x1n", false, 0},
    {"trailing blank accepted", "10 ", true, 10},
    {"trailing garbage rejected", "10 x", false, 0},
    {"every space class character", "\t\n\v\f\r 12\t\n\v\f\r ", true, 12},
    {"empty text", "", false, 0},
    {"blanks only", "   ", false, 0},
    {"embedded zero byte",
     std::string("1\0"
                 "2",
                 3),
     false, 0},
    {"hex exponent saturates instead of wrapping", "0x1p4294967300", true, kInf},
    {"negative hex exponent saturates to zero", "0x1p-4294967300", true, 0},
    {"a very long exponent saturates", "0x1p99999999999999999999999999", true, kInf},
    {"fraction digits and exponent balance exactly", "0x0." + std::string(299, '0') + "1p1200",
     true, 1},
    {"many hex digits are accumulated without limit", "0x1" + std::string(20, '0') + "p-80", true,
     1},
};

// The length is passed next to the pointer, so a text with a zero byte inside is seen whole: the
// three bytes '1', zero, '2' must be rejected, not read as 1.
TEST(Numerals, Conversion) {
  for (const auto &c : kNumerals) {
    // The preset is a value that no row expects, so a conversion that reports success without
    // storing a result fails the comparison.
    kor_Number r = -12345;
    int ok = korO_str2d(c.text.c_str(), c.text.size(), &r);
    EXPECT_EQ(c.ok, ok != 0) << c.rule << ": \"" << c.text << "\"";
    // Both flags are tested so that a wrong status gives one failure, without a second one about a
    // number that was not converted.
    if (c.ok && ok) {
      EXPECT_EQ(c.value, r) << c.rule;
    }
  }
}

TEST(Numerals, HexEndPosition) {
  struct Case {
    const char *rule, *text;
    // Number of characters consumed, counted from the start of the text. In "  -0x1g" these are
    // two blanks, the sign, '0', 'x' and '1', so the end sits at offset 6, on the 'g'.
    size_t used;
  };
  const Case cases[] = {
      {"nothing valid: end stays at the start", "0x", 0},
      {"stops before a bare 'p'", "0x1p", 3},
      {"takes the exponent digits", "0x1p12z", 6},
      {"skips leading blanks and the sign", "  -0x1g", 6},
  };
  for (const auto &c : cases) {
    // The subtraction below needs a pointer into the text, so the function has to store the end
    // even when it accepts nothing; offset 0 then means failure.
    char *end = nullptr;
    kor_strx2number(c.text, &end);
    EXPECT_EQ(c.used, static_cast<size_t>(end - c.text)) << c.rule;
  }
}

// The two arrays run in parallel, and the loop stops at the zero that ends the digit string. A
// digit added to one needs its value added to the other at the same position.
TEST(Numerals, HexaValue) {
  const char *digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (int i = 0; digits[i]; i++)
    EXPECT_EQ(values[i], korO_hexavalue(digits[i])) << digits[i];
}

// ---- chunk ids -------------------------------------------------------------------

struct ChunkIdCase {
  const char *rule;
  // Both strings are without the terminating zero. The longest expected result has 59 characters,
  // which with the terminator makes 60 bytes.
  std::string name, expected;
};

const std::string k100(100, 'a');
// The repeating digits make positions visible: the last 56 characters start at offset 44, thus
// with '4'. With a single repeated letter, a tail taken one place too early or late would look the
// same.
const std::string kDigits100 = [] {
  std::string s;
  for (int i = 0; i < 100; i++)
    s += static_cast<char>('0' + i % 10);
  return s;
}();

// The limits follow from the 59 usable characters. A long '@' name is 3 dots plus 56 characters. A
// cut source is 9 characters of opening text, 45 of source, 3 dots and 2 closing characters, again
// 59. A source of 44 characters needs just 9 + 44 + 2 = 55.
const ChunkIdCase kChunkIds[] = {
    {"'=' names are used literally", "=stdin", "stdin"},
    {"'=' name of exactly 60 bytes is kept whole", "=" + std::string(59, 'b'),
     std::string(59, 'b')},
    {"'=' name of 61 bytes is cut to 59 characters", "=" + std::string(60, 'b'),
     std::string(59, 'b')},
    {"'@' names drop the '@'", "@x.kor", "x.kor"},
    {"'@' name of exactly 60 bytes is kept whole", "@" + std::string(59, 'c'),
     std::string(59, 'c')},
    {"long '@' names keep their end", "@" + kDigits100, "..." + kDigits100.substr(100 - 56)},
    {"one-line source is quoted", "x=1", "[string \"x=1\"]"},
    {"source text is quoted, first line only", "a=1\nb=2", "[string \"a=1...\"]"},
    {"source of 44 characters is kept whole", std::string(44, 's'),
     "[string \"" + std::string(44, 's') + "\"]"},
    {"source of 45 characters is cut with dots", std::string(45, 's'),
     "[string \"" + std::string(45, 's') + "...\"]"},
    {"long source keeps its first 45 characters", k100,
     "[string \"" + k100.substr(0, 45) + "...\"]"},
    {"long first line is cut before the newline matters", k100 + "\nx",
     "[string \"" + k100.substr(0, 45) + "...\"]"},
    {"source starting with a newline", "\nabc", "[string \"...\"]"},
};

TEST(ChunkId, Rules) {
  for (const auto &c : kChunkIds) {
    // The buffer has 8 bytes more than the size passed on, so a write past that size lands in
    // memory the test owns and can inspect.
    char out[KOR_IDSIZE + 8];
    // The fill value also covers the part the function may use, so the result ends correctly only
    // if the function writes its own terminator.
    std::memset(out, 'Z', sizeof out);
    korO_chunkid(out, c.name.c_str(), KOR_IDSIZE);
    EXPECT_EQ(c.expected, std::string(out)) << c.rule;
    EXPECT_LT(std::strlen(out), static_cast<size_t>(KOR_IDSIZE)) << c.rule;
    for (size_t i = KOR_IDSIZE; i < sizeof out; i++)
      EXPECT_EQ('Z', out[i]) << c.rule;
  }
}

// ---- floating-point bytes, ceiling log, arithmetic --------------------------------

TEST(FloatingPointByte, KnownValues) {
  struct Case {
    const char *rule;
    unsigned int x;
    // The encoded byte, and what decoding that byte gives. They differ where the input has no
    // exact encoding: 17 and 18 share the byte 17, which decodes to the larger of the two.
    int byte, decoded;
  };
  const Case cases[] = {
      {"below 8 unchanged", 7, 7, 7},
      {"8 is exact", 8, 8, 8},
      {"15 is exact", 15, 15, 15},
      {"17 rounds up to 18", 17, 17, 18},
      {"powers of two are exact", 1024, 0x40, 1024},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.byte, korO_int2fb(c.x)) << c.rule;
    EXPECT_EQ(c.decoded, korO_fb2int(korO_int2fb(c.x))) << c.rule;
  }
}

// The encoding may round up but not down: a size that is stored as a byte and decoded again must
// still be enough for the original count.
TEST(FloatingPointByte, RoundTripNeverLoses) {
  for (unsigned int n = 0; n < 200000; n++) {
    int b = korO_int2fb(n);
    // ASSERT stops the test at the first bad value; EXPECT could print a failure for each of the
    // 200000 rounds.
    ASSERT_GE(b, 0) << n;
    ASSERT_LE(b, 255) << n;
    ASSERT_GE(static_cast<unsigned int>(korO_fb2int(b)), n) << n;
  }
  // Large inputs: no wrap in the halving, still never below the input.
  for (unsigned int n : {0x7fffffffu, 0x80000000u, 0xfffffff0u, 0xffffffffu}) {
    int b = korO_int2fb(n);
    EXPECT_LE(b, 255) << n;
    // 0x7fffffff is the largest int, so for the greater inputs no decoded int could reach n. For
    // those the test just checks that the result still fits in a byte.
    if (n <= 0x7fffffffu) {
      EXPECT_GE(static_cast<unsigned int>(korO_fb2int(b)), n) << n;
    }
  }
}

// Together with the round trip above, this checks the reverse direction: a decoded value must
// encode to the very byte it came from, so no two bytes below the limit stand for the same number.
TEST(FloatingPointByte, EveryByteDecodesWithoutOverflow) {
  // Starting below zero lets byte 0, which may decode to 0, pass the first comparison.
  int previous = -1;
  for (int b = 0; b < 256; b++) {
    int v = korO_fb2int(b);
    EXPECT_GE(v, previous) << "decoding is monotonic, saturating at the int limit: " << b;
    previous = v;
    // Bytes whose value reaches the limit can decode to the same number, so there the way back to
    // the byte is not unique and is not checked.
    if (v < MAX_INT) {
      EXPECT_EQ(b, korO_int2fb(static_cast<unsigned int>(v))) << b;
    }
  }
}

// The result is the smallest e with 2^e >= x. So 255 and 256 both give 8, and 257 needs 9. Above
// 2^31 the answer is 32, a power that no longer fits in the 32-bit argument itself. Zero has no
// logarithm and is not in the table.
TEST(CeilLog2, Values) {
  struct Case {
    unsigned int x;
    int e;
  };
  const Case cases[] = {{1, 0},           {2, 1},      {3, 2},         {4, 2},
                        {5, 3},           {255, 8},    {256, 8},       {257, 9},
                        {65536, 16},      {65537, 17}, {1u << 31, 31}, {(1u << 31) + 1, 32},
                        {0xffffffffu, 32}};
  for (const auto &c : cases)
    EXPECT_EQ(c.e, korO_ceillog2(c.x)) << c.x;
}

// Number and pointer keys find their main node by an odd modulus computed
// with a reciprocal; any difference from the division would move keys and
// change the traversal order.
TEST(OddModulus, EqualsTheDivisionForEverySize) {
  for (int lsize = 0; lsize <= 30; lsize++) {
    // The divisor is the node count minus one, made odd: lsize 3 gives 7. The final OR matters
    // just for lsize 0, where 1 - 1 would give a zero divisor and becomes 1 instead.
    const unsigned int d = ((1u << lsize) - 1u) | 1u;
    std::vector<unsigned int> values = {0u,          1u,          2u,         0x7fffffffu,
                                        0x80000000u, 0xfffffffeu, 0xffffffffu};
    // Around multiples of d, where a remainder that is one off shows first,
    // up to the largest multiple below 2^32.
    const uint64_t top = (uint64_t{0xffffffffu} / d) * d;
    for (uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{3}, top / d / 2, top / d - 1, top / d}) {
      // The product is kept in 64 bits because q + 1 can pass the 32-bit range: with d = 1 the
      // largest multiple is 0xffffffff, and the value after it is 2^32. The filter below drops
      // such values instead of letting them wrap to 0.
      uint64_t q = k * d;
      for (uint64_t v : {q - 1, q, q + 1})
        if (v <= 0xffffffffu) values.push_back(static_cast<unsigned int>(v));
    }
    uint32_t x = 2463534242u; // xorshift: values spread over all 32 bits
    for (int i = 0; i < 200000; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      values.push_back(x);
      // Shifting by 0 to 31 bits adds numbers of every magnitude; the raw generator output alone
      // would seldom be small.
      values.push_back(x >> (i % 32));
    }
    for (unsigned int n : values)
      ASSERT_EQ(n % d, korH_oddmod(n, lsize)) << "n " << n << " lsize " << lsize;
  }
}

TEST(Arith, Operations) {
  struct Case {
    const char *rule;
    int op;
    double a, b, r;
  };
  // The mod rows follow a - floor(a/b)*b. For 5 and -3 the quotient -1.67 floors to -2, and 5 - 6
  // = -1; for -5 and 3 it also floors to -2, and -5 + 6 = 1. C's fmod would give 2 and -2 here.
  const Case cases[] = {
      {"mod takes the sign of the divisor", KOR_OPMOD, 5, -3, -1},
      {"mod of a negative dividend", KOR_OPMOD, -5, 3, 1},
      {"mod of fractions", KOR_OPMOD, 5.5, 2, 1.5},
      {"mod of both negative", KOR_OPMOD, -5, -3, -2},
      {"division by zero is an infinity", KOR_OPDIV, 1, 0, kInf},
      {"pow", KOR_OPPOW, 2, 10, 1024},
      {"unm ignores b", KOR_OPUNM, 3, 99, -3},
      {"add", KOR_OPADD, 1.5, 2.25, 3.75},
      {"sub", KOR_OPSUB, 1, 3, -2},
      {"mul", KOR_OPMUL, -2, 4, -8},
      {"unknown code gives 0", 42, 3, 4, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.r, korO_arith(c.op, c.a, c.b)) << c.rule;
  // NaN compares unequal even to itself, so this case cannot sit in the table, where results are
  // checked with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(korO_arith(KOR_OPDIV, 0, 0))) << "0/0 is NaN";
}

// ---- instruction fields ----------------------------------------------------------

TEST(Instructions, FieldsAtTheirLimits) {
  // With the operands at their maximum, a field that is too narrow or that overlaps a neighbour
  // shows up when the four parts are read back.
  Instruction i = CREATE_ABC(OP_EXTRAARG, MAXARG_A, MAXARG_B, MAXARG_C);
  EXPECT_EQ(OP_EXTRAARG, GET_OPCODE(i));
  EXPECT_EQ(MAXARG_A, GETARG_A(i));
  EXPECT_EQ(MAXARG_B, GETARG_B(i));
  EXPECT_EQ(MAXARG_C, GETARG_C(i));
  // The mask sets the opcode bits first, since an opcode number need not have all of them set.
  // What remains to be proved is that A, B and C leave no gap in the other bits.
  EXPECT_EQ(0xffffffffu, i | MASK1(SIZE_OP, POS_OP)) << "A, B and C at their maximum fill the word";

  // Setting one field leaves the others alone.
  SETARG_B(i, 0);
  EXPECT_EQ(MAXARG_A, GETARG_A(i));
  EXPECT_EQ(MAXARG_C, GETARG_C(i));
  EXPECT_EQ(OP_EXTRAARG, GET_OPCODE(i));
  SETARG_A(i, 0);
  SETARG_C(i, 0);
  // A word with cleared operands must equal a freshly built one, so the setters leave no stray
  // bits behind.
  EXPECT_EQ(CREATE_ABC(OP_EXTRAARG, 0, 0, 0), i);
  SET_OPCODE(i, OP_MOVE);
  // MOVE has the opcode number 0, which makes a MOVE with zero operands the all-zero word.
  EXPECT_EQ(0u, i);

  Instruction bx = CREATE_ABx(OP_LOADK, 3, MAXARG_Bx);
  EXPECT_EQ(MAXARG_Bx, GETARG_Bx(bx));
  EXPECT_EQ(3, GETARG_A(bx));
  EXPECT_EQ(OP_LOADK, GET_OPCODE(bx));

  // sBx is biased: both ends of its range survive.
  for (int s : {-MAXARG_sBx, -1, 0, 1, MAXARG_sBx, MAXARG_Bx - MAXARG_sBx}) {
    Instruction j = CREATE_ABx(OP_JMP, 0, 0);
    // The stored field is s + MAXARG_sBx and so stays unsigned. The lowest jump, -MAXARG_sBx, is
    // stored as 0, and the highest, MAXARG_Bx - MAXARG_sBx, as MAXARG_Bx.
    SETARG_sBx(j, s);
    EXPECT_EQ(s, GETARG_sBx(j)) << s;
    EXPECT_EQ(OP_JMP, GET_OPCODE(j)) << s;
  }

  Instruction ax = CREATE_Ax(OP_EXTRAARG, MAXARG_Ax);
  EXPECT_EQ(MAXARG_Ax, GETARG_Ax(ax));
  EXPECT_EQ(OP_EXTRAARG, GET_OPCODE(ax));

  // Register-or-constant operands.
  EXPECT_TRUE(ISK(RKASK(MAXINDEXRK)));
  EXPECT_EQ(MAXINDEXRK, INDEXK(RKASK(MAXINDEXRK)));
  // The flag that marks a constant lies above the largest index, so a plain index up to that limit
  // still reads as a register.
  EXPECT_FALSE(ISK(MAXINDEXRK));
  EXPECT_LE(RKASK(MAXINDEXRK), MAXARG_B) << "a constant index fits in B and C";

  EXPECT_EQ(40, NUM_OPCODES);
  EXPECT_STREQ("MOVE", korP_opnames[OP_MOVE]);
  EXPECT_STREQ("EXTRAARG", korP_opnames[OP_EXTRAARG]);
  // The name array has one entry more than there are opcodes: a null pointer that ends it, so
  // adding an opcode means adding its name before that entry.
  EXPECT_EQ(nullptr, korP_opnames[NUM_OPCODES]);
}

// ---- a universe for the object tests --------------------------------------------

class Universe : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // universe and cannot see strings, tables or stack values of another.
  void SetUp() override {
    L = kor_newstate(kortest::plain_alloc, nullptr);
    ASSERT_NE(nullptr, L);
  }
  // This also runs when the assertion in SetUp has failed, hence the check for a null state.
  void TearDown() override {
    if (L) kor_close(L);
  }

  // Runs f(L, ud) protected; returns the status. On error, *msg gets the
  // error object when it is a string.
  int protect(Pfunc f, void *ud, std::string *msg = nullptr) {
    // A raw pointer into the stack, used again only after an error. A function that is expected to
    // raise must therefore not make the stack move before it does.
    StkId oldtop = L->top;
    int status = korD_rawrunprotected(L, f, ud);
    if (status != KOR_OK) {
      // The message is copied into a std::string before the top is lowered, because afterwards the
      // stack no longer holds the error object. The first condition covers an error that left no
      // value above the old top.
      if (msg && L->top > oldtop && ttisstring(L->top - 1)) *msg = svalue(L->top - 1);
      L->top = oldtop;
    }
    // On success the top stays where the function left it, so the caller has to remove whatever
    // was pushed.
    return status;
  }

  Table *newtable() {
    // Each call takes one stack slot and gives it up only when the test lowers the top. Tests that
    // create a table per case therefore end each round with L->top--.
    Table *t = korH_new(L);
    sethvalue(L, L->top, t); // anchored on the stack for the collector
    L->top++;
    return t;
  }

  // Going by size and not by a terminator keeps zero bytes inside the text. Unlike newtable, this
  // does not put the new object on the stack.
  StringObject *str(const std::string &s) { return korS_newlstr(L, s.data(), s.size()); }

  void setnum(Table *t, double key, double v) {
    Value k, val;
    setnvalue(&k, key);
    setnvalue(&val, v);
    // korH_set returns the value slot of the key, making an entry first if there is none, and the
    // value is then written through that pointer. A later insertion can rebuild the table, so the
    // slot is used at once.
    setobj(L, korH_set(L, t, &k), &val);
  }
  const Value *getnum(Table *t, double key) {
    Value k;
    setnvalue(&k, key);
    // A key that is not there gives the address of the shared korO_nilobject_. Tests compare with
    // that address to tell a missing entry from one that exists and holds nil.
    return korH_get(t, &k);
  }

  kor_State *L = nullptr;
};

// ---- formatted messages ------------------------------------------------------------

struct FmtJob {
  int which;
  const char *result;
};

int g_anchor; // an address for %p

// Variable arguments cannot come from a table of cases, so each call is written out and picked by
// number. The job struct carries the choice in and the text out, because a protected function gets
// just one pointer.
void run_fmt(kor_State *L, void *ud) {
  FmtJob *job = static_cast<FmtJob *>(ud);
  switch (job->which) {
  case 0:
    job->result = korO_pushfstring(L, "%d%%", 5);
    break;
  case 1:
    job->result = korO_pushfstring(L, "%s", static_cast<const char *>(nullptr));
    break;
  case 2:
    job->result = korO_pushfstring(L, "%f", 0.1);
    break;
  case 3:
    job->result = korO_pushfstring(L, "plain text");
    break;
  case 4:
    job->result = korO_pushfstring(L, "<%c|%s|%d>", 'x', "mid", -7);
    break;
  case 5:
    job->result = korO_pushfstring(L, "%f", 1e100);
    break;
  case 6:
    job->result = korO_pushfstring(L, "%p", static_cast<void *>(&g_anchor));
    break;
  case 7:
    // No argument follows, since the directive must be refused before any argument for it would be
    // read.
    job->result = korO_pushfstring(L, "before %q after");
    break;
  case 8:
    // Twenty-six pieces exceed the 20 slots a C function may count on, so the formatter has to
    // make stack room itself.
    job->result = korO_pushfstring(L, "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s", "a",
                                   "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n",
                                   "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z");
    break;
  case 9:
    job->result = korO_pushfstring(L, "%d", 2147483647);
    break;
  }
}

TEST_F(Universe, PushFstringDirectives) {
  struct Case {
    const char *rule;
    int which;
    std::string expected;
  };
  const Case cases[] = {
      {"%d then an escaped percent", 0, "5%"},
      {"a null %s prints (null)", 1, "(null)"},
      {"%f goes through the number format", 2, "0.1"},
      {"no directive: the text unchanged", 3, "plain text"},
      {"%c, %s and %d mixed with text", 4, "<x|mid|-7>"},
      {"%f of a large number", 5, "1e+100"},
      {"more pieces than the 20 free slots of a C function", 8, "abcdefghijklmnopqrstuvwxyz"},
      {"%d at the int limit", 9, "2147483647"},
  };
  for (const auto &c : cases) {
    // The height is kept as an index and not as a pointer, because the case with 26 pieces may
    // make the stack grow and move.
    int top = static_cast<int>(L->top - L->stack);
    FmtJob job{c.which, nullptr};
    ASSERT_EQ(KOR_OK, protect(run_fmt, &job)) << c.rule;
    EXPECT_EQ(c.expected, std::string(job.result)) << c.rule;
    EXPECT_EQ(top + 1, static_cast<int>(L->top - L->stack)) << c.rule << ": one value left";
    EXPECT_TRUE(ttisstring(L->top - 1)) << c.rule;
    L->top--;
  }
  // %p uses the C library's own format of the same pointer.
  FmtJob job{6, nullptr};
  ASSERT_EQ(KOR_OK, protect(run_fmt, &job));
  L->top--;
  char pbuf[64];
  // The text of %p differs between platforms, so the expected string is produced at run time
  // instead of being written down.
  std::snprintf(pbuf, sizeof pbuf, "%p", static_cast<void *>(&g_anchor));
  EXPECT_EQ(std::string(pbuf), job.result) << "%p as the C library formats it";
}

TEST_F(Universe, PushFstringUnknownDirectiveRaises) {
  FmtJob job{7, nullptr};
  std::string msg;
  EXPECT_EQ(KOR_ERRRUN, protect(run_fmt, &job, &msg));
  EXPECT_EQ("invalid option '%q' to 'kor_pushfstring'", msg);
}

// ---- strings -------------------------------------------------------------------------

TEST_F(Universe, InterningAt40And41Bytes) {
  std::string s40(40, 'k'), s41(41, 'k');
  // For short strings the address alone decides equality: the second call must return the object
  // made by the first. Long strings with equal bytes are separate objects and need a comparison of
  // their contents.
  StringObject *a = str(s40), *b = str(s40);
  EXPECT_EQ(a, b) << "a 40-byte string is interned";
  EXPECT_EQ(KOR_TSHORTSTR, a->tag);
  StringObject *c = str(s41), *d = str(s41);
  EXPECT_NE(c, d) << "a 41-byte string is not interned";
  EXPECT_EQ(KOR_TLONGSTR, c->tag);
  EXPECT_TRUE(korS_eqstr(c, d)) << "but the two are equal";
  EXPECT_FALSE(korS_eqstr(a, c)) << "a short and a long string are never equal";
  EXPECT_EQ(str(""), str("")) << "the empty string is one short string";
  EXPECT_EQ(0u, str("")->length);
  EXPECT_EQ('\0', getstr(c)[41]) << "contents are zero-terminated";
}

TEST_F(Universe, StringsWithZeroBytes) {
  // The length has to be given here; the constructor that takes only a literal would stop at the
  // zero and make both strings "a".
  std::string x("a\0b", 3), y("a\0c", 3);
  StringObject *sx = str(x), *sy = str(y);
  EXPECT_NE(sx, sy) << "bytes after a zero count";
  EXPECT_EQ(3u, sx->length);
  EXPECT_EQ(sx, str(x));
  EXPECT_NE(korS_hash(x.data(), 3, 7), korS_hash(y.data(), 3, 7));
  // Fifty letters in front make 53 bytes, past the 40-byte limit for interning, so the difference
  // after the zero must now be found by comparing contents.
  std::string lx = std::string(50, 'q') + x, ly = std::string(50, 'q') + y;
  EXPECT_FALSE(korS_eqlngstr(str(lx), str(ly)));
  // The two calls create separate objects, so the result has to come from the bytes and not from
  // equal addresses.
  EXPECT_TRUE(korS_eqlngstr(str(lx), str(lx)));
}

TEST(StringHash, SamplesLongStrings) {
  // Of a 64-byte string only every third byte from the end takes part.
  std::string a(64, 'a');
  std::string b = a;
  b[63 - 1] = 'b'; // byte index 62 is skipped (63, 60, 57, ... are read)
  EXPECT_EQ(korS_hash(a.data(), 64, 1), korS_hash(b.data(), 64, 1));
  b = a;
  b[63] = 'b';
  // Unequal hashes are not guaranteed in general. The inequalities in this test hold for these
  // particular bytes and seeds, so other values may need a new choice.
  EXPECT_NE(korS_hash(a.data(), 64, 1), korS_hash(b.data(), 64, 1));
  // Short strings: every byte counts.
  std::string c(31, 'a'), d = c;
  d[0] = 'b';
  EXPECT_NE(korS_hash(c.data(), 31, 1), korS_hash(d.data(), 31, 1));
  EXPECT_NE(korS_hash(c.data(), 31, 1), korS_hash(c.data(), 31, 2)) << "the seed matters";
}

TEST_F(Universe, StringTableDoublesWhenFull) {
  StringTable *tb = &G(L)->strings;
  int size = tb->size;
  int n = 0;
  // A new universe already holds strings, so the loop runs on the table's own counter and not on a
  // fixed number. The increasing suffix makes every text new; a repeated one would be found and
  // would not raise the count.
  while (tb->count < static_cast<uint32_t>(tb->size)) {
    str("fill-" + std::to_string(n++));
    ASSERT_EQ(size, tb->size) << "no growth before the table is full";
  }
  str("one-more");
  EXPECT_EQ(2 * size, tb->size) << "the next new string doubles the table";
  // Every string is still found after the rehash.
  for (int i = 0; i < n; i++) {
    std::string s = "fill-" + std::to_string(i);
    StringObject *o = str(s);
    EXPECT_EQ(s, std::string(getstr(o), o->length));
  }
}

TEST_F(Universe, StringTableShrinkKeepsStrings) {
  StringObject *keep = str("keep-me");
  int size = G(L)->strings.size;
  uint32_t count = G(L)->strings.count;
  korS_resize(L, size * 4);
  // Growing to four times the size and then going back to twice exercises the shrinking path while
  // there is still more room than at the start.
  korS_resize(L, size * 2);
  EXPECT_EQ(size * 2, G(L)->strings.size);
  // Resizing only relinks the strings into other chains: the count stays, and the next check finds
  // the same object at its old address.
  EXPECT_EQ(count, G(L)->strings.count);
  EXPECT_EQ(keep, str("keep-me"));
  EXPECT_EQ(G(L)->tm_names[TM_INDEX], str("__index"));
}

TEST_F(Universe, UserdataAlignment) {
  for (size_t s : {0u, 1u, 7u, 16u, 17u, 100u, 4096u}) {
    Userdata *u = korS_newudata(L, s, nullptr);
    setuvalue(L, L->top, u);
    // Raising the top after the slot is filled keeps the userdata reachable while the next ones
    // are created.
    L->top++;
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(getudatamem(u)) % 16) << s;
    EXPECT_EQ(s, u->length);
    EXPECT_EQ(nullptr, u->metatable);
    EXPECT_EQ(nullptr, u->user_value);
    // Writing the whole payload means that a block allocated too small can be noticed by a memory
    // checker. For size 0 this writes nothing.
    std::memset(getudatamem(u), 0xab, s);
  }
  void *p = kor_newuserdata(L, 24);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t));
}

// ---- tables ---------------------------------------------------------------------------

TEST_F(Universe, NewTable) {
  Table *t = newtable();
  EXPECT_EQ(0xFF & ~TABLE_ONCHAIN, t->flags) << "every event absent, on no inherited lookup";
  EXPECT_TRUE(isdummy(t));
  EXPECT_EQ(0, t->array_size);
  EXPECT_EQ(&korO_nilobject_, korH_getint(t, 1));
  EXPECT_EQ(0, korH_getn(t));
  setnum(t, 5, 1);
  EXPECT_FALSE(isdummy(t)) << "the first non-array key triggers a rehash";
}

TEST_F(Universe, SizingRules) {
  Table *t = newtable();
  // The array part has to follow the growing sequence here, since nothing sets its size in
  // advance.
  for (int i = 1; i <= 8; i++)
    setnum(t, i, i * 10);
  EXPECT_EQ(8, t->array_size) << "keys 1..8 in order end in the array part";
  EXPECT_TRUE(isdummy(t)) << "and the hash part is empty";

  Table *u = newtable();
  setnum(u, 1, 1);
  setnum(u, 2, 2);
  // One far key does not stretch the array part to 1000 slots. It goes to the hash part, which
  // needs a single node for it.
  setnum(u, 1000, 3);
  EXPECT_EQ(2, u->array_size) << "1, 2 go to the array part";
  EXPECT_EQ(1, sizenode(u)) << "1000 alone in a one-node hash part";
  EXPECT_EQ(3, nvalue(getnum(u, 1000)));
}

TEST_F(Universe, NumberKeysNormalise) {
  Table *t = newtable();
  setnum(t, 2, 20);
  EXPECT_EQ(20, nvalue(getnum(t, 2.0))) << "t[2.0] and t[2] are one entry";
  setnum(t, 0.0, 1);
  setnum(t, -0.0, 2);
  // Both zeros must lead to one entry although their bit patterns differ, so a hash taken from the
  // raw bits would have to treat -0 specially.
  EXPECT_EQ(2, nvalue(getnum(t, 0.0))) << "t[-0.0] and t[0] are one entry";
  setnum(t, 2.5, 3);
  EXPECT_EQ(3, nvalue(getnum(t, 2.5)));
  EXPECT_EQ(&korO_nilobject_, getnum(t, 3.0));
  setnum(t, 4294967296.0, 4);
  EXPECT_EQ(4, nvalue(getnum(t, 4294967296.0))) << "beyond 32 bits: a plain number key";
  EXPECT_EQ(&korO_nilobject_, getnum(t, 0.0 + 1)) << "no alias with the low 32 bits";
  // Reading with NaN gives nil quietly, while writing with it raises an error, as the KeyErrors
  // test shows.
  EXPECT_EQ(&korO_nilobject_, getnum(t, std::nan(""))) << "reading NaN finds nothing";
}

struct KeyJob {
  Table *t;
  Value key;
};
// The returned slot is ignored, because this function serves to provoke the error for an invalid
// key.
void set_key(kor_State *L, void *ud) {
  KeyJob *j = static_cast<KeyJob *>(ud);
  korH_set(L, j->t, &j->key);
}

TEST_F(Universe, KeyErrors) {
  KeyJob j{newtable(), {}};
  std::string msg;
  setnilvalue(&j.key);
  EXPECT_EQ(KOR_ERRRUN, protect(set_key, &j, &msg));
  EXPECT_EQ("table index is nil", msg);
  // The table and the job are used again after the first error; just the key changes.
  setnvalue(&j.key, std::nan(""));
  EXPECT_EQ(KOR_ERRRUN, protect(set_key, &j, &msg));
  EXPECT_EQ("table index is NaN", msg);
}

struct ResizeJob {
  Table *t;
  int na, nh;
};
void do_resize(kor_State *L, void *ud) {
  ResizeJob *j = static_cast<ResizeJob *>(ud);
  korH_resize(L, j->t, j->na, j->nh);
}

TEST_F(Universe, HashOverflow) {
  // Hash parts have a power of two as their size, so 2^30 + 1 entries would need 2^31 nodes. The
  // request must fail before anything is allocated or changed, which the last check confirms.
  ResizeJob j{newtable(), 0, (1 << 30) + 1};
  std::string msg;
  EXPECT_EQ(KOR_ERRRUN, protect(do_resize, &j, &msg));
  EXPECT_EQ("table overflow", msg);
  EXPECT_TRUE(isdummy(j.t)) << "the table is untouched";
}

TEST_F(Universe, BorderRules) {
  struct Case {
    const char *rule;
    // These sizes go to korH_resize before any key is set, so the row decides which keys land in
    // the array part and which in the hash part, not the order of insertion.
    int asize, hsize;
    std::vector<int> keys;
    std::set<int> borders; // acceptable answers
  };
  // A border is an n with t[n] set, or n = 0, and t[n+1] nil. With keys 1, 2, 4 and 5 both 2 and 5
  // qualify, since 3 and 6 are missing; 4 does not, because 5 is set.
  const Case cases[] = {
      {"array 1..4 full, no hash part", 4, 0, {1, 2, 3, 4}, {4}},
      {"slots 1..4 set in an array part of 8", 8, 0, {1, 2, 3, 4}, {4}},
      {"keys 1..10 in the hash part only", 0, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {10}},
      {"empty array part of 4", 4, 0, {}, {0}},
      {"a hole: any border", 8, 0, {1, 2, 4, 5}, {2, 5}},
      {"array full, sequence continues in the hash part", 4, 8, {1, 2, 3, 4, 5, 6, 7}, {7}},
      {"array full, hash part holds a far key only", 2, 4, {1, 2, 100}, {2}},
  };
  for (const auto &c : cases) {
    Table *t = newtable();
    korH_resize(L, t, c.asize, c.hsize);
    for (int k : c.keys)
      setnum(t, k, k);
    int n = korH_getn(t);
    EXPECT_TRUE(c.borders.count(n)) << c.rule << ": got " << n;
    L->top--;
  }
}

TEST_F(Universe, BorderAfterHolesAndRehash) {
  Table *t = newtable();
  for (int i = 1; i <= 100; i++)
    setnum(t, i, i);
  EXPECT_EQ(100, korH_getn(t));
  Value nil{};
  // This nil is written through the pointer that getnum returns. That works because keys 51 to 100
  // exist; for a missing key the pointer would lead to the shared nil object.
  setnilvalue(&nil);
  // Clear 51..100: the border must be a real border.
  for (int i = 51; i <= 100; i++)
    setobj(L, const_cast<Value *>(getnum(t, i)), &nil);
  int n = korH_getn(t);
  EXPECT_EQ(50, n);
  // Force rehashes with string keys: the array part shrinks, entries survive.
  for (int i = 0; i < 200; i++) {
    Value k, v;
    setsvalue(L, &k, str("key" + std::to_string(i)));
    setnvalue(&v, i);
    setobj(L, korH_set(L, t, &k), &v);
  }
  EXPECT_EQ(50, korH_getn(t));
  for (int i = 1; i <= 50; i++)
    EXPECT_EQ(i, nvalue(getnum(t, i))) << i;
  for (int i = 51; i <= 100; i++)
    EXPECT_TRUE(ttisnil(getnum(t, i))) << i;
  // Any answer with t[n] set and t[n+1] nil is a border.
  setnum(t, 52, 52);
  // With 52 set again, just 50 and 52 qualify: 51 and 53 are nil. Zero is not a border, since t[1]
  // is set.
  n = korH_getn(t);
  EXPECT_FALSE(ttisnil(getnum(t, n)));
  EXPECT_TRUE(ttisnil(getnum(t, n + 1)));
}

TEST_F(Universe, ResizeShrinkingArrayKeepsEntries) {
  Table *t = newtable();
  korH_resize(L, t, 16, 0);
  for (int i = 1; i <= 16; i++)
    setnum(t, i, i * 2);
  // A fractional key cannot live in the array part, so it checks that the hash entries survive a
  // resize as well.
  setnum(t, 0.5, 99);
  // Four keys stay in the array part. The other twelve move to the hash part beside 0.5, 13
  // entries in 32 nodes.
  korH_resize(L, t, 4, 32);
  EXPECT_EQ(4, t->array_size);
  for (int i = 1; i <= 16; i++)
    EXPECT_EQ(i * 2, nvalue(getnum(t, i))) << i;
  EXPECT_EQ(99, nvalue(getnum(t, 0.5)));
  // Without an array part all 16 integer keys must be found in the hash part, 17 entries with 0.5.
  korH_resize(L, t, 0, 32);
  for (int i = 1; i <= 16; i++)
    EXPECT_EQ(i * 2, nvalue(getnum(t, i))) << i;
}

struct NextJob {
  Table *t;
  // First of two neighbouring stack slots. It holds the current key before the call and the next
  // key after it; the value goes into the slot above.
  StkId slot;
  // Zero once there is no further key.
  int result;
};
void do_next(kor_State *L, void *ud) {
  NextJob *j = static_cast<NextJob *>(ud);
  j->result = korH_next(L, j->t, j->slot);
}

std::string numname(double d) {
  // The size is tested before the cast, because converting a double beyond the int range is
  // undefined in C++. So 20 becomes "n20", while 0.5 becomes "n0.500000" and 1e10 is printed as a
  // double too.
  if (d == std::floor(d) && std::fabs(d) < 1e9) return "n" + std::to_string(static_cast<int>(d));
  return "n" + std::to_string(d);
}

TEST_F(Universe, TraversalVisitsEveryKeyOnce) {
  Table *t = newtable();
  // Just its address matters: it serves as a light userdata key.
  static int light;
  std::set<std::string> expected;
  for (int i = 1; i <= 20; i++) {
    setnum(t, i, i);
    expected.insert(numname(i));
  }
  for (int i = 0; i < 30; i++) {
    Value k, v;
    // Odd numbers give short interned strings; even ones give 46 or 47 bytes, past the 40-byte
    // limit, so both kinds of string key take part.
    std::string s = (i % 2 ? "short" : std::string(45, 'L')) + std::to_string(i);
    setsvalue(L, &k, str(s));
    setnvalue(&v, i);
    setobj(L, korH_set(L, t, &k), &v);
    // The prefix keeps string keys apart from number names and from the fixed names "true" and
    // "light".
    expected.insert("s" + s);
  }
  for (double d : {0.5, -3.0, 1e10}) {
    setnum(t, d, 1);
    expected.insert(numname(d));
  }
  {
    Value k, v;
    setbvalue(&k, 1);
    setnvalue(&v, 1);
    setobj(L, korH_set(L, t, &k), &v);
    setpvalue(&k, &light);
    setobj(L, korH_set(L, t, &k), &v);
    expected.insert("true");
    expected.insert("light");
  }
  // Walk with the key slot on the stack; clear each visited field as we go.
  StkId slot = L->top;
  // A nil key asks for the first entry, so the walk starts from here.
  setnilvalue(slot);
  // The top covers the key and the value slot, so anything pushed during the call goes above them.
  L->top += 2;
  // A multiset keeps repeats, so its size exceeds that of the plain set built later if some key
  // came up twice.
  std::multiset<std::string> seen;
  int lastarray = 0;
  bool inhash = false;
  NextJob j{t, slot, 0};
  for (;;) {
    ASSERT_EQ(KOR_OK, protect(do_next, &j));
    if (!j.result) break;
    std::string name;
    if (ttisnumber(slot)) {
      double d = nvalue(slot);
      int k;
      // The range check against array_size tells which part a number key came from. A key such as
      // 0.5, -3 or 1e10 fails it and counts as a hash key.
      if (kor_numisinteger_fits_int(d, &k) && k >= 1 && k <= t->array_size) {
        EXPECT_FALSE(inhash) << "array part first";
        EXPECT_GT(k, lastarray) << "array part in index order";
        lastarray = k;
      } else {
        inhash = true;
      }
      name = numname(d);
    } else {
      inhash = true;
      if (ttisstring(slot))
        name = "s" + std::string(svalue(slot), tsvalue(slot)->length);
      else if (ttisboolean(slot))
        name = "true";
      else if (ttislightuserdata(slot))
        name = "light";
    }
    seen.insert(name);
    // Assigning nil to a visited field does not disturb the traversal.
    Value nil{};
    setnilvalue(&nil);
    // The key is already in the table, so this finds its entry and inserts nothing. An insertion
    // could rebuild the table and change the order while the walk is under way.
    setobj(L, korH_set(L, t, slot), &nil);
  }
  std::set<std::string> unique(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), unique.size()) << "no key twice";
  EXPECT_EQ(expected, unique) << "every key once";
  L->top -= 2;
}

TEST_F(Universe, TraversalInvalidKey) {
  Table *t = newtable();
  for (int i = 1; i <= 3; i++)
    setnum(t, i, i);
  setnum(t, 10.5, 1);
  StkId slot = L->top;
  // With the top above both slots, an error message cannot overwrite the key, and the slots can be
  // used again for the next case.
  L->top += 2;
  struct Case {
    const char *rule;
    double key;
    bool valid;
  };
  const Case cases[] = {
      {"a key of the table", 10.5, true},
      {"an array index within the array part", 2, true},
      {"a number never in the table", 11.5, false},
      {"an integer beyond the array part", 1000, false},
  };
  for (const auto &c : cases) {
    setnvalue(slot, c.key);
    NextJob j{t, slot, 0};
    std::string msg;
    // After an error protect puts the top back to where it was, above the two slots, so a rejected
    // key does not disturb the following rows.
    int status = protect(do_next, &j, &msg);
    if (c.valid) {
      EXPECT_EQ(KOR_OK, status) << c.rule;
    } else {
      EXPECT_EQ(KOR_ERRRUN, status) << c.rule;
      EXPECT_EQ("invalid key to 'next'", msg) << c.rule;
    }
  }
  // A string never in the table.
  setsvalue(L, slot, str("absent"));
  NextJob j{t, slot, 0};
  std::string msg;
  EXPECT_EQ(KOR_ERRRUN, protect(do_next, &j, &msg));
  EXPECT_EQ("invalid key to 'next'", msg);
  L->top -= 2;
}

TEST_F(Universe, TraversalContinuesFromDeadKey) {
  Table *t = newtable();
  // The key table also has its own stack slot, so the object stays alive when its entry is marked
  // dead further down.
  Table *keyobj = newtable();
  Value k, v;
  sethvalue(L, &k, keyobj);
  setnvalue(&v, 1);
  setobj(L, korH_set(L, t, &k), &v);
  setnum(t, 0.25, 2);
  setnum(t, 0.75, 3);
  // What the collector does to an entry whose value is nil and whose key
  // object it no longer keeps.
  Value *slotv = const_cast<Value *>(korH_get(t, &k));
  setnilvalue(slotv);
  TableNode *node = reinterpret_cast<TableNode *>(slotv); // value is the node's first field
  setdeadvalue(gkey(node));
  // Marking the key dead changes its tag but keeps the pointer. That pointer lets a traversal
  // recognise the position.
  EXPECT_EQ(gcvalue(&k), deadvalue(gkey(node)));

  StkId slot = L->top;
  L->top += 2;
  // The walk is given the live table value, which must match the dead key by address.
  sethvalue(L, slot, keyobj);
  NextJob j{t, slot, 0};
  EXPECT_EQ(KOR_OK, protect(do_next, &j)) << "the dead key still marks its place";
  L->top -= 2;
}

TEST_F(Universe, LongStringKeys) {
  Table *t = newtable();
  std::string text(60, 'z');
  StringObject *a = str(text), *b = str(text);
  ASSERT_NE(a, b);
  EXPECT_EQ(0, a->extra);
  Value ka, kb, v;
  setsvalue(L, &ka, a);
  setsvalue(L, &kb, b);
  setnvalue(&v, 7);
  setobj(L, korH_set(L, t, &ka), &v);
  // The field doubles as a flag for long strings: 0 until the hash has been computed, then 1. Text
  // that is not used as a key thus costs no hashing.
  EXPECT_EQ(1, a->extra) << "hashed when first used as a key";
  unsigned int h = a->hash;
  const Value *found = korH_get(t, &kb);
  ASSERT_NE(&korO_nilobject_, found) << "an equal long string finds the same entry";
  EXPECT_EQ(7, nvalue(found));
  // The lookup alone has hashed the second string. Equal bytes have to give an equal hash, or the
  // two would not meet at the same entry.
  EXPECT_EQ(h, b->hash);
  korH_get(t, &ka);
  EXPECT_EQ(h, a->hash) << "the hash stays";
}

TEST_F(Universe, ManyKeysSurviveGrowth) {
  Table *t = newtable();
  // The fractions fill the hash part while the integers, set from the top down, first look too
  // sparse for an array part, so repeated rebuilds have to move entries between the two.
  const int n = 5000;
  for (int i = 0; i < n; i++)
    setnum(t, i + 0.5, i);
  for (int i = n; i >= 1; i--)
    setnum(t, i, -i); // backwards: a sparse start
  for (int i = 0; i < n; i++)
    ASSERT_EQ(i, nvalue(getnum(t, i + 0.5))) << i;
  for (int i = 1; i <= n; i++)
    ASSERT_EQ(-i, nvalue(getnum(t, i))) << i;
  EXPECT_EQ(n, korH_getn(t));
}

// A hash part is used up before it grows: every free node is found, whatever
// the collisions moved where (the free-search position lives in the first
// node, which a colliding key may be moved into), and each key stays
// reachable through its chain. Every ordered choice of 4 keys out of 8 number
// keys, into a 4-node hash part.
TEST_F(Universe, CollisionsUseEveryNodeBeforeGrowth) {
  // None of these can go to the array part: they are fractions, a negative number and one beyond
  // the int range. The hash part therefore has to hold all four.
  const double pool[] = {0.5, 1.5, 2.5, 3.5, 4.5, 7.25, -2.0, 1e10};
  const int npool = 8;
  for (int a = 0; a < npool; a++)
    for (int b = 0; b < npool; b++)
      for (int c = 0; c < npool; c++)
        for (int d = 0; d < npool; d++) {
          // Of the 4096 combinations, 8 * 7 * 6 * 5 = 1680 have four different keys. Order
          // matters, as it decides which key finds its node taken.
          if (a == b || a == c || a == d || b == c || b == d || c == d) continue;
          const double keys[] = {pool[a], pool[b], pool[c], pool[d]};
          Table *t = newtable();
          // No array part and exactly four nodes, so the fourth key takes the last free one.
          korH_resize(L, t, 0, 4);
          for (int i = 0; i < 4; i++)
            setnum(t, keys[i], i);
          ASSERT_EQ(4, sizenode(t)) << "no growth while a node is free: " << a << b << c << d;
          for (int i = 0; i < 4; i++)
            ASSERT_EQ(i, nvalue(getnum(t, keys[i]))) << a << b << c << d << " key " << i;
          EXPECT_EQ(&korO_nilobject_, getnum(t, 100.5));
          setnum(t, 100.5, 4);
          ASSERT_EQ(8, sizenode(t)) << "a fifth key grows the full part";
          for (int i = 0; i < 4; i++)
            ASSERT_EQ(i, nvalue(getnum(t, keys[i]))) << a << b << c << d << " key " << i;
          EXPECT_EQ(4, nvalue(getnum(t, 100.5)));
          // Without this, 1680 tables would pile up on a stack that starts with 40 slots.
          L->top--;
        }
}

// ---- vector growth ----------------------------------------------------------------

struct GrowJob {
  // The capacity goes in and comes back changed; the limit is the greatest number of elements
  // allowed.
  int size, limit;
  int *block;
};
void do_grow(kor_State *L, void *ud) {
  GrowJob *j = static_cast<GrowJob *>(ud);
  // If the call raises, this assignment does not happen, and the job still holds the old block and
  // its size for the caller to free.
  j->block =
      static_cast<int *>(korM_growaux_(L, j->block, &j->size, sizeof(int), j->limit, "things"));
}

TEST_F(Universe, VectorGrowth) {
  struct Case {
    const char *rule;
    int size, limit, expected;
  };
  // The new capacity is twice the old one, at least 4 and at most the limit: 49 gives 98, while 60
  // would give 120 and is held at 100.
  const Case cases[] = {
      {"capacity 0 grows to 4", 0, 1000, 4},
      {"capacity 3 doubles to 6", 3, 1000, 6},
      {"capacity 60 with limit 100 takes the limit", 60, 100, 100},
      {"capacity 49 with limit 100 doubles", 49, 100, 98},
  };
  for (const auto &c : cases) {
    GrowJob j{c.size, c.limit, c.size ? korM_newvector<int>(L, c.size) : nullptr};
    ASSERT_EQ(KOR_OK, protect(do_grow, &j)) << c.rule;
    EXPECT_EQ(c.expected, j.size) << c.rule;
    j.block[j.size - 1] = 1;
    // Memory is accounted for by size, so the block is freed with its new capacity and not with
    // the one it was created with.
    korM_freearray(L, j.block, j.size);
  }
  // A vector already at its limit cannot grow, which is an error and not a smaller step.
  GrowJob j{100, 100, korM_newvector<int>(L, 100)};
  std::string msg;
  EXPECT_EQ(KOR_ERRRUN, protect(do_grow, &j, &msg));
  EXPECT_EQ("too many things (limit is 100)", msg);
  EXPECT_EQ(100, j.size) << "capacity untouched on failure";
  korM_freearray(L, j.block, 100);
}

// ---- universe layout ------------------------------------------------------------------

TEST_F(Universe, FreshUniverse) {
  EXPECT_EQ(0, kor_gettop(L));
  Table *reg = registry_table(L);
  // The registry has exactly two array slots, for the main thread and the globals table, and
  // starts without hash nodes.
  EXPECT_EQ(2, reg->array_size);
  EXPECT_TRUE(isdummy(reg));
  const Value *mt = korH_getint(reg, KOR_RIDX_MAINTHREAD);
  ASSERT_TRUE(ttisthread(mt));
  EXPECT_EQ(L, thvalue(mt));
  EXPECT_TRUE(ttistable(korH_getint(reg, KOR_RIDX_GLOBALS)));
  GlobalState *g = G(L);
  EXPECT_EQ(1, g->gc_running);
  ASSERT_NE(nullptr, g->version);
  EXPECT_EQ(502, *g->version);
  ASSERT_NE(nullptr, g->memory_error_message);
  EXPECT_STREQ("not enough memory", getstr(g->memory_error_message));
  // The message exists from the start and is marked as fixed, so that reporting exhausted memory
  // needs no new string and the collector leaves it alone.
  EXPECT_TRUE(testbit(g->memory_error_message->marks, FIXEDBIT));
  EXPECT_EQ(40, L->stack_size);
  // The last five of the 40 slots lie beyond stack_last and are kept as a reserve.
  EXPECT_EQ(L->stack + 35, L->stack_last);
  EXPECT_EQ(&L->base_frame, L->frame);
  EXPECT_EQ(L->stack, L->base_frame.func);
  // One slot for the function entry plus the 20 free slots that a C function is given.
  EXPECT_EQ(L->stack + 21, L->base_frame.top);
  // The list of open upvalues is circular, so when empty its head points to itself rather than to
  // null.
  EXPECT_EQ(&g->open_upvalue_head, g->open_upvalue_head.u.l.next_open);
  EXPECT_EQ(1, L->nonyield_calls) << "the main thread is never yieldable";
}

TEST_F(Universe, NewThread) {
  kor_State *L1 = kor_newthread(L);
  ASSERT_NE(nullptr, L1);
  EXPECT_TRUE(ttisthread(L->top - 1));
  EXPECT_EQ(L1, thvalue(L->top - 1));
  // Threads share the global state, with its strings and collector, but have their own stack and
  // frames.
  EXPECT_EQ(G(L), G(L1));
  EXPECT_EQ(40, L1->stack_size);
  EXPECT_EQ(0, kor_gettop(L1));
  EXPECT_NE(L->stack, L1->stack);
}

TEST_F(Universe, FrameList) {
  CallFrame *base = L->frame;
  CallFrame *a = korE_extendCI(L);
  EXPECT_EQ(a, base->next);
  EXPECT_EQ(base, a->previous);
  EXPECT_EQ(nullptr, a->next);
  // korE_extendCI links the new frame after the current one, so the first new frame must become
  // current before the second can follow it.
  L->frame = a;
  CallFrame *b = korE_extendCI(L);
  EXPECT_EQ(a, b->previous);
  L->frame = base;
  // This frees the frames after the current one, which is why the base frame is made current again
  // first.
  korE_freeCI(L);
  EXPECT_EQ(nullptr, base->next);
}

TEST_F(Universe, SetDebtKeepsTotal) {
  GlobalState *g = G(L);
  size_t total = gettotalbytes(g);
  // The total is the sum of a base count and the debt, so setting the debt has to shift the base
  // by the opposite amount. The collector's pace changes, the memory in use does not.
  korE_setdebt(g, -1000);
  EXPECT_EQ(-1000, g->gc_debt);
  EXPECT_EQ(total, gettotalbytes(g));
  korE_setdebt(g, 12345);
  EXPECT_EQ(total, gettotalbytes(g));
}

// ---- upvalues and prototypes ----------------------------------------------------------

TEST_F(Universe, OpenUpvalues) {
  StkId base = L->top;
  for (int i = 0; i < 10; i++)
    setnvalue(L->top++, i * 100);
  // Created in the order 5, 2, 8, so the sorted list checked below cannot come about by simply
  // adding at one end.
  Upvalue *u5 = korF_findupval(L, base + 5);
  Upvalue *u2 = korF_findupval(L, base + 2);
  Upvalue *u8 = korF_findupval(L, base + 8);
  EXPECT_EQ(u5, korF_findupval(L, base + 5)) << "one upvalue per slot";
  // The thread's list runs from the highest slot down.
  std::vector<Upvalue *> order;
  for (GCObject *o = L->open_upvalues; o; o = o->next)
    order.push_back(gco2uv(o));
  EXPECT_EQ((std::vector<Upvalue *>{u8, u5, u2}), order);
  // The universe's list holds all three.
  GlobalState *g = G(L);
  std::set<Upvalue *> all;
  // The walk ends on returning to the head, because this list has no null at its end.
  for (Upvalue *p = g->open_upvalue_head.u.l.next_open; p != &g->open_upvalue_head;
       p = p->u.l.next_open) {
    EXPECT_EQ(p, p->u.l.next_open->u.l.prev) << "doubly linked";
    all.insert(p);
  }
  EXPECT_EQ((std::set<Upvalue *>{u2, u5, u8}), all);

  korF_close(L, base + 9);
  EXPECT_TRUE(upisopen(u8)) << "closing above every upvalue does nothing";
  // Closing takes in the given slot and everything above it, so slots 5 and 8 are closed and slot
  // 2 stays open. The descending order of the thread's list allows it to stop at the first upvalue
  // below the level.
  korF_close(L, base + 5);
  EXPECT_FALSE(upisopen(u8));
  EXPECT_FALSE(upisopen(u5));
  EXPECT_TRUE(upisopen(u2));
  // A closed upvalue points to its own copy and no longer into the stack, so it keeps 800 whatever
  // happens to the slot later.
  EXPECT_EQ(800, nvalue(u8->slot)) << "the value at closing time";
  EXPECT_EQ(500, nvalue(u5->slot));
  EXPECT_EQ(u2, gco2uv(L->open_upvalues));
  EXPECT_EQ(u2, g->open_upvalue_head.u.l.next_open);
  EXPECT_EQ(&g->open_upvalue_head, u2->u.l.next_open);
  Upvalue *u6 = korF_findupval(L, base + 6);
  EXPECT_NE(u5, u6);
  // The bottom of the stack as level closes whatever is left. This has to come before the top is
  // lowered, while the slots still count as in use.
  korF_close(L, L->stack);
  EXPECT_EQ(nullptr, L->open_upvalues);
  EXPECT_EQ(&g->open_upvalue_head, g->open_upvalue_head.u.l.next_open);
  L->top = base;
}

TEST_F(Universe, LocalNames) {
  Prototype *p = korF_newproto(L);
  // The prototype is put on the stack so that it stays reachable while the name strings are
  // created.
  setptvalue(L, L->top, p);
  L->top++;
  struct Var {
    const char *name;
    int start, end;
  };
  // A variable is active from its start up to but not including its end: b with 2 and 5 covers
  // instructions 2, 3 and 4.
  const Var vars[] = {{"a", 0, 10}, {"b", 2, 5}, {"c", 6, 10}, {"d", 8, 9}};
  p->local_vars = korM_newvector<LocalVarInfo>(L, 4);
  p->size_local_vars = 4;
  for (int i = 0; i < 4; i++) {
    p->local_vars[i].name = str(vars[i].name);
    p->local_vars[i].start_pc = vars[i].start;
    p->local_vars[i].end_pc = vars[i].end;
  }
  struct Case {
    int n, pc;
    const char *name;
  };
  // The number counts the variables active at that instruction, from 1, in order of declaration.
  // At 6, b has ended, so the second is c; at 8, a, c and d are active, so the third is d; at 9, d
  // has ended and there is no third.
  const Case cases[] = {{1, 0, "a"},     {2, 0, nullptr},  {2, 3, "b"},
                        {2, 5, nullptr}, {2, 6, "c"},      {3, 8, "d"},
                        {3, 9, nullptr}, {1, 10, nullptr}, {2, 1, nullptr}};
  for (const auto &c : cases) {
    const char *got = korF_getlocalname(p, c.n, c.pc);
    if (c.name == nullptr)
      EXPECT_EQ(nullptr, got) << c.n << "@" << c.pc;
    else
      EXPECT_STREQ(c.name, got) << c.n << "@" << c.pc;
  }
}

// ---- tag methods -------------------------------------------------------------------------

TEST_F(Universe, TagMethodNamesAndCache) {
  // The position in this array is the event number, so its order must match the TM_ constants.
  const char *names[TM_N] = {"__index", "__newindex", "__gc",  "__mode",   "__len", "__eq",
                             "__add",   "__sub",      "__mul", "__div",    "__mod", "__pow",
                             "__unm",   "__lt",       "__le",  "__concat", "__call"};
  for (int i = 0; i < TM_N; i++) {
    EXPECT_STREQ(names[i], getstr(G(L)->tm_names[i]));
    EXPECT_TRUE(testbit(G(L)->tm_names[i]->marks, FIXEDBIT)) << names[i];
  }
  // Names are found at tag + 1. The addresses are compared because both userdata kinds must share
  // one string, not just equal text.
  EXPECT_EQ(korT_typenames_[KOR_TLIGHTUSERDATA + 1], korT_typenames_[KOR_TUSERDATA + 1])
      << "one shared userdata name";
  EXPECT_STREQ("no value", ttypename(KOR_TNONE));
  EXPECT_STREQ("upval", ttypename(KOR_TUPVAL));

  Table *mt = newtable();
  // A new table starts with its events marked absent, so the bits are cleared to make the first
  // query really search the table.
  mt->flags = 0;
  EXPECT_EQ(nullptr, gfasttm(G(L), mt, TM_INDEX));
  EXPECT_EQ(1, mt->flags & 1) << "absence of __index is cached";
  Value k, v;
  setsvalue(L, &k, G(L)->tm_names[TM_INDEX]);
  setnvalue(&v, 1);
  // A raw write to the table does not touch the cache bits. Code that stores a tag method this way
  // has to clear the flags itself, as is done below.
  setobj(L, korH_set(L, mt, &k), &v);
  EXPECT_EQ(nullptr, gfasttm(G(L), mt, TM_INDEX)) << "the cache answers until it is reset";
  mt->flags = 0;
  const Value *tm = gfasttm(G(L), mt, TM_INDEX);
  ASSERT_NE(nullptr, tm);
  EXPECT_EQ(1, nvalue(tm));

  Value num;
  setnvalue(&num, 3);
  EXPECT_EQ(&korO_nilobject_, korT_gettmbyobj(L, &num, TM_ADD)) << "no number metatable";
  // Numbers have no metatable of their own; this one entry applies to every number in the
  // universe, so it is removed again at the end.
  G(L)->type_metatables[KOR_TNUMBER] = mt;
  EXPECT_EQ(1, nvalue(korT_gettmbyobj(L, &num, TM_INDEX)));
  EXPECT_TRUE(ttisnil(korT_gettmbyobj(L, &num, TM_ADD)));
  G(L)->type_metatables[KOR_TNUMBER] = nullptr;
}

TEST(RawEquality, ByKind) {
  Value a, b;
  setnvalue(&a, 0.0);
  setnvalue(&b, -0.0);
  EXPECT_TRUE(korO_rawequalObj(&a, &b)) << "0 equals -0";
  setnvalue(&a, std::nan(""));
  // Comparing a value with itself shows that equality is not shortcut by address, which would make
  // NaN equal.
  EXPECT_FALSE(korO_rawequalObj(&a, &a)) << "NaN is unequal to itself";
  setbvalue(&a, 0);
  setnilvalue(&b);
  EXPECT_FALSE(korO_rawequalObj(&a, &b)) << "false is not nil";
  setbvalue(&b, 0);
  EXPECT_TRUE(korO_rawequalObj(&a, &b));
  EXPECT_TRUE(korO_rawequalObj(&korO_nilobject_, &korO_nilobject_));
  EXPECT_TRUE(l_isfalse(&korO_nilobject_));
  setnvalue(&a, 0);
  EXPECT_FALSE(l_isfalse(&a)) << "0 is true";
}

} // namespace
