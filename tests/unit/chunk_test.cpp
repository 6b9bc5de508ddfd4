// Binary chunks: the writer's format and contract, the loader's answers to
// altered, cut and crafted input, and the load entry's modes and upvalues.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kor.h"
#include "korauxlib.h"

#include "chunk/dump.h"
#include "chunk/undump.h"
#include "compiler/opcodes.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/object.h"
#include "core/state.h"
#include "core/string.h"
#include "exec/do.h"

#include "test_host.h"

namespace {

// ---- building chunks byte by byte -------------------------------------------
struct Bytes {
  std::string s;
  Bytes &byte(int x) {
    s.push_back(static_cast<char>(x));
    return *this;
  }
  Bytes &i32(int32_t x) { return raw(&x, sizeof x); }
  Bytes &u64(uint64_t x) { return raw(&x, sizeof x); }
  Bytes &num(double x) { return raw(&x, sizeof x); }
  Bytes &ins(Instruction x) { return raw(&x, sizeof x); }
  Bytes &str(const std::string &t) {
    u64(t.size() + 1);
    s += t;
    s.push_back('\0');
    return *this;
  }
  Bytes &nostr() { return u64(0); }
  Bytes &raw(const void *p, size_t n) {
    s.append(static_cast<const char *>(p), n);
    return *this;
  }
  operator std::string() const { return s; }
};

std::string header() {
  kor_byte h[KORC_HEADERSIZE];
  korU_header(h);
  return std::string(reinterpret_cast<char *>(h), KORC_HEADERSIZE);
}

const Instruction kReturn = CREATE_ABC(OP_RETURN, 0, 1, 0);

// A main function record in named pieces, so a case can replace one piece.
struct Piece {
  const char *name;
  std::string bytes;
};

std::vector<Piece> goodRecord() {
  return {
      {"line_defined", Bytes().i32(0)},
      {"last_line_defined", Bytes().i32(0)},
      {"bytes", Bytes().byte(0).byte(1).byte(2)},
      {"code", Bytes().i32(1).ins(kReturn)},
      {"constants", Bytes().i32(2).byte(KOR_TSTRING).str("x").byte(KOR_TNUMBER).num(2.5)},
      {"protos", Bytes().i32(0)},
      {"upvalues", Bytes().i32(1).byte(1).byte(0)},
      {"source", Bytes().str("=test")},
      {"line_info", Bytes().i32(1).i32(1)},
      {"locals", Bytes().i32(1).str("a").i32(0).i32(1)},
      {"upvalue_names", Bytes().i32(1).str("_ENV")},
  };
}

struct Replacement {
  const char *piece;
  std::string bytes;
};

// The chunk with the named pieces replaced; with cut, it ends right after the
// last replacement.
std::string chunkWith(const std::vector<Replacement> &reps, bool cut) {
  std::string out = header();
  size_t found = 0;
  for (const Piece &p : goodRecord()) {
    const Replacement *r = nullptr;
    for (const Replacement &x : reps)
      if (std::strcmp(p.name, x.piece) == 0) r = &x;
    out += r ? r->bytes : p.bytes;
    if (r && ++found == reps.size() && cut) break;
  }
  EXPECT_EQ(reps.size(), found);
  return out;
}

std::string chunkWith(const char *name, const std::string &replacement, bool cut) {
  return chunkWith({{name, replacement}}, cut);
}

std::string goodChunk() { return chunkWith("code", Bytes().i32(1).ins(kReturn), false); }

// A record nested `depth` levels deep through one nested function each.
std::string nestedRecord(int depth) {
  Bytes b;
  b.i32(0).i32(0).byte(0).byte(1).byte(2).i32(1).ins(kReturn).i32(0);
  b.i32(depth > 1 ? 1 : 0);
  std::string inner = depth > 1 ? nestedRecord(depth - 1) : std::string();
  Bytes tail;
  tail.i32(1).byte(1).byte(0).nostr().i32(0).i32(0).i32(0);
  return b.s + inner + tail.s;
}

// ---- reading and writing through the API ------------------------------------
struct Source {
  const std::string *text;
  size_t pos;
  size_t step; // bytes per reader call
};

const char *string_reader(kor_State *, void *ud, size_t *size) {
  Source *s = static_cast<Source *>(ud);
  size_t left = s->text->size() - s->pos;
  if (left == 0) {
    *size = 0;
    return nullptr;
  }
  *size = left < s->step ? left : s->step;
  const char *p = s->text->data() + s->pos;
  s->pos += *size;
  return p;
}

int string_writer(kor_State *, const void *p, size_t size, void *ud) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), size);
  return 0;
}

struct LoadResult {
  int status;
  std::string message; // empty on success
};

// Loads chunk; on success the closure stays on the top, otherwise nothing does.
LoadResult load(kor_State *L, const std::string &chunk, const char *name = "=chunk",
                const char *mode = nullptr, size_t step = SIZE_MAX) {
  Source src{&chunk, 0, step};
  int status = kor_load(L, string_reader, &src, name, mode);
  LoadResult r{status, ""};
  if (status != KOR_OK) {
    const char *m = kor_tostring(L, -1);
    r.message = m ? m : "<not a string>";
    kor_pop(L, 1);
  }
  return r;
}

std::string dump(kor_State *L, const Prototype *p, int strip) {
  std::string out;
  EXPECT_EQ(0, korU_dump(L, p, string_writer, &out, strip));
  return out;
}

Prototype *topProto(kor_State *L) { return clLvalue(L->top - 1)->proto; }

std::string strOf(const StringObject *s) {
  return s ? std::string(getstr(s), s->length) : std::string("<none>");
}

class Chunk : public ::testing::Test {
protected:
  void SetUp() override {
    L = kor_newstate(kortest::CappedAlloc::fn, &budget);
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override {
    kor_close(L);
    EXPECT_EQ(0u, budget.bytes) << "memory left after kor_close";
    EXPECT_EQ(0, budget.mismatches) << "blocks freed or resized with another size";
  }
  kortest::CappedAlloc budget; // checks the core's accounting; a test may cap it
  kor_State *L = nullptr;
};

// ---- a hand-built prototype with every kind of constant ----------------------
StringObject *mkstr(kor_State *L, const std::string &s) {
  return korS_newlstr(L, s.data(), s.size());
}

template <typename T> T *mkvec(kor_State *L, int n) {
  return korM_newvector<T>(L, static_cast<size_t>(n));
}

// Fills p; big makes arrays and strings large enough to cross the loader's
// slices. The caller keeps the collector stopped.
void fillProto(kor_State *L, Prototype *p, int level, bool big) {
  int ncode = big ? 3000 : 3;
  p->code = mkvec<Instruction>(L, ncode);
  p->size_code = ncode;
  p->code[ncode - 1] = kReturn;

  std::vector<Value> ks;
  Value v;
  setnilvalue(&v);
  ks.push_back(v);
  setbvalue(&v, 1);
  ks.push_back(v);
  setbvalue(&v, 0);
  ks.push_back(v);
  for (double d :
       {0.0, -0.0, 1.5, -1e308, std::numeric_limits<double>::infinity(), 4503599627370497.0}) {
    setnvalue(&v, d);
    ks.push_back(v);
  }
  const std::string strings[] = {std::string("a\0b", 3), "", "_ENV",
                                 std::string(big ? 100000 : 50, 'z') + "\x80\xff"};
  for (const std::string &s : strings) {
    setsvalue(L, &v, mkstr(L, s));
    ks.push_back(v);
  }
  if (big)
    for (int i = 0; i < 2500; i++) {
      setnvalue(&v, i * 0.25);
      ks.push_back(v);
    }
  // Code the loader accepts with every bit of A and Bx in use: loads of
  // scattered constants into both registers.
  for (int i = 0; i < ncode - 1; i++)
    p->code[i] = CREATE_ABx(OP_LOADK, i % 2, static_cast<int>((i * 2654435761u) % ks.size()));

  p->constants = mkvec<Value>(L, static_cast<int>(ks.size()));
  p->size_constants = static_cast<int>(ks.size());
  for (size_t i = 0; i < ks.size(); i++)
    p->constants[i] = ks[i];

  p->upvalue_descs = mkvec<UpvalueDesc>(L, 2);
  p->size_upvalues = 2;
  p->upvalue_descs[0] = {mkstr(L, "_ENV"), 1, 0};
  p->upvalue_descs[1] = {nullptr, 0, 1}; // a nameless upvalue writes an absent name

  p->source = mkstr(L, "@roundtrip.kor");
  if (level == 0) {
    p->line_info = mkvec<int>(L, ncode);
    p->size_line_info = ncode;
    for (int i = 0; i < ncode; i++)
      p->line_info[i] = i * 3 + 1;
  }
  p->local_vars = mkvec<LocalVarInfo>(L, 2);
  p->size_local_vars = 2;
  p->local_vars[0] = {mkstr(L, "a"), 0, 2};
  p->local_vars[1] = {mkstr(L, std::string("b\0c", 3)), 1, 3};
  p->line_defined = level * 3;
  p->last_line_defined = level * 3 + 9;
  p->num_params = static_cast<kor_byte>(level * 2);
  p->is_vararg = level == 0;
  p->max_stack_size = static_cast<kor_byte>(level == 0 ? 2 : 250);

  if (level < 2) {
    int n = level == 0 ? 2 : 1;
    p->protos = mkvec<Prototype *>(L, n);
    p->size_protos = n;
    for (int i = 0; i < n; i++)
      p->protos[i] = nullptr;
    for (int i = 0; i < n; i++) {
      p->protos[i] = korF_newproto(L);
      fillProto(L, p->protos[i], level + 1, big && i == 0);
    }
  }
}

// Leaves a closure of the new prototype on the top and returns the prototype.
Prototype *buildProto(kor_State *L, bool big) {
  kor_gc(L, KOR_GCSTOP, 0);
  KorClosure *cl = &korF_newLclosure(L, 1)->l;
  setclLvalue(L, L->top, cl);
  incr_top(L);
  cl->proto = korF_newproto(L);
  fillProto(L, cl->proto, 0, big);
  kor_gc(L, KOR_GCRESTART, 0);
  return cl->proto;
}

bool sameValue(const Value *a, const Value *b) {
  if (ttypenv(a) != ttypenv(b)) return false;
  switch (ttypenv(a)) {
  case KOR_TNIL:
    return true;
  case KOR_TBOOLEAN:
    return bvalue(a) == bvalue(b);
  case KOR_TNUMBER: {
    kor_Number x = nvalue(a), y = nvalue(b);
    return std::memcmp(&x, &y, sizeof x) == 0; // -0.0 stays -0.0
  }
  case KOR_TSTRING:
    return strOf(tsvalue(a)) == strOf(tsvalue(b));
  default:
    return false;
  }
}

// Compares everything the format carries; with stripped, expects the debug
// information of b to be absent.
void expectSame(const Prototype *a, const Prototype *b, bool stripped, const std::string &where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(a->line_defined, b->line_defined);
  EXPECT_EQ(a->last_line_defined, b->last_line_defined);
  EXPECT_EQ(a->num_params, b->num_params);
  EXPECT_EQ(a->is_vararg, b->is_vararg);
  EXPECT_EQ(a->max_stack_size, b->max_stack_size);
  ASSERT_EQ(a->size_code, b->size_code);
  EXPECT_EQ(0, std::memcmp(a->code, b->code, sizeof(Instruction) * a->size_code));
  ASSERT_EQ(a->size_constants, b->size_constants);
  for (int i = 0; i < a->size_constants; i++)
    EXPECT_TRUE(sameValue(&a->constants[i], &b->constants[i])) << "constant " << i;
  ASSERT_EQ(a->size_upvalues, b->size_upvalues);
  for (int i = 0; i < a->size_upvalues; i++) {
    EXPECT_EQ(a->upvalue_descs[i].in_stack, b->upvalue_descs[i].in_stack);
    EXPECT_EQ(a->upvalue_descs[i].index, b->upvalue_descs[i].index);
    EXPECT_EQ(stripped ? "<none>" : strOf(a->upvalue_descs[i].name),
              strOf(b->upvalue_descs[i].name));
  }
  if (stripped) {
    EXPECT_EQ(nullptr, b->source);
    EXPECT_EQ(0, b->size_line_info);
    EXPECT_EQ(0, b->size_local_vars);
  } else {
    EXPECT_EQ(strOf(a->source), strOf(b->source));
    ASSERT_EQ(a->size_line_info, b->size_line_info);
    if (a->size_line_info > 0) {
      EXPECT_EQ(0, std::memcmp(a->line_info, b->line_info, sizeof(int) * a->size_line_info));
    }
    ASSERT_EQ(a->size_local_vars, b->size_local_vars);
    for (int i = 0; i < a->size_local_vars; i++) {
      EXPECT_EQ(strOf(a->local_vars[i].name), strOf(b->local_vars[i].name));
      EXPECT_EQ(a->local_vars[i].start_pc, b->local_vars[i].start_pc);
      EXPECT_EQ(a->local_vars[i].end_pc, b->local_vars[i].end_pc);
    }
  }
  ASSERT_EQ(a->size_protos, b->size_protos);
  for (int i = 0; i < a->size_protos; i++)
    expectSame(a->protos[i], b->protos[i], stripped, where + "/" + std::to_string(i));
}

// ---- the writer -----------------------------------------------------------------

TEST_F(Chunk, RoundTripKeepsEveryFieldAndConstantKind) {
  for (bool big : {false, true}) {
    Prototype *orig = buildProto(L, big);
    std::string bytes = dump(L, orig, 0);
    // One byte per reader call makes every block span many reads.
    LoadResult r = load(L, bytes, "=roundtrip", nullptr, big ? SIZE_MAX : 1);
    ASSERT_EQ(KOR_OK, r.status) << r.message;
    Prototype *back = topProto(L);
    expectSame(orig, back, false, big ? "big" : "small");
    // Loading is exact: dumping what was loaded gives the same bytes.
    EXPECT_EQ(bytes, dump(L, back, 0));
    kor_settop(L, 0);
  }
}

TEST_F(Chunk, StripDropsDebugInformationOnly) {
  Prototype *orig = buildProto(L, false);
  std::string bytes = dump(L, orig, 1);
  LoadResult r = load(L, bytes);
  ASSERT_EQ(KOR_OK, r.status) << r.message;
  expectSame(orig, topProto(L), true, "stripped");
  EXPECT_LT(bytes.size(), dump(L, orig, 0).size());
}

TEST_F(Chunk, EmptySourceGivesTheDocumentedBytes) {
  ASSERT_EQ(KOR_OK, load(L, "", "@x.kor").status);
  Prototype *p = topProto(L);
  Bytes stripped;
  stripped.raw(header().data(), KORC_HEADERSIZE);
  stripped.i32(0).i32(0).byte(0).byte(1).byte(2).i32(1).ins(kReturn).i32(0).i32(0);
  stripped.i32(1).byte(1).byte(0).nostr().i32(0).i32(0).i32(0);
  EXPECT_EQ(71u, stripped.s.size());
  EXPECT_EQ(stripped.s, dump(L, p, 1));

  Bytes full;
  full.raw(header().data(), KORC_HEADERSIZE);
  full.i32(0).i32(0).byte(0).byte(1).byte(2).i32(1).ins(kReturn).i32(0).i32(0);
  full.i32(1).byte(1).byte(0).str("@x.kor").i32(1).i32(p->size_line_info ? p->line_info[0] : 0);
  full.i32(0).i32(1).str("_ENV");
  EXPECT_EQ(95u, full.s.size());
  EXPECT_EQ(full.s, dump(L, p, 0));
}

TEST_F(Chunk, HeaderRecordsThisHost) {
  std::string h = header();
  const int one = 1;
  const char expected[] = {
      '\x1b', 'K',    'o',  'r',  0x52,   0,   *reinterpret_cast<const char *>(&one), 4, 8, 4, 8, 0,
      '\x19', '\x93', '\r', '\n', '\x1a', '\n'};
  ASSERT_EQ(sizeof expected, h.size());
  EXPECT_EQ(0, std::memcmp(expected, h.data(), h.size()));
}

struct FailingWriter {
  int fail_at; // 1-based call that fails
  int calls = 0;
  int zero_size_calls = 0;
  int null_blocks = 0;
};

int failing_writer(kor_State *, const void *p, size_t size, void *ud) {
  FailingWriter *w = static_cast<FailingWriter *>(ud);
  w->calls++;
  if (p == nullptr) w->null_blocks++;
  if (size == 0) w->zero_size_calls++;
  return w->calls == w->fail_at ? 7 : 0;
}

TEST_F(Chunk, WriterIsNotCalledAfterItsFirstFailure) {
  Prototype *p = buildProto(L, false);
  FailingWriter all{0};
  EXPECT_EQ(0, korU_dump(L, p, failing_writer, &all, 0));
  // The nested functions have no line information: an empty vector is a call.
  EXPECT_GT(all.zero_size_calls, 0);
  // Writers pass blocks on to memcpy or fwrite, where null is undefined.
  EXPECT_EQ(0, all.null_blocks);
  for (int k : {1, 2, 5, all.calls}) {
    FailingWriter w{k};
    EXPECT_EQ(7, korU_dump(L, p, failing_writer, &w, 0)) << "failing at call " << k;
    EXPECT_EQ(k, w.calls) << "failing at call " << k;
  }
}

// ---- the loader: header -----------------------------------------------------------

TEST_F(Chunk, EachAlteredHeaderByteGivesItsReason) {
  const std::string good = goodChunk();
  ASSERT_EQ(KOR_OK, load(L, good).status);
  kor_settop(L, 0);
  // Byte 0 is ESC itself; altered, the chunk is text.
  for (size_t i = 1; i < KORC_HEADERSIZE; i++) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x41);
    const char *reason = i < 4    ? "not a"
                         : i < 6  ? "version mismatch in"
                         : i < 12 ? "incompatible"
                                  : "corrupted";
    LoadResult r = load(L, bad);
    EXPECT_EQ(KOR_ERRSYNTAX, r.status) << "byte " << i;
    EXPECT_EQ(std::string("chunk: ") + reason + " precompiled chunk", r.message) << "byte " << i;
  }
}

TEST_F(Chunk, NamedSpecialCasesOfTheHeader) {
  std::string v51 = goodChunk();
  v51[4] = 0x51;
  EXPECT_EQ("chunk: version mismatch in precompiled chunk", load(L, v51).message);
  // A text-mode conversion of the tail's line end.
  std::string crlf = goodChunk();
  crlf.replace(14, 2, "\r\r\n");
  EXPECT_EQ("chunk: corrupted precompiled chunk", load(L, crlf).message);
}

TEST_F(Chunk, MessageNameFollowsTheChunkName) {
  struct {
    const char *rule, *chunkname, *expected;
  } cases[] = {
      {"'=' is dropped", "=stdin", "stdin: truncated precompiled chunk"},
      {"'@' is dropped", "@f.kor", "f.kor: truncated precompiled chunk"},
      {"a name starting with ESC is a binary string", "\x1bKor...",
       "binary string: truncated precompiled chunk"},
      {"other names are kept", "plain", "plain: truncated precompiled chunk"},
  };
  for (const auto &c : cases) {
    LoadResult r = load(L, header().substr(0, 7), c.chunkname);
    EXPECT_EQ(KOR_ERRSYNTAX, r.status) << c.rule;
    EXPECT_EQ(c.expected, r.message) << c.rule;
  }
}

// ---- the loader: cut and malformed input ----------------------------------------------

// Every cut of a chunk, stripped or not, is "truncated", never a crash.
TEST_F(Chunk, EveryCutPointIsTruncated) {
  const char *src = "local s = 'str\\0ing'\n"
                    "local t = {1.5, true, nil, s}\n"
                    "return function(a, ...) local b = a .. s; return b, t, ... end\n";
  Source text{nullptr, 0, SIZE_MAX};
  std::string srcs(src);
  text.text = &srcs;
  ASSERT_EQ(KOR_OK, kor_load(L, string_reader, &text, "=cut", nullptr));
  for (int strip : {0, 1}) {
    std::string whole = dump(L, topProto(L), strip);
    for (size_t cut = 1; cut < whole.size(); cut++) {
      LoadResult r = load(L, whole.substr(0, cut), "=cut");
      ASSERT_EQ(KOR_ERRSYNTAX, r.status) << "cut at " << cut;
      ASSERT_EQ("cut: truncated precompiled chunk", r.message) << "cut at " << cut;
    }
    LoadResult r = load(L, whole, "=cut");
    EXPECT_EQ(KOR_OK, r.status) << r.message;
    kor_pop(L, 1);
  }
}

TEST_F(Chunk, MalformedRecordsAreCorrupted) {
  std::string up256 = Bytes().i32(256);
  for (int i = 0; i < 256; i++)
    up256 += Bytes().byte(1).byte(0).s;
  struct {
    const char *rule, *piece;
    std::string bytes;
  } cases[] = {
      {"negative line", "line_defined", Bytes().i32(-1)},
      {"negative last line", "last_line_defined", Bytes().i32(INT32_MIN)},
      {"negative count", "constants", Bytes().i32(-5)},
      {"empty code vector", "code", Bytes().i32(0)},
      {"string constant without a string", "constants", Bytes().i32(1).byte(KOR_TSTRING).nostr()},
      {"line information neither absent nor one per instruction", "line_info",
       Bytes().i32(2).i32(1).i32(1)},
      {"local without a name", "locals", Bytes().i32(1).nostr().i32(0).i32(1)},
      {"negative start pc", "locals", Bytes().i32(1).str("a").i32(-1).i32(1)},
      {"negative end pc", "locals", Bytes().i32(1).str("a").i32(0).i32(-1)},
      {"more upvalue names than upvalues", "upvalue_names", Bytes().i32(2).str("_ENV").str("y")},
      {"more upvalues than a closure can count", "upvalues", up256},
      {"string size no host can hold", "source", Bytes().u64(UINT64_MAX)},
  };
  for (const auto &c : cases) {
    LoadResult r = load(L, chunkWith(c.piece, c.bytes, false));
    EXPECT_EQ(KOR_ERRSYNTAX, r.status) << c.rule;
    EXPECT_EQ("chunk: corrupted precompiled chunk", r.message) << c.rule;
  }
  // Nesting far beyond the compiler's is refused, not followed down the C stack.
  std::string deep = header() + nestedRecord(5000);
  EXPECT_EQ("chunk: corrupted precompiled chunk", load(L, deep).message);
  std::string nested = header() + nestedRecord(300);
  EXPECT_EQ(KOR_OK, load(L, nested).status);
}

// A few bytes claiming a huge count end with "truncated" after small allocations.
TEST_F(Chunk, HugeCountsInSmallChunksReserveLittle) {
  struct {
    const char *rule, *piece;
    std::string bytes;
  } cases[] = {
      {"code", "code", Bytes().i32(INT32_MAX).ins(kReturn)},
      {"constants", "constants", Bytes().i32(INT32_MAX).byte(KOR_TNIL)},
      {"nested functions", "protos", Bytes().i32(INT32_MAX)},
      {"locals", "locals", Bytes().i32(INT32_MAX).str("a").i32(0).i32(1)},
      {"string size", "constants",
       Bytes().i32(1).byte(KOR_TSTRING).u64(uint64_t(1) << 62).raw("ab", 2)},
      {"upvalue name size", "upvalue_names", Bytes().i32(1).u64(uint64_t(1) << 40)},
  };
  // Far below what any of these counts would need if reserved up front.
  budget.cap = budget.bytes + (8u << 20);
  for (const auto &c : cases) {
    size_t before = budget.bytes;
    budget.peak = before;
    LoadResult r = load(L, chunkWith(c.piece, c.bytes, true));
    EXPECT_EQ(KOR_ERRSYNTAX, r.status) << c.rule;
    EXPECT_EQ("chunk: truncated precompiled chunk", r.message) << c.rule;
    EXPECT_LT(budget.peak - before, size_t(256) << 10) << c.rule;
  }
}

TEST_F(Chunk, UnknownConstantKindLoadsAsNilAndBooleansAreNormalised) {
  std::string k = Bytes().i32(3).byte(9).byte(KOR_TBOOLEAN).byte(5).byte(KOR_TBOOLEAN).byte(0);
  LoadResult r = load(L, chunkWith("constants", k, false));
  ASSERT_EQ(KOR_OK, r.status) << r.message;
  Prototype *p = topProto(L);
  ASSERT_EQ(3, p->size_constants);
  EXPECT_TRUE(ttisnil(&p->constants[0]));
  ASSERT_TRUE(ttisboolean(&p->constants[1]));
  EXPECT_EQ(1, bvalue(&p->constants[1]));
  ASSERT_TRUE(ttisboolean(&p->constants[2]));
  EXPECT_EQ(0, bvalue(&p->constants[2]));
}

// A collection forced by a failed allocation at any point of the load finds
// the half-built prototypes consistent; the load then ends with a memory error
// or succeeds, and nothing is lost or freed with a wrong size. In generational
// mode the forced collection leaves survivors black, so a missing barrier
// would let the next step free part of the new prototype: dumping it again
// after that step would then read freed memory or differ.
TEST_F(Chunk, LoadingUnderMemoryPressure) {
  Prototype *p = buildProto(L, false);
  const std::string bytes = dump(L, p, 0);
  kor_settop(L, 0);
  for (int mode : {KOR_GCINC, KOR_GCGEN}) {
    kor_gc(L, mode, 0);
    kor_gc(L, KOR_GCCOLLECT, 0);
    size_t base = budget.bytes;
    int failed = 0, loaded = 0;
    for (size_t extra = 0; extra < 64000 && loaded < 3; extra += 61) {
      budget.cap = base + extra;
      LoadResult r = load(L, bytes, "=pressure", nullptr, 7);
      budget.cap = SIZE_MAX;
      if (r.status == KOR_OK) {
        loaded++;
        // A step (a minor collection in generational mode) does not retrace
        // black objects.
        kor_gc(L, KOR_GCSTEP, 0);
        EXPECT_EQ(bytes, dump(L, topProto(L), 0)) << "limit " << extra;
        kor_pop(L, 1);
      } else {
        ASSERT_EQ(KOR_ERRMEM, r.status) << r.message;
        failed++;
      }
      kor_gc(L, KOR_GCCOLLECT, 0);
    }
    EXPECT_GT(failed, 10) << "mode " << mode;
    EXPECT_GT(loaded, 0) << "mode " << mode;
  }
}

// A reader may run code, and so collector steps, between any two blocks: the
// closure may turn black while its prototype is still being filled, so every
// object the loader stores into it must pass the collector's barrier.
struct SteppingSource {
  Source src;
  int calls = 0;
};

const char *stepping_reader(kor_State *L, void *ud, size_t *size) {
  SteppingSource *s = static_cast<SteppingSource *>(ud);
  s->calls++;
  kor_gc(L, KOR_GCSTEP, 0);
  return string_reader(L, &s->src, size);
}

TEST_F(Chunk, CollectorStepsBetweenReadsKeepTheLoadReachable) {
  Prototype *p = buildProto(L, false);
  const std::string bytes = dump(L, p, 0);
  kor_settop(L, 0);
  for (int mode : {KOR_GCINC, KOR_GCGEN}) {
    kor_gc(L, mode, 0);
    kor_gc(L, KOR_GCSETSTEPMUL, 1000000); // every step finishes a cycle
    SteppingSource s{{&bytes, 0, 5}};
    ASSERT_EQ(KOR_OK, kor_load(L, stepping_reader, &s, "=steps", nullptr));
    EXPECT_GT(s.calls, 100);
    for (int i = 0; i < 3; i++)
      kor_gc(L, KOR_GCSTEP, 0);
    kor_gc(L, KOR_GCCOLLECT, 0);
    EXPECT_EQ(bytes, dump(L, topProto(L), 0)) << "mode " << mode;
    kor_settop(L, 0);
  }
}

// ---- the load entry -----------------------------------------------------------------

TEST_F(Chunk, ModesAcceptAndRefuseByKind) {
  const std::string bin = goodChunk();
  const std::string text = "return 1";
  struct {
    const std::string *chunk;
    const char *mode;
    const char *expected; // null: loads
  } cases[] = {
      {&bin, "t", "attempt to load a binary chunk (mode is 't')"},
      {&text, "b", "attempt to load a text chunk (mode is 'b')"},
      {&bin, "", "attempt to load a binary chunk (mode is '')"},
      {&bin, nullptr, nullptr},
      {&text, nullptr, nullptr},
      {&bin, "bt", nullptr},
      {&text, "tb", nullptr},
      {&bin, "xbx", nullptr},
      {&text, "t", nullptr},
  };
  for (const auto &c : cases) {
    LoadResult r = load(L, *c.chunk, "=m", c.mode);
    if (c.expected == nullptr) {
      EXPECT_EQ(KOR_OK, r.status) << r.message;
      kor_settop(L, 0);
    } else {
      EXPECT_EQ(KOR_ERRSYNTAX, r.status);
      EXPECT_EQ(c.expected, r.message);
    }
  }
}

TEST_F(Chunk, MainClosureGetsOneFreshUpvaluePerDescription) {
  for (int n : {0, 1, 3}) {
    std::string ups = Bytes().i32(n);
    for (int i = 0; i < n; i++)
      ups += Bytes().byte(1).byte(static_cast<kor_byte>(i)).s;
    // There cannot be more upvalue names than descriptions.
    std::string names = n == 0 ? Bytes().i32(0) : Bytes().i32(1).str("_ENV");
    std::string chunk = chunkWith({{"upvalues", ups}, {"upvalue_names", names}}, false);
    LoadResult r = load(L, chunk);
    ASSERT_EQ(KOR_OK, r.status) << r.message;
    KorClosure *cl = clLvalue(L->top - 1);
    ASSERT_EQ(n, cl->upvalue_count);
    for (int i = 0; i < n; i++) {
      ASSERT_NE(nullptr, cl->upvalues[i]);
      EXPECT_FALSE(upisopen(cl->upvalues[i]));
      for (int j = 0; j < i; j++)
        EXPECT_NE(cl->upvalues[i], cl->upvalues[j]);
      // kor_load gives the globals only to a chunk with exactly one upvalue.
      if (n != 1) {
        EXPECT_TRUE(ttisnil(cl->upvalues[i]->slot));
      }
    }
    if (n == 1) {
      EXPECT_TRUE(ttistable(cl->upvalues[0]->slot));
    }
    kor_settop(L, 0);
  }
}

TEST_F(Chunk, FailedLoadsReleaseScratchStorage) {
  // A syntax error inside nested blocks leaves the parser's lists and the
  // buffer filled; TearDown checks that every byte came back.
  const char *bad[] = {"local a, b = 1 do ::l:: goto m; local c = 'xx' .. ", "return 'unfinished"};
  for (const char *s : bad)
    EXPECT_EQ(KOR_ERRSYNTAX, load(L, s).status) << s;
  EXPECT_EQ(KOR_ERRSYNTAX, load(L, chunkWith("locals", Bytes().i32(1).nostr(), true)).status);
}

} // namespace
