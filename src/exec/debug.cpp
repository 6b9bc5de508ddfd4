// debug.cpp -- the debug interface and every runtime error of the engine.
//
// Variable names in error messages come from symbolic execution of the
// running prototype: the instruction that last set a register tells where its
// value came from (a global, a field, an upvalue, a constant ...).
#include "exec/debug.h"

#include <cstdint>
#include <cstring>

#include "compiler/opcodes.h"
#include "core/func.h"
#include "core/string.h"
#include "core/table.h"
#include "core/tm.h"
#include "exec/do.h"
#include "exec/vm.h"

// ---- frames ------------------------------------------------------------------

// The function slot of a frame. The current frame of a suspended thread has
// its func moved to expose the yielded values; the real slot is func_offset.
// A hook that has asked to yield (allow_hook still cleared) is not suspended.
static StkId framefunc(kor_State *L, const CallFrame *ci) {
  if (L->status == KOR_YIELD && L->allow_hook && ci == L->frame)
    return restorestack(L, ci->func_offset);
  return ci->func;
}

static const Prototype *frameproto(kor_State *L, const CallFrame *ci) {
  return clLvalue(framefunc(L, ci))->proto;
}

// Index of the instruction in progress of a Kor frame. A frame that has not
// run its first instruction yet (a collector step at entry may run a
// finalizer that looks at it) answers -1. A frame suspended by a hook has
// its pc stepped back onto the instruction it will run when resumed.
static int currentpc(kor_State *L, const CallFrame *ci) {
  const int pc = pcRel(ci->u.l.saved_pc, frameproto(L, ci));
  return (ci->status_bits & FRAME_HOOKYIELD) ? pc + 1 : pc;
}

static int currentline(kor_State *L, const CallFrame *ci) {
  const int pc = currentpc(L, ci);
  return getfuncline(frameproto(L, ci), pc < 0 ? 0 : pc);
}

// ---- hooks -------------------------------------------------------------------

int kor_sethook(kor_State *L, kor_Hook func, int mask, int count) {
  if (func == nullptr || mask == 0) { // turn hooks off
    mask = 0;
    func = nullptr;
  }
  if (isKor(L->frame)) L->old_pc = L->frame->u.l.saved_pc;
  L->hook = func;
  L->base_hook_count = count;
  resethookcount(L);
  L->hook_mask = static_cast<kor_byte>(mask);
  korE_settraphooks(L);
  return 1;
}

kor_Hook kor_gethook(kor_State *L) { return L->hook; }

int kor_gethookmask(kor_State *L) { return L->hook_mask; }

int kor_gethookcount(kor_State *L) { return L->base_hook_count; }

// Offset of old_pc in p's code (1 .. size_code, like a saved pc), or 0 when
// it does not point into that code: set while another function ran, or never.
static ptrdiff_t oldpc_offset(const kor_State *L, const Prototype *p) {
  const uintptr_t o = reinterpret_cast<uintptr_t>(L->old_pc);
  const uintptr_t s = reinterpret_cast<uintptr_t>(p->code);
  if (L->old_pc == nullptr || o <= s) return 0;
  const uintptr_t off = (o - s) / sizeof(Instruction);
  return off <= static_cast<uintptr_t>(p->size_code) ? static_cast<ptrdiff_t>(off) : 0;
}

void korG_traceexec(kor_State *L) {
  CallFrame *ci = L->frame;
  const kor_byte mask = L->hook_mask;
  const bool counthook = (mask & KOR_MASKCOUNT) && L->hook_count == 0;
  if (counthook) resethookcount(L);
  if (ci->status_bits & FRAME_HOOKYIELD) {
    // The hook already ran for this instruction before it yielded.
    ci->status_bits &= ~FRAME_HOOKYIELD;
    return;
  }
  ci->status_bits |= FRAME_TRACEHOOK;
  if (counthook) korD_hook(L, KOR_HOOKCOUNT, -1);
  if (mask & KOR_MASKLINE) {
    const Prototype *p = ci_func(ci)->proto;
    const ptrdiff_t now = ci->u.l.saved_pc - p->code;
    const int npc = static_cast<int>(now) - 1;
    const int newline = getfuncline(p, npc);
    const ptrdiff_t old = oldpc_offset(L, p);
    // A new function, a jump backwards (each loop iteration) or a new line.
    if (npc == 0 || old == 0 || now <= old || newline != getfuncline(p, static_cast<int>(old) - 1))
      korD_hook(L, KOR_HOOKLINE, newline);
  }
  ci->status_bits &= ~FRAME_TRACEHOOK;
  L->old_pc = ci->u.l.saved_pc;
  if (L->status == KOR_YIELD) {
    // The hook yielded: suspend before the instruction, which runs again on
    // resume without a second call of the hook.
    if (counthook) L->hook_count = 1;
    ci->u.l.saved_pc--;
    ci->status_bits |= FRAME_HOOKYIELD;
    ci->func = L->top - 1; // nothing of the frame is visible while suspended
    korD_throw(L, KOR_YIELD);
  }
}

// ---- activation records ------------------------------------------------------

int kor_getstack(kor_State *L, int level, kor_Debug *ar) {
  if (level < 0) return 0;
  CallFrame *ci = L->frame;
  for (; level > 0 && ci != &L->base_frame; ci = ci->previous)
    level--;
  if (level == 0 && ci != &L->base_frame) {
    ar->frame_ref = ci;
    return 1;
  }
  return 0;
}

static const char *upvalname(const Prototype *p, int uv) {
  const StringObject *s = p->upvalue_descs[uv].name;
  return s == nullptr ? "?" : getstr(s);
}

// n < 0 names extra argument -n. The negation is done in ptrdiff_t, where the
// most negative int is just another index out of range.
static const char *findvararg(kor_State *L, const CallFrame *ci, int n, StkId *pos) {
  const ptrdiff_t k = -static_cast<ptrdiff_t>(n);
  StkId func = framefunc(L, ci);
  const int nparams = clLvalue(func)->proto->num_params;
  if (k >= ci->u.l.base - func - nparams) return nullptr; // no such vararg
  *pos = func + nparams + k;
  return "(*vararg)";
}

static const char *findlocal(kor_State *L, const CallFrame *ci, int n, StkId *pos) {
  const char *name = nullptr;
  StkId base;
  if (isKor(ci)) {
    if (n < 0) return findvararg(L, ci, n, pos);
    base = ci->u.l.base;
    name = korF_getlocalname(frameproto(L, ci), n, currentpc(L, ci));
  } else {
    base = framefunc(L, ci) + 1;
  }
  if (name == nullptr) {
    const StkId limit = (ci == L->frame) ? L->top : framefunc(L, ci->next);
    if (n > 0 && limit - base >= n)
      name = "(*temporary)";
    else
      return nullptr;
  }
  *pos = base + (n - 1);
  return name;
}

const char *kor_getlocal(kor_State *L, const kor_Debug *ar, int n) {
  if (ar == nullptr) { // parameters of the function on the top
    if (!isLfunction(L->top - 1)) return nullptr;
    return korF_getlocalname(clLvalue(L->top - 1)->proto, n, 0);
  }
  StkId pos = nullptr;
  const char *name = findlocal(L, ar->frame_ref, n, &pos);
  if (name != nullptr) {
    setobj(L, L->top, pos);
    L->top++;
  }
  return name;
}

const char *kor_setlocal(kor_State *L, const kor_Debug *ar, int n) {
  StkId pos = nullptr;
  const char *name = findlocal(L, ar->frame_ref, n, &pos);
  if (name != nullptr) setobj(L, pos, L->top - 1);
  L->top--;
  return name;
}

static bool noKorClosure(const Closure *cl) { return cl == nullptr || cl->c.tag == KOR_TCCLOSURE; }

static void funcinfo(kor_Debug *ar, const Closure *cl) {
  if (noKorClosure(cl)) {
    ar->source = "=[C]";
    ar->linedefined = -1;
    ar->lastlinedefined = -1;
    ar->what = "C";
  } else {
    const Prototype *p = cl->l.proto;
    ar->source = p->source ? getstr(p->source) : "=?";
    ar->linedefined = p->line_defined;
    ar->lastlinedefined = p->last_line_defined;
    ar->what = (ar->linedefined == 0) ? "main" : "Kor";
  }
  korO_chunkid(ar->short_src, ar->source, KOR_IDSIZE);
}

// Pushes a table with true at each line that has code, or nil for C.
// Raises: KOR_ERRMEM. May run the collector. Moves the stack.
static void collectvalidlines(kor_State *L, const Closure *f) {
  if (noKorClosure(f)) {
    setnilvalue(L->top);
    incr_top(L);
    return;
  }
  const Prototype *p = f->l.proto;
  Table *t = korH_new(L);
  sethvalue(L, L->top, t);
  incr_top(L);
  Value v;
  setbvalue(&v, 1);
  for (int i = 0; i < p->size_line_info; i++)
    korH_setint(L, t, p->line_info[i], &v);
}

// ---- symbolic execution ------------------------------------------------------

static const char *getobjname(const Prototype *p, int lastpc, int reg, const char **name);

// Name of the key operand c of instruction pc: a string constant, or a
// register known to hold one; "?" otherwise.
static void kname(const Prototype *p, int pc, int c, const char **name) {
  if (ISK(c)) {
    const Value *kv = &p->constants[INDEXK(c)];
    if (ttisstring(kv)) {
      *name = svalue(kv);
      return;
    }
  } else {
    const char *what = getobjname(p, pc, c, name);
    if (what != nullptr && *what == 'c') return; // "constant"
  }
  *name = "?";
}

// A setting instruction before the farthest forward jump target may have
// been skipped, so it tells nothing.
static int filterpc(int pc, int jmptarget) { return pc < jmptarget ? -1 : pc; }

// The last instruction before lastpc that sets register reg, or -1.
static int findsetreg(const Prototype *p, int lastpc, int reg) {
  int setreg = -1;
  int jmptarget = 0;
  for (int pc = 0; pc < lastpc; pc++) {
    const Instruction i = p->code[pc];
    const OpCode op = GET_OPCODE(i);
    const int a = GETARG_A(i);
    switch (op) {
    case OP_LOADNIL: {
      const int b = GETARG_B(i);
      if (a <= reg && reg <= a + b) setreg = filterpc(pc, jmptarget);
      break;
    }
    case OP_TFORCALL:
      if (reg >= a + 2) setreg = filterpc(pc, jmptarget);
      break;
    case OP_CALL:
    case OP_TAILCALL:
      if (reg >= a) setreg = filterpc(pc, jmptarget);
      break;
    case OP_JMP: {
      const int dest = pc + 1 + GETARG_sBx(i);
      if (pc < dest && dest <= lastpc && dest > jmptarget) jmptarget = dest;
      break;
    }
    case OP_TEST:
      if (reg == a) setreg = filterpc(pc, jmptarget);
      break;
    default:
      if (testAMode(op) && reg == a) setreg = filterpc(pc, jmptarget);
      break;
    }
  }
  return setreg;
}

static const char *getobjname(const Prototype *p, int lastpc, int reg, const char **name) {
  *name = korF_getlocalname(p, reg + 1, lastpc);
  if (*name != nullptr) return "local";
  const int pc = findsetreg(p, lastpc, reg);
  if (pc == -1) return nullptr;
  const Instruction i = p->code[pc];
  const OpCode op = GET_OPCODE(i);
  switch (op) {
  case OP_MOVE: {
    const int b = GETARG_B(i);
    if (b < GETARG_A(i)) return getobjname(p, pc, b, name);
    break;
  }
  case OP_GETTABUP:
  case OP_GETTABLE: {
    const int t = GETARG_B(i);
    const char *vn = (op == OP_GETTABLE) ? korF_getlocalname(p, t + 1, pc) : upvalname(p, t);
    kname(p, pc, GETARG_C(i), name);
    return (vn != nullptr && std::strcmp(vn, "_ENV") == 0) ? "global" : "field";
  }
  case OP_GETUPVAL:
    *name = upvalname(p, GETARG_B(i));
    return "upvalue";
  case OP_LOADK:
  case OP_LOADKX: {
    const int b = (op == OP_LOADK) ? GETARG_Bx(i) : GETARG_Ax(p->code[pc + 1]);
    if (ttisstring(&p->constants[b])) {
      *name = svalue(&p->constants[b]);
      return "constant";
    }
    break;
  }
  case OP_SELF:
    kname(p, pc, GETARG_C(i), name);
    return "method";
  default:
    break;
  }
  return nullptr;
}

// Names the function called by the current instruction of Kor frame ci.
static const char *getfuncname(kor_State *L, const CallFrame *ci, const char **name) {
  // A function called by a hook was not called by the instruction.
  if (ci->status_bits & FRAME_HOOKED) return nullptr;
  const Prototype *p = frameproto(L, ci);
  const int pc = currentpc(L, ci);
  if (pc < 0) return nullptr;
  const Instruction i = p->code[pc];
  TMS tm;
  switch (GET_OPCODE(i)) {
  case OP_CALL:
  case OP_TAILCALL:
    return getobjname(p, pc, GETARG_A(i), name);
  case OP_TFORCALL:
    *name = "for iterator";
    return "for iterator";
  case OP_SELF:
  case OP_GETTABUP:
  case OP_GETTABLE:
    tm = TM_INDEX;
    break;
  case OP_SETTABUP:
  case OP_SETTABLE:
    tm = TM_NEWINDEX;
    break;
  case OP_EQ:
    tm = TM_EQ;
    break;
  case OP_ADD:
  case OP_SUB:
  case OP_MUL:
  case OP_DIV:
  case OP_MOD:
  case OP_POW:
    tm = static_cast<TMS>(GET_OPCODE(i) - OP_ADD + TM_ADD);
    break;
  case OP_UNM:
    tm = TM_UNM;
    break;
  case OP_LEN:
    tm = TM_LEN;
    break;
  case OP_LT:
    tm = TM_LT;
    break;
  case OP_LE:
    tm = TM_LE;
    break;
  case OP_CONCAT:
    tm = TM_CONCAT;
    break;
  default:
    return nullptr;
  }
  *name = getstr(G(L)->tm_names[tm]);
  return "metamethod";
}

static int auxgetinfo(kor_State *L, const char *what, kor_Debug *ar, const Closure *f,
                      const CallFrame *ci) {
  int status = 1;
  for (; *what; what++) {
    switch (*what) {
    case 'S':
      funcinfo(ar, f);
      break;
    case 'l':
      ar->currentline = (ci != nullptr && isKor(ci)) ? currentline(L, ci) : -1;
      break;
    case 'u':
      ar->nups = (f == nullptr) ? 0 : f->c.upvalue_count;
      if (noKorClosure(f)) {
        ar->isvararg = 1;
        ar->nparams = 0;
      } else {
        ar->isvararg = static_cast<char>(f->l.proto->is_vararg);
        ar->nparams = f->l.proto->num_params;
      }
      break;
    case 't':
      ar->istailcall = (ci != nullptr) ? static_cast<char>(ci->status_bits & FRAME_TAIL) : 0;
      break;
    case 'n':
      ar->namewhat = nullptr;
      if (ci != nullptr && !(ci->status_bits & FRAME_TAIL) && isKor(ci->previous))
        ar->namewhat = getfuncname(L, ci->previous, &ar->name);
      if (ar->namewhat == nullptr) {
        ar->namewhat = "";
        ar->name = nullptr;
      }
      break;
    case 'L':
    case 'f': // pushed after the loop
      break;
    default:
      status = 0; // unknown option; the others are still answered
      break;
    }
  }
  return status;
}

int kor_getinfo(kor_State *L, const char *what, kor_Debug *ar) {
  const CallFrame *ci;
  ptrdiff_t funcr;
  const bool ontop = (*what == '>');
  if (ontop) {
    ci = nullptr;
    funcr = savestack(L, L->top - 1);
    what++;
  } else {
    ci = ar->frame_ref;
    funcr = savestack(L, framefunc(L, ci));
  }
  const StkId func = restorestack(L, funcr);
  const Closure *cl = ttisclosure(func) ? clvalue(func) : nullptr;
  const int status = auxgetinfo(L, what, ar, cl, ci);
  if (std::strchr(what, 'f')) {
    setobj(L, L->top, restorestack(L, funcr));
    incr_top(L);
  }
  if (std::strchr(what, 'L')) collectvalidlines(L, cl);
  if (ontop) {
    // The function stayed on the stack while the line table was built, so
    // no collection could free it; now it leaves, below what was pushed.
    for (StkId p = restorestack(L, funcr); p + 1 < L->top; p++)
      setobj(L, p, p + 1);
    L->top--;
  }
  return status;
}

// ---- runtime errors ----------------------------------------------------------

// Kind and name of an upvalue of the running closure whose slot is o.
static const char *getupvalname(const CallFrame *ci, const Value *o, const char **name) {
  const KorClosure *c = clLvalue(ci->func);
  for (int i = 0; i < c->upvalue_count; i++) {
    if (c->upvalues[i]->slot == o) {
      *name = upvalname(c->proto, i);
      return "upvalue";
    }
  }
  return nullptr;
}

// Whether o is a register of Kor frame ci. Compared as addresses: o may
// point into a table or a constant array instead.
static bool isinstack(const CallFrame *ci, const Value *o) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(o);
  return v >= reinterpret_cast<uintptr_t>(ci->u.l.base) && v < reinterpret_cast<uintptr_t>(ci->top);
}

void korG_typeerror(kor_State *L, const Value *o, const char *op) {
  CallFrame *ci = L->frame;
  const char *name = nullptr;
  const char *kind = nullptr;
  const char *t = objtypename(o);
  if (isKor(ci)) {
    kind = getupvalname(ci, o, &name);
    if (kind == nullptr && isinstack(ci, o))
      kind = getobjname(ci_func(ci)->proto, currentpc(L, ci), static_cast<int>(o - ci->u.l.base),
                        &name);
  }
  if (kind != nullptr) korG_runerror(L, "attempt to %s %s '%s' (a %s value)", op, kind, name, t);
  korG_runerror(L, "attempt to %s a %s value", op, t);
}

void korG_concaterror(kor_State *L, StkId p1, StkId p2) {
  if (ttisstring(p1) || ttisnumber(p1)) p1 = p2;
  korG_typeerror(L, p1, "concatenate");
}

void korG_aritherror(kor_State *L, const Value *p1, const Value *p2) {
  Value temp;
  if (korV_tonumber(p1, &temp) == nullptr) p2 = p1; // the first operand is wrong
  korG_typeerror(L, p2, "perform arithmetic on");
}

void korG_ordererror(kor_State *L, const Value *p1, const Value *p2) {
  const char *t1 = objtypename(p1);
  const char *t2 = objtypename(p2);
  if (std::strcmp(t1, t2) == 0) korG_runerror(L, "attempt to compare two %s values", t1);
  korG_runerror(L, "attempt to compare %s with %s", t1, t2);
}

// Prefixes msg with the chunk id and line when the running function is Kor.
static void addinfo(kor_State *L, const char *msg) {
  CallFrame *ci = L->frame;
  if (!isKor(ci)) return;
  char buff[KOR_IDSIZE];
  const StringObject *src = ci_func(ci)->proto->source;
  if (src != nullptr) {
    korO_chunkid(buff, getstr(src), KOR_IDSIZE);
  } else {
    buff[0] = '?';
    buff[1] = '\0';
  }
  korO_pushfstring(L, "%s:%d: %s", buff, currentline(L, ci), msg);
}

void korG_runerror(kor_State *L, const char *fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  const char *msg = korO_pushvfstring(L, fmt, argp);
  va_end(argp);
  addinfo(L, msg);
  korG_errormsg(L);
}

void korG_errormsg(kor_State *L) {
  // An interrupted universe runs no message handler.
  if (L->error_handler != 0 && !G(L)->interrupted) {
    StkId errfunc = restorestack(L, L->error_handler);
    if (!ttisfunction(errfunc)) korD_throw(L, KOR_ERRERR);
    // The handler runs here, before unwinding, with the error object as its
    // argument; its result becomes the error object.
    setobj(L, L->top, L->top - 1);
    setobj(L, L->top - 1, errfunc);
    incr_top(L);
    korD_call(L, L->top - 2, 1, 0);
  }
  korD_throw(L, KOR_ERRRUN);
}
