// dump.cpp -- writing precompiled chunks.
//
// Every primitive goes out in the host's byte order as one block; the header
// records that order and the sizes, so only a host like this one reads it back.
#include "chunk/dump.h"

#include <cstdint>

#include "chunk/undump.h"

namespace {

struct DumpState {
  kor_State *L;
  kor_Writer writer;
  void *data;
  int strip;
  int status;
};

} // namespace

// The single path to the writer: once it has failed it is never called again,
// and the rest of the dump runs without output.
static void dumpblock(const void *b, size_t size, DumpState *D) {
  if (D->status == 0) D->status = (*D->writer)(D->L, b, size, D->data);
}

static void dumpchar(int y, DumpState *D) {
  kor_byte x = static_cast<kor_byte>(y);
  dumpblock(&x, sizeof x, D);
}

static void dumpint(int x, DumpState *D) {
  int32_t i = static_cast<int32_t>(x);
  dumpblock(&i, sizeof i, D);
}

static void dumpnumber(kor_Number x, DumpState *D) { dumpblock(&x, sizeof x, D); }

static void dumpsize(uint64_t x, DumpState *D) { dumpblock(&x, sizeof x, D); }

// Size = length + 1, then the bytes with their terminating zero; 0 for none.
static void dumpstring(const StringObject *s, DumpState *D) {
  if (s == nullptr) {
    dumpsize(0, D);
  } else {
    size_t size = s->length + 1;
    dumpsize(static_cast<uint64_t>(size), D);
    dumpblock(getstr(s), size, D);
  }
}

// An empty vector is still one (empty) block. Its array may be absent, but a
// writer is never handed a null pointer: most pass it on to memcpy or fwrite,
// where null is undefined even for zero bytes.
static void dumpvector(const void *v, int n, size_t elem, DumpState *D) {
  static const kor_byte none = 0;
  dumpint(n, D);
  dumpblock(v != nullptr ? v : &none, static_cast<size_t>(n) * elem, D);
}

static void dumpfunction(const Prototype *f, DumpState *D);

static void dumpconstants(const Prototype *f, DumpState *D) {
  int n = f->size_constants;
  dumpint(n, D);
  for (int i = 0; i < n; i++) {
    const Value *o = &f->constants[i];
    dumpchar(ttypenv(o), D);
    switch (ttypenv(o)) {
    case KOR_TNIL:
      break;
    case KOR_TBOOLEAN:
      dumpchar(bvalue(o), D);
      break;
    case KOR_TNUMBER:
      dumpnumber(nvalue(o), D);
      break;
    case KOR_TSTRING:
      dumpstring(rawtsvalue(o), D);
      break;
    default:
      // The compiler makes no constants of other kinds.
      kor_assert(0);
      break;
    }
  }
  n = f->size_protos;
  dumpint(n, D);
  for (int i = 0; i < n; i++)
    dumpfunction(f->protos[i], D);
}

static void dumpupvalues(const Prototype *f, DumpState *D) {
  int n = f->size_upvalues;
  dumpint(n, D);
  for (int i = 0; i < n; i++) {
    dumpchar(f->upvalue_descs[i].in_stack, D);
    dumpchar(f->upvalue_descs[i].index, D);
  }
}

static void dumpdebug(const Prototype *f, DumpState *D) {
  dumpstring(D->strip ? nullptr : f->source, D);
  int n = D->strip ? 0 : f->size_line_info;
  dumpvector(f->line_info, n, sizeof(int32_t), D);
  n = D->strip ? 0 : f->size_local_vars;
  dumpint(n, D);
  for (int i = 0; i < n; i++) {
    dumpstring(f->local_vars[i].name, D);
    dumpint(f->local_vars[i].start_pc, D);
    dumpint(f->local_vars[i].end_pc, D);
  }
  n = D->strip ? 0 : f->size_upvalues;
  dumpint(n, D);
  for (int i = 0; i < n; i++)
    dumpstring(f->upvalue_descs[i].name, D);
}

static void dumpfunction(const Prototype *f, DumpState *D) {
  dumpint(f->line_defined, D);
  dumpint(f->last_line_defined, D);
  dumpchar(f->num_params, D);
  dumpchar(f->is_vararg, D);
  dumpchar(f->max_stack_size, D);
  dumpvector(f->code, f->size_code, sizeof(Instruction), D);
  dumpconstants(f, D);
  dumpupvalues(f, D);
  dumpdebug(f, D);
}

static_assert(sizeof(int) == sizeof(int32_t), "line information is written as 32-bit ints");
static_assert(sizeof(Instruction) == 4, "instructions are 32-bit words");
static_assert(sizeof(kor_Number) == 8, "numbers are IEEE 754 doubles");

int korU_dump(kor_State *L, const Prototype *f, kor_Writer w, void *data, int strip) {
  DumpState D;
  D.L = L;
  D.writer = w;
  D.data = data;
  D.strip = strip;
  D.status = 0;
  kor_byte h[KORC_HEADERSIZE];
  korU_header(h);
  dumpblock(h, KORC_HEADERSIZE, &D);
  dumpfunction(f, &D);
  return D.status;
}
