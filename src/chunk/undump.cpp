// undump.cpp -- reading precompiled chunks.
//
// The input is untrusted: it may be cut short, altered or crafted. Whatever it
// holds, the loader reads and writes only inside the blocks it allocated, and
// it never reserves much more memory than the input has actually supplied:
// arrays and strings grow while they are read, so a small chunk that claims a
// huge count ends with "truncated" after a few small allocations.
//
// While a function record is being read, its prototype is reachable from the
// closure on the stack and every array's size field counts only initialised
// entries (nil constants, absent prototypes and names), so a collection at any
// allocation, or an error that abandons the load, finds a prototype it can
// traverse and free.
#include "chunk/undump.h"

#include <cstdint>
#include <cstring>

#include "chunk/verify.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/state.h"
#include "core/string.h"
#include "exec/do.h"
#include "gc/gc.h"

// Entries of the first slice of an array, bytes of the first slice of a string;
// later slices double what is there.
#define KORU_SLICE    1024
#define KORU_STRSLICE 4096
// Nesting of function records accepted; far beyond what the compiler can nest,
// and low enough that the recursive reader stays well inside the C stack.
#define KORU_MAXNESTING 1000
// A closure counts its upvalues in one byte.
#define KORU_MAXUPVALUES 255

namespace {

struct LoadState {
  kor_State *L;
  InputStream *z;
  ByteBuffer *b;
  const char *name; // as shown in messages
  int depth;        // function records being read
};

} // namespace

[[noreturn]] static void error(LoadState *S, const char *why) {
  korO_pushfstring(S->L, "%s: %s precompiled chunk", S->name, why);
  korD_throw(S->L, KOR_ERRSYNTAX);
}

static void loadblock(LoadState *S, void *b, size_t size) {
  if (korZ_read(S->z, b, size) != 0) error(S, "truncated");
}

static int loadbyte(LoadState *S) {
  kor_byte x;
  loadblock(S, &x, sizeof x);
  return x;
}

// Every int of the format is a count, a line or a pc: none is negative.
static int loadint(LoadState *S) {
  int32_t x;
  loadblock(S, &x, sizeof x);
  if (x < 0) error(S, "corrupted");
  return static_cast<int>(x);
}

static kor_Number loadnumber(LoadState *S) {
  kor_Number x;
  loadblock(S, &x, sizeof x);
  return x;
}

// The capacity after cap for an array that will hold total entries.
static int nextcap(int cap, int total) {
  if (cap == 0) return total < KORU_SLICE ? total : KORU_SLICE;
  return (cap > total - cap) ? total : 2 * cap;
}

// Grows the array *v of *size entries toward total, filling the new entries
// with blank before the size is recorded.
// Raises: KOR_ERRMEM (the array stays as it was). May run the collector.
template <typename T> static void grow(kor_State *L, T **v, int *size, int total, const T &blank) {
  int cap = nextcap(*size, total);
  T *nv = korM_reallocvector<T>(L, *v, static_cast<size_t>(*size), static_cast<size_t>(cap));
  for (int i = *size; i < cap; i++)
    nv[i] = blank;
  *v = nv;
  *size = cap;
}

// Reads total raw entries into *v, growing it slice by slice.
template <typename T> static void loadrawvector(LoadState *S, T **v, int *size, int total) {
  while (*size < total) {
    int done = *size;
    grow<T>(S->L, v, size, total, T());
    loadblock(S, *v + done, static_cast<size_t>(*size - done) * sizeof(T));
  }
}

// A string of size - 1 bytes (the terminating zero is dropped), or null for a
// size of 0.
// Raises: "corrupted" for a size this host cannot hold; "truncated"; KOR_ERRMEM.
static StringObject *loadstring(LoadState *S) {
  uint64_t size;
  loadblock(S, &size, sizeof size);
  if (size == 0) return nullptr;
  if (size > MAX_SIZET) error(S, "corrupted");
  size_t n = static_cast<size_t>(size);
  size_t have = 0;
  char *s = nullptr;
  // The buffer keeps its bytes when it grows, so each slice appends.
  while (have < n) {
    size_t cap =
        (have == 0) ? (n < KORU_STRSLICE ? n : KORU_STRSLICE) : (have > n - have ? n : 2 * have);
    s = korZ_openspace(S->L, S->b, cap);
    loadblock(S, s + have, cap - have);
    have = cap;
  }
  return korS_newlstr(S->L, s, n - 1);
}

static void loadfunction(LoadState *S, Prototype *f);

static void loadcode(LoadState *S, Prototype *f) {
  int n = loadint(S);
  // Every function the compiler makes ends with a RETURN.
  if (n == 0) error(S, "corrupted");
  loadrawvector<Instruction>(S, &f->code, &f->size_code, n);
}

static void loadconstants(LoadState *S, Prototype *f) {
  kor_State *L = S->L;
  Value nil;
  nil.payload.gc = nullptr;
  setnilvalue(&nil);
  int n = loadint(S);
  for (int i = 0; i < n; i++) {
    if (i == f->size_constants) grow<Value>(L, &f->constants, &f->size_constants, n, nil);
    switch (loadbyte(S)) {
    case KOR_TNIL:
      break;
    case KOR_TBOOLEAN:
      // Booleans are compared by payload, so only 0 and 1 may be stored.
      setbvalue(&f->constants[i], loadbyte(S) != 0);
      break;
    case KOR_TNUMBER:
      setnvalue(&f->constants[i], loadnumber(S));
      break;
    case KOR_TSTRING: {
      StringObject *s = loadstring(S);
      if (s == nullptr) error(S, "corrupted");
      setsvalue(L, &f->constants[i], s);
      korC_objbarrier(L, f, s);
      break;
    }
    default:
      // An unknown kind leaves the constant nil.
      break;
    }
  }
  n = loadint(S);
  for (int i = 0; i < n; i++) {
    if (i == f->size_protos) grow<Prototype *>(L, &f->protos, &f->size_protos, n, nullptr);
    Prototype *p = korF_newproto(L);
    f->protos[i] = p;
    korC_objbarrier(L, f, p);
    loadfunction(S, p);
  }
}

static void loadupvalues(LoadState *S, Prototype *f) {
  int n = loadint(S);
  if (n > KORU_MAXUPVALUES) error(S, "corrupted");
  UpvalueDesc blank = {nullptr, 0, 0};
  for (int i = 0; i < n; i++) {
    if (i == f->size_upvalues)
      grow<UpvalueDesc>(S->L, &f->upvalue_descs, &f->size_upvalues, n, blank);
    f->upvalue_descs[i].in_stack = static_cast<kor_byte>(loadbyte(S));
    f->upvalue_descs[i].index = static_cast<kor_byte>(loadbyte(S));
  }
}

static void loaddebug(LoadState *S, Prototype *f) {
  kor_State *L = S->L;
  f->source = loadstring(S);
  if (f->source != nullptr) korC_objbarrier(L, f, f->source);
  int n = loadint(S);
  // Line information is either absent or one entry per instruction.
  if (n != 0 && n != f->size_code) error(S, "corrupted");
  loadrawvector<int>(S, &f->line_info, &f->size_line_info, n);
  n = loadint(S);
  LocalVarInfo blank = {nullptr, 0, 0};
  for (int i = 0; i < n; i++) {
    if (i == f->size_local_vars)
      grow<LocalVarInfo>(L, &f->local_vars, &f->size_local_vars, n, blank);
    StringObject *name = loadstring(S);
    if (name == nullptr) error(S, "corrupted");
    f->local_vars[i].name = name;
    korC_objbarrier(L, f, name);
    f->local_vars[i].start_pc = loadint(S);
    f->local_vars[i].end_pc = loadint(S);
  }
  n = loadint(S);
  // Names go to the first descriptions; there cannot be more names than those.
  if (n > f->size_upvalues) error(S, "corrupted");
  for (int i = 0; i < n; i++) {
    StringObject *name = loadstring(S);
    f->upvalue_descs[i].name = name;
    if (name != nullptr) korC_objbarrier(L, f, name);
  }
}

static void loadfunction(LoadState *S, Prototype *f) {
  if (++S->depth > KORU_MAXNESTING) error(S, "corrupted");
  f->line_defined = loadint(S);
  f->last_line_defined = loadint(S);
  f->num_params = static_cast<kor_byte>(loadbyte(S));
  f->is_vararg = static_cast<kor_byte>(loadbyte(S));
  f->max_stack_size = static_cast<kor_byte>(loadbyte(S));
  loadcode(S, f);
  loadconstants(S, f);
  loadupvalues(S, f);
  loaddebug(S, f);
  // Before any code of the chunk can run: every prototype keeps the VM's
  // contract (chunk/verify.h), its nested ones checked as they were read.
  if (!korU_verify(S->L, f, S->b)) error(S, "corrupted");
  S->depth--;
}

// The first differing field decides the reason.
static void loadheader(LoadState *S) {
  kor_byte h[KORC_HEADERSIZE];
  kor_byte s[KORC_HEADERSIZE];
  korU_header(h);
  s[0] = h[0]; // consumed by the caller
  loadblock(S, s + 1, KORC_HEADERSIZE - 1);
  if (std::memcmp(h, s, KORC_HEADERSIZE) == 0) return;
  if (std::memcmp(h, s, sizeof(KOR_SIGNATURE) - 1) != 0) error(S, "not a");
  if (std::memcmp(h, s, sizeof(KOR_SIGNATURE) - 1 + 2) != 0) error(S, "version mismatch in");
  if (std::memcmp(h, s, KORC_HEADERSIZE - KORC_TAILSIZE) != 0) error(S, "incompatible");
  error(S, "corrupted");
}

KorClosure *korU_undump(kor_State *L, InputStream *z, ByteBuffer *buff, const char *name) {
  LoadState S;
  if (*name == '@' || *name == '=')
    S.name = name + 1;
  else if (*name == KOR_SIGNATURE[0])
    S.name = "binary string";
  else
    S.name = name;
  S.L = L;
  S.z = z;
  S.b = buff;
  S.depth = 0;
  loadheader(&S);
  KorClosure *cl = &korF_newLclosure(L, 1)->l;
  setclLvalue(L, L->top, cl);
  incr_top(L);
  Prototype *p = korF_newproto(L);
  cl->proto = p;
  korC_objbarrier(L, cl, p);
  loadfunction(&S, p);
  if (p->size_upvalues != 1) {
    // The main closure needs one slot per upvalue description.
    cl = &korF_newLclosure(L, p->size_upvalues)->l;
    cl->proto = p;
    korC_objbarrier(L, cl, p);
    setclLvalue(L, L->top - 1, cl);
  }
  return cl;
}

void korU_header(kor_byte *h) {
  const int one = 1;
  std::memcpy(h, KOR_SIGNATURE, sizeof(KOR_SIGNATURE) - sizeof(char));
  h += sizeof(KOR_SIGNATURE) - sizeof(char);
  *h++ = KORC_VERSION;
  *h++ = KORC_FORMAT;
  *h++ = static_cast<kor_byte>(*reinterpret_cast<const char *>(&one)); // byte order
  *h++ = static_cast<kor_byte>(sizeof(int32_t));
  *h++ = static_cast<kor_byte>(sizeof(uint64_t));
  *h++ = static_cast<kor_byte>(sizeof(Instruction));
  *h++ = static_cast<kor_byte>(sizeof(kor_Number));
  *h++ = static_cast<kor_byte>((static_cast<kor_Number>(0.5) == 0) ? 1 : 0); // integral?
  std::memcpy(h, KORC_TAIL, KORC_TAILSIZE);
}
