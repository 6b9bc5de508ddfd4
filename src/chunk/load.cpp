// load.cpp -- the protected entry through which every chunk is loaded.
//
// Picks the compiler or the binary loader by the chunk's first byte, enforces
// the load mode and gives the new main closure its fresh upvalues. The scratch
// buffer and the parser's lists live in the job record here, outside the
// protected body, so they are freed whether the load succeeds or raises.
#include "chunk/load.h"

#include <cstring>

#include "chunk/undump.h"
#include "compiler/parser.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/state.h"
#include "exec/do.h"
#include "gc/gc.h"

namespace {

struct ParserJob {
  InputStream *stream;
  ByteBuffer buffer; // scratch text of the lexer or the binary loader
  ParseData lists;   // the parser's active variables, pending gotos and labels
  const char *mode;  // kinds accepted ("b", "t"); null accepts both
  const char *name;
};

} // namespace

// Raises: KOR_ERRSYNTAX "attempt to load a %s chunk (mode is '%s')".
static void checkmode(kor_State *L, const char *mode, const char *kind) {
  if (mode != nullptr && std::strchr(mode, kind[0]) == nullptr) {
    korO_pushfstring(L, "attempt to load a %s chunk (mode is '%s')", kind, mode);
    korD_throw(L, KOR_ERRSYNTAX);
  }
}

static void f_parser(kor_State *L, void *ud) {
  ParserJob *p = static_cast<ParserJob *>(ud);
  int c = zgetc(p->stream);
  KorClosure *cl;
  if (c == KOR_SIGNATURE[0]) {
    checkmode(L, p->mode, "binary");
    cl = korU_undump(L, p->stream, &p->buffer, p->name);
  } else {
    checkmode(L, p->mode, "text");
    cl = korY_parser(L, p->stream, &p->buffer, &p->lists, p->name, c);
  }
  // The closure is anchored on the stack top while its upvalues are created.
  for (int i = 0; i < cl->upvalue_count; i++) {
    Upvalue *up = korF_newupval(L);
    cl->upvalues[i] = up;
    korC_objbarrier(L, cl, up);
  }
}

int korD_protectedparser(kor_State *L, InputStream *z, const char *name, const char *mode) {
  ParserJob p;
  L->nonyield_calls++; // the reader may run code; it must not yield
  p.stream = z;
  p.mode = mode;
  p.name = name;
  korZ_initbuffer(L, &p.buffer);
  p.lists.actvar.arr = nullptr;
  p.lists.actvar.n = p.lists.actvar.size = 0;
  p.lists.gt.arr = nullptr;
  p.lists.gt.n = p.lists.gt.size = 0;
  p.lists.label.arr = nullptr;
  p.lists.label.n = p.lists.label.size = 0;
  int status = korD_pcall(L, f_parser, &p, savestack(L, L->top), L->error_handler);
  korZ_freebuffer(L, &p.buffer);
  korM_freearray(L, p.lists.actvar.arr, static_cast<size_t>(p.lists.actvar.size));
  korM_freearray(L, p.lists.gt.arr, static_cast<size_t>(p.lists.gt.size));
  korM_freearray(L, p.lists.label.arr, static_cast<size_t>(p.lists.label.size));
  L->nonyield_calls--;
  return status;
}
