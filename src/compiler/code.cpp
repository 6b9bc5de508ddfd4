// code.cpp -- the code generator.
#include "compiler/code.h"

#include <cstring>

#include "compiler/lex.h"
#include "core/mem.h"
#include "core/state.h"
#include "core/string.h"
#include "core/table.h"
#include "exec/do.h"
#include "gc/gc.h"

// Registers a function may use; one byte holds max_stack_size.
static constexpr int KOR_MAXREGS = 250;
// Limit of the code and line arrays.
static constexpr int KOR_MAXCODE = 2147483645;

static inline bool hasjumps(const ExprDesc *e) { return e->true_exits != e->false_exits; }

// A numeral without pending jumps, usable for folding.
static inline bool isnumeral(const ExprDesc *e) {
  return e->kind == EXPR_NUMBER && e->true_exits == NO_JUMP && e->false_exits == NO_JUMP;
}

// ---- jumps -----------------------------------------------------------------------

static void fixjump(FunctionBuilder *fb, int pc, int dest) {
  Instruction *jmp = &fb->proto->code[pc];
  int offset = dest - (pc + 1);
  kor_assert(dest != NO_JUMP);
  if (offset > MAXARG_sBx || offset < -MAXARG_sBx)
    korX_syntaxerror(fb->lexer, "control structure too long");
  SETARG_sBx(*jmp, offset);
}

// The next jump of the list after pc, or NO_JUMP.
static int getjump(FunctionBuilder *fb, int pc) {
  int offset = GETARG_sBx(fb->proto->code[pc]);
  if (offset == NO_JUMP) return NO_JUMP; // a jump to itself ends the list
  return (pc + 1) + offset;
}

// The test before a jump, if there is one; the jump itself otherwise.
static Instruction *getjumpcontrol(FunctionBuilder *fb, int pc) {
  Instruction *pi = &fb->proto->code[pc];
  if (pc >= 1 && testTMode(GET_OPCODE(*(pi - 1)))) return pi - 1;
  return pi;
}

// Sends the value of a TESTSET controlling the jump at node to reg, or turns
// it into a TEST when no register is wanted or the value is already there.
// False when the jump is not controlled by a TESTSET.
static bool patchtestreg(FunctionBuilder *fb, int node, int reg) {
  Instruction *i = getjumpcontrol(fb, node);
  if (GET_OPCODE(*i) != OP_TESTSET) return false;
  if (reg != NO_REG && reg != GETARG_B(*i))
    SETARG_A(*i, reg);
  else
    *i = CREATE_ABC(OP_TEST, GETARG_B(*i), 0, GETARG_C(*i));
  return true;
}

// True when some jump of the list does not produce a value (is not a TESTSET).
static bool need_value(FunctionBuilder *fb, int list) {
  for (; list != NO_JUMP; list = getjump(fb, list)) {
    Instruction i = *getjumpcontrol(fb, list);
    if (GET_OPCODE(i) != OP_TESTSET) return true;
  }
  return false;
}

static void removevalues(FunctionBuilder *fb, int list) {
  for (; list != NO_JUMP; list = getjump(fb, list))
    patchtestreg(fb, list, NO_REG);
}

static void patchlistaux(FunctionBuilder *fb, int list, int vtarget, int reg, int dtarget) {
  while (list != NO_JUMP) {
    int next = getjump(fb, list);
    if (patchtestreg(fb, list, reg))
      fixjump(fb, list, vtarget);
    else
      fixjump(fb, list, dtarget);
    list = next;
  }
}

// Resolves the jumps pending to the current pc, just before it is emitted.
static void dischargejpc(FunctionBuilder *fb) {
  patchlistaux(fb, fb->pending_jumps, fb->pc, NO_REG, fb->pc);
  fb->pending_jumps = NO_JUMP;
}

int korK_jump(FunctionBuilder *fb) {
  int jpc = fb->pending_jumps;
  fb->pending_jumps = NO_JUMP;
  int j = korK_codeAsBx(fb, OP_JMP, 0, NO_JUMP);
  korK_concat(fb, &j, jpc); // what was to land here now follows this jump
  return j;
}

void korK_ret(FunctionBuilder *fb, int first, int nret) {
  korK_codeABC(fb, OP_RETURN, first, nret + 1, 0);
}

static int condjump(FunctionBuilder *fb, OpCode op, int a, int b, int c) {
  korK_codeABC(fb, op, a, b, c);
  return korK_jump(fb);
}

int korK_getlabel(FunctionBuilder *fb) {
  fb->last_target = fb->pc;
  return fb->pc;
}

void korK_patchlist(FunctionBuilder *fb, int list, int target) {
  if (target == fb->pc) {
    korK_patchtohere(fb, list);
  } else {
    kor_assert(target < fb->pc);
    patchlistaux(fb, list, target, NO_REG, target);
  }
}

void korK_patchclose(FunctionBuilder *fb, int list, int level) {
  level++; // A = 0 means "close nothing"
  while (list != NO_JUMP) {
    int next = getjump(fb, list);
    kor_assert(GET_OPCODE(fb->proto->code[list]) == OP_JMP);
    SETARG_A(fb->proto->code[list], level);
    list = next;
  }
}

void korK_patchtohere(FunctionBuilder *fb, int list) {
  korK_getlabel(fb);
  korK_concat(fb, &fb->pending_jumps, list);
}

// The order of the jumps in a list does not matter (every one is patched to
// the same place), so the shorter list goes at the end of the longer: both are
// walked in step and the walk stops with the shorter one. A chain built one
// jump at a time, as in a long 'a and b and c ...', costs linear time instead
// of quadratic. A single jump as l1 stays the head, as korK_jump relies on.
void korK_concat(FunctionBuilder *fb, int *l1, int l2) {
  if (l2 == NO_JUMP) return;
  if (*l1 == NO_JUMP) {
    *l1 = l2;
    return;
  }
  int a = *l1;
  int b = l2;
  for (;;) {
    int na = getjump(fb, a);
    if (na == NO_JUMP) { // l1 is the shorter one: append l2 to it
      fixjump(fb, a, l2);
      return;
    }
    int nb = getjump(fb, b);
    if (nb == NO_JUMP) { // l2 is the shorter one: put it in front of l1
      int offset = *l1 - (b + 1);
      if (offset <= MAXARG_sBx && offset >= -MAXARG_sBx) {
        fixjump(fb, b, *l1);
        *l1 = l2;
        return;
      }
      // Too far apart to link that way: append after all.
      while ((na = getjump(fb, a)) != NO_JUMP)
        a = na;
      fixjump(fb, a, l2);
      return;
    }
    a = na;
    b = nb;
  }
}

// ---- emission ---------------------------------------------------------------------

int korK_code(FunctionBuilder *fb, Instruction i) {
  Prototype *f = fb->proto;
  kor_State *L = fb->lexer->L;
  dischargejpc(fb); // the pending jumps land on this instruction
  f->code = korM_growvector(L, f->code, fb->pc, &f->size_code, KOR_MAXCODE, "opcodes");
  f->code[fb->pc] = i;
  f->line_info =
      korM_growvector(L, f->line_info, fb->pc, &f->size_line_info, KOR_MAXCODE, "opcodes");
  f->line_info[fb->pc] = fb->lexer->last_line;
  return fb->pc++;
}

int korK_codeABC(FunctionBuilder *fb, OpCode o, int a, int b, int c) {
  kor_assert(getOpMode(o) == iABC);
  kor_assert(a <= MAXARG_A && b <= MAXARG_B && c <= MAXARG_C);
  return korK_code(fb, CREATE_ABC(o, a, b, c));
}

int korK_codeABx(FunctionBuilder *fb, OpCode o, int a, unsigned int bx) {
  kor_assert(getOpMode(o) == iABx || getOpMode(o) == iAsBx);
  kor_assert(a <= MAXARG_A && bx <= static_cast<unsigned int>(MAXARG_Bx));
  return korK_code(fb, CREATE_ABx(o, a, static_cast<int>(bx)));
}

static int codeextraarg(FunctionBuilder *fb, int a) {
  kor_assert(a <= MAXARG_Ax);
  return korK_code(fb, CREATE_Ax(OP_EXTRAARG, a));
}

int korK_codek(FunctionBuilder *fb, int reg, int k) {
  if (k <= MAXARG_Bx) return korK_codeABx(fb, OP_LOADK, reg, static_cast<unsigned int>(k));
  int p = korK_codeABx(fb, OP_LOADKX, reg, 0);
  codeextraarg(fb, k);
  return p;
}

void korK_fixline(FunctionBuilder *fb, int line) { fb->proto->line_info[fb->pc - 1] = line; }

void korK_nil(FunctionBuilder *fb, int from, int n) {
  int l = from + n - 1;           // last register to set
  if (fb->pc > fb->last_target) { // no jump lands here: the previous one may absorb it
    Instruction *previous = &fb->proto->code[fb->pc - 1];
    if (GET_OPCODE(*previous) == OP_LOADNIL) {
      int pfrom = GETARG_A(*previous);
      int pl = pfrom + GETARG_B(*previous);
      if ((pfrom <= from && from <= pl + 1) || (from <= pfrom && pfrom <= l + 1)) {
        if (pfrom < from) from = pfrom;
        if (pl > l) l = pl;
        SETARG_A(*previous, from);
        SETARG_B(*previous, l - from);
        return;
      }
    }
  }
  korK_codeABC(fb, OP_LOADNIL, from, n - 1, 0);
}

// ---- registers -------------------------------------------------------------------

void korK_checkstack(FunctionBuilder *fb, int n) {
  int newstack = fb->freereg + n;
  if (newstack > fb->proto->max_stack_size) {
    if (newstack >= KOR_MAXREGS) korX_syntaxerror(fb->lexer, "function or expression too complex");
    fb->proto->max_stack_size = static_cast<kor_byte>(newstack);
  }
}

void korK_reserveregs(FunctionBuilder *fb, int n) {
  korK_checkstack(fb, n);
  fb->freereg = static_cast<kor_byte>(fb->freereg + n);
}

static void freereg(FunctionBuilder *fb, int reg) {
  if (!ISK(reg) && reg >= fb->nactive) {
    fb->freereg--;
    kor_assert(reg == fb->freereg);
  }
}

static void freeexp(FunctionBuilder *fb, ExprDesc *e) {
  if (e->kind == EXPR_FIXED) freereg(fb, e->u.info);
}

// ---- constants ---------------------------------------------------------------------

// The index of value v in the constant array, found through key in the lookup
// table or added. The key is anchored by the caller.
static int addk(FunctionBuilder *fb, Value *key, Value *v) {
  kor_State *L = fb->lexer->L;
  Prototype *f = fb->proto;
  Value *idx = korH_set(L, fb->klookup, key);
  if (ttisnumber(idx)) {
    kor_Number n = nvalue(idx);
    // The entry was written below with a valid index; check before converting.
    if (n >= 0 && n < static_cast<kor_Number>(fb->nconst)) {
      int k = static_cast<int>(n);
      if (rawtt(&f->constants[k]) == rawtt(v) && korO_rawequalObj(&f->constants[k], v)) return k;
    }
    // Otherwise two kinds of constant share a key (0 and a string of eight
    // zero bytes): add a new entry.
  }
  int oldsize = f->size_constants;
  int k = fb->nconst;
  // A number needs no barrier, and the lookup table has no metatable.
  setnvalue(idx, static_cast<kor_Number>(k));
  f->constants = korM_growvector(L, f->constants, k, &f->size_constants, MAXARG_Ax, "constants");
  while (oldsize < f->size_constants)
    setnilvalue(&f->constants[oldsize++]);
  setobj(L, &f->constants[k], v);
  fb->nconst++;
  korC_barrier(L, f, v);
  return k;
}

int korK_stringK(FunctionBuilder *fb, StringObject *s) {
  Value o;
  setsvalue(fb->lexer->L, &o, s);
  return addk(fb, &o, &o);
}

int korK_numberK(FunctionBuilder *fb, kor_Number r) {
  kor_State *L = fb->lexer->L;
  Value o;
  setnvalue(&o, r);
  if (r == 0 || r != r) {
    // 0 and -0 compare equal and NaN is no valid key: key them by their bytes,
    // so -0 and 0 are distinct constants and each NaN pattern is its own.
    char bytes[sizeof(r)];
    std::memcpy(bytes, &r, sizeof(r));
    setsvalue(L, L->top, korS_newlstr(L, bytes, sizeof(r)));
    incr_top(L);
    int n = addk(fb, L->top - 1, &o);
    L->top--;
    return n;
  }
  return addk(fb, &o, &o);
}

static int boolK(FunctionBuilder *fb, int b) {
  Value o;
  setbvalue(&o, b);
  return addk(fb, &o, &o);
}

static int nilK(FunctionBuilder *fb) {
  Value k, v;
  v.payload.gc = nullptr; // copied into the constant array whole
  setnilvalue(&v);
  // nil cannot be a key: the lookup table itself stands for it.
  sethvalue(fb->lexer->L, &k, fb->klookup);
  return addk(fb, &k, &v);
}

// ---- discharging ---------------------------------------------------------------------

void korK_setreturns(FunctionBuilder *fb, ExprDesc *e, int nresults) {
  if (e->kind == EXPR_CALL) {
    SETARG_C(getcode(fb, e), nresults + 1);
  } else if (e->kind == EXPR_VARARG) {
    SETARG_B(getcode(fb, e), nresults + 1);
    SETARG_A(getcode(fb, e), fb->freereg);
    korK_reserveregs(fb, 1);
  }
}

void korK_setoneret(FunctionBuilder *fb, ExprDesc *e) {
  if (e->kind == EXPR_CALL) {
    // The CALL already asks for one result; its value is in the call's register.
    e->kind = EXPR_FIXED;
    e->u.info = GETARG_A(getcode(fb, e));
  } else if (e->kind == EXPR_VARARG) {
    SETARG_B(getcode(fb, e), 2);
    e->kind = EXPR_RELOC;
  }
}

void korK_dischargevars(FunctionBuilder *fb, ExprDesc *e) {
  switch (e->kind) {
  case EXPR_LOCAL:
    e->kind = EXPR_FIXED;
    break;
  case EXPR_UPVAL:
    e->u.info = korK_codeABC(fb, OP_GETUPVAL, 0, e->u.info, 0);
    e->kind = EXPR_RELOC;
    break;
  case EXPR_INDEXED: {
    OpCode op = OP_GETTABUP;
    int key = e->u.ind.key;
    int table = e->u.ind.table;
    freereg(fb, key);
    if (e->u.ind.table_kind == EXPR_LOCAL) {
      freereg(fb, table);
      op = OP_GETTABLE;
    }
    e->u.info = korK_codeABC(fb, op, 0, table, key);
    e->kind = EXPR_RELOC;
    break;
  }
  case EXPR_VARARG:
  case EXPR_CALL:
    korK_setoneret(fb, e);
    break;
  default:
    break; // the value is available as it is
  }
}

static int code_label(FunctionBuilder *fb, int a, int b, int jump) {
  korK_getlabel(fb); // those instructions are jump targets
  return korK_codeABC(fb, OP_LOADBOOL, a, b, jump);
}

static void discharge2reg(FunctionBuilder *fb, ExprDesc *e, int reg) {
  korK_dischargevars(fb, e);
  switch (e->kind) {
  case EXPR_NIL:
    korK_nil(fb, reg, 1);
    break;
  case EXPR_FALSE:
  case EXPR_TRUE:
    korK_codeABC(fb, OP_LOADBOOL, reg, e->kind == EXPR_TRUE, 0);
    break;
  case EXPR_CONST:
    korK_codek(fb, reg, e->u.info);
    break;
  case EXPR_NUMBER:
    korK_codek(fb, reg, korK_numberK(fb, e->u.nval));
    break;
  case EXPR_RELOC:
    SETARG_A(getcode(fb, e), reg);
    break;
  case EXPR_FIXED:
    if (reg != e->u.info) korK_codeABC(fb, OP_MOVE, reg, e->u.info, 0);
    break;
  default:
    kor_assert(e->kind == EXPR_VOID || e->kind == EXPR_JUMP);
    return; // nothing to do
  }
  e->u.info = reg;
  e->kind = EXPR_FIXED;
}

static void discharge2anyreg(FunctionBuilder *fb, ExprDesc *e) {
  if (e->kind != EXPR_FIXED) {
    korK_reserveregs(fb, 1);
    discharge2reg(fb, e, fb->freereg - 1);
  }
}

// Puts the value of e, with its jumps, in register reg.
static void exp2reg(FunctionBuilder *fb, ExprDesc *e, int reg) {
  discharge2reg(fb, e, reg);
  if (e->kind == EXPR_JUMP) korK_concat(fb, &e->true_exits, e->u.info);
  if (hasjumps(e)) {
    int p_f = NO_JUMP; // the LOADBOOL false, if one is needed
    int p_t = NO_JUMP; // the LOADBOOL true
    if (need_value(fb, e->true_exits) || need_value(fb, e->false_exits)) {
      int fj = (e->kind == EXPR_JUMP) ? NO_JUMP : korK_jump(fb);
      p_f = code_label(fb, reg, 0, 1);
      p_t = code_label(fb, reg, 1, 0);
      korK_patchtohere(fb, fj);
    }
    int final = korK_getlabel(fb); // after the whole expression
    patchlistaux(fb, e->false_exits, final, reg, p_f);
    patchlistaux(fb, e->true_exits, final, reg, p_t);
  }
  e->false_exits = e->true_exits = NO_JUMP;
  e->u.info = reg;
  e->kind = EXPR_FIXED;
}

void korK_exp2nextreg(FunctionBuilder *fb, ExprDesc *e) {
  korK_dischargevars(fb, e);
  freeexp(fb, e);
  korK_reserveregs(fb, 1);
  exp2reg(fb, e, fb->freereg - 1);
}

int korK_exp2anyreg(FunctionBuilder *fb, ExprDesc *e) {
  korK_dischargevars(fb, e);
  if (e->kind == EXPR_FIXED) {
    if (!hasjumps(e)) return e->u.info;
    if (e->u.info >= fb->nactive) { // a temporary may take its jumps' values too
      exp2reg(fb, e, e->u.info);
      return e->u.info;
    }
  }
  korK_exp2nextreg(fb, e);
  return e->u.info;
}

void korK_exp2anyregup(FunctionBuilder *fb, ExprDesc *e) {
  // Table accesses through an upvalue use GETTABUP/SETTABUP directly.
  if (e->kind != EXPR_UPVAL || hasjumps(e)) korK_exp2anyreg(fb, e);
}

void korK_exp2val(FunctionBuilder *fb, ExprDesc *e) {
  if (hasjumps(e))
    korK_exp2anyreg(fb, e);
  else
    korK_dischargevars(fb, e);
}

int korK_exp2RK(FunctionBuilder *fb, ExprDesc *e) {
  korK_exp2val(fb, e);
  switch (e->kind) {
  case EXPR_TRUE:
  case EXPR_FALSE:
  case EXPR_NIL:
    if (fb->nconst <= MAXINDEXRK) { // the constant will fit in an operand
      e->u.info = (e->kind == EXPR_NIL) ? nilK(fb) : boolK(fb, e->kind == EXPR_TRUE);
      e->kind = EXPR_CONST;
      return RKASK(e->u.info);
    }
    break;
  case EXPR_NUMBER:
    e->u.info = korK_numberK(fb, e->u.nval);
    e->kind = EXPR_CONST;
    [[fallthrough]];
  case EXPR_CONST:
    if (e->u.info <= MAXINDEXRK) return RKASK(e->u.info);
    break;
  default:
    break;
  }
  return korK_exp2anyreg(fb, e); // not a constant in range: use a register
}

void korK_storevar(FunctionBuilder *fb, ExprDesc *var, ExprDesc *ex) {
  switch (var->kind) {
  case EXPR_LOCAL:
    freeexp(fb, ex);
    exp2reg(fb, ex, var->u.info); // computed straight into the local
    return;
  case EXPR_UPVAL: {
    int e = korK_exp2anyreg(fb, ex);
    korK_codeABC(fb, OP_SETUPVAL, e, var->u.info, 0);
    break;
  }
  case EXPR_INDEXED: {
    OpCode op = (var->u.ind.table_kind == EXPR_LOCAL) ? OP_SETTABLE : OP_SETTABUP;
    int e = korK_exp2RK(fb, ex);
    korK_codeABC(fb, op, var->u.ind.table, var->u.ind.key, e);
    break;
  }
  default:
    kor_assert(0); // the parser only stores into variables
    break;
  }
  freeexp(fb, ex);
}

void korK_self(FunctionBuilder *fb, ExprDesc *e, ExprDesc *key) {
  korK_exp2anyreg(fb, e);
  int ereg = e->u.info;
  freeexp(fb, e);
  e->u.info = fb->freereg; // base of the call: function, then the object
  e->kind = EXPR_FIXED;
  korK_reserveregs(fb, 2);
  korK_codeABC(fb, OP_SELF, e->u.info, ereg, korK_exp2RK(fb, key));
  freeexp(fb, key);
}

void korK_indexed(FunctionBuilder *fb, ExprDesc *t, ExprDesc *k) {
  kor_assert(!hasjumps(t));
  kor_assert(t->kind == EXPR_UPVAL || t->kind == EXPR_LOCAL || t->kind == EXPR_FIXED);
  int table = t->u.info;
  int key = korK_exp2RK(fb, k);
  t->u.ind.table = static_cast<kor_byte>(table);
  t->u.ind.key = static_cast<short>(key);
  t->u.ind.table_kind = static_cast<kor_byte>((t->kind == EXPR_UPVAL) ? EXPR_UPVAL : EXPR_LOCAL);
  t->kind = EXPR_INDEXED;
}

// ---- conditions ------------------------------------------------------------------------

static void invertjump(FunctionBuilder *fb, ExprDesc *e) {
  Instruction *pc = getjumpcontrol(fb, e->u.info);
  kor_assert(testTMode(GET_OPCODE(*pc)) && GET_OPCODE(*pc) != OP_TESTSET &&
             GET_OPCODE(*pc) != OP_TEST);
  SETARG_A(*pc, !(GETARG_A(*pc)));
}

// A jump taken when the truth of e equals cond.
static int jumponcond(FunctionBuilder *fb, ExprDesc *e, int cond) {
  if (e->kind == EXPR_RELOC) {
    Instruction ie = getcode(fb, e);
    if (GET_OPCODE(ie) == OP_NOT) {
      fb->pc--; // drop the NOT and test its operand the other way round
      return condjump(fb, OP_TEST, GETARG_B(ie), 0, !cond);
    }
  }
  discharge2anyreg(fb, e);
  freeexp(fb, e);
  return condjump(fb, OP_TESTSET, NO_REG, e->u.info, cond);
}

void korK_goiftrue(FunctionBuilder *fb, ExprDesc *e) {
  int pc;
  korK_dischargevars(fb, e);
  switch (e->kind) {
  case EXPR_JUMP:
    invertjump(fb, e);
    pc = e->u.info;
    break;
  case EXPR_CONST:
  case EXPR_NUMBER:
  case EXPR_TRUE:
    pc = NO_JUMP; // always true
    break;
  default:
    pc = jumponcond(fb, e, 0);
    break;
  }
  korK_concat(fb, &e->false_exits, pc);
  korK_patchtohere(fb, e->true_exits);
  e->true_exits = NO_JUMP;
}

void korK_goiffalse(FunctionBuilder *fb, ExprDesc *e) {
  int pc;
  korK_dischargevars(fb, e);
  switch (e->kind) {
  case EXPR_JUMP:
    pc = e->u.info;
    break;
  case EXPR_NIL:
  case EXPR_FALSE:
    pc = NO_JUMP; // always false
    break;
  default:
    pc = jumponcond(fb, e, 1);
    break;
  }
  korK_concat(fb, &e->true_exits, pc);
  korK_patchtohere(fb, e->false_exits);
  e->false_exits = NO_JUMP;
}

static void codenot(FunctionBuilder *fb, ExprDesc *e) {
  korK_dischargevars(fb, e);
  switch (e->kind) {
  case EXPR_NIL:
  case EXPR_FALSE:
    e->kind = EXPR_TRUE;
    break;
  case EXPR_CONST:
  case EXPR_NUMBER:
  case EXPR_TRUE:
    e->kind = EXPR_FALSE;
    break;
  case EXPR_JUMP:
    invertjump(fb, e);
    break;
  case EXPR_RELOC:
  case EXPR_FIXED:
    discharge2anyreg(fb, e);
    freeexp(fb, e);
    e->u.info = korK_codeABC(fb, OP_NOT, 0, e->u.info, 0);
    e->kind = EXPR_RELOC;
    break;
  default:
    kor_assert(0);
    break;
  }
  int temp = e->false_exits;
  e->false_exits = e->true_exits;
  e->true_exits = temp;
  // A negated value is never the result of 'and'/'or'.
  removevalues(fb, e->false_exits);
  removevalues(fb, e->true_exits);
}

// ---- operators -------------------------------------------------------------------------

static bool constfolding(OpCode op, ExprDesc *e1, ExprDesc *e2) {
  if (!isnumeral(e1) || !isnumeral(e2)) return false;
  if (op < OP_ADD || op > OP_POW) return false;
  if ((op == OP_DIV || op == OP_MOD) && e2->u.nval == 0) return false; // left to run time
  e1->u.nval = korO_arith(KOR_OPADD + (op - OP_ADD), e1->u.nval, e2->u.nval);
  return true;
}

static void codearith(FunctionBuilder *fb, OpCode op, ExprDesc *e1, ExprDesc *e2, int line) {
  if (constfolding(op, e1, e2)) return;
  int o2 = (op != OP_UNM && op != OP_LEN) ? korK_exp2RK(fb, e2) : 0;
  int o1 = korK_exp2RK(fb, e1);
  if (o1 > o2) { // free the higher register first
    freeexp(fb, e1);
    freeexp(fb, e2);
  } else {
    freeexp(fb, e2);
    freeexp(fb, e1);
  }
  e1->u.info = korK_codeABC(fb, op, 0, o1, o2);
  e1->kind = EXPR_RELOC;
  korK_fixline(fb, line);
}

static void codecomp(FunctionBuilder *fb, OpCode op, int cond, ExprDesc *e1, ExprDesc *e2) {
  int o1 = korK_exp2RK(fb, e1);
  int o2 = korK_exp2RK(fb, e2);
  freeexp(fb, e2);
  freeexp(fb, e1);
  if (cond == 0 && op != OP_EQ) { // a > b is b < a, a >= b is b <= a
    int temp = o1;
    o1 = o2;
    o2 = temp;
    cond = 1;
  }
  e1->u.info = condjump(fb, op, cond, o1, o2);
  e1->kind = EXPR_JUMP;
}

void korK_prefix(FunctionBuilder *fb, UnaryOp op, ExprDesc *e, int line) {
  ExprDesc e2;
  e2.true_exits = e2.false_exits = NO_JUMP;
  e2.kind = EXPR_NUMBER;
  e2.u.nval = 0;
  switch (op) {
  case UNOP_MINUS:
    if (isnumeral(e)) {
      e->u.nval = -e->u.nval; // folded; 0 becomes -0
    } else {
      korK_exp2anyreg(fb, e);
      codearith(fb, OP_UNM, e, &e2, line);
    }
    break;
  case UNOP_NOT:
    codenot(fb, e);
    break;
  case UNOP_LEN:
    korK_exp2anyreg(fb, e); // cannot operate on constants
    codearith(fb, OP_LEN, e, &e2, line);
    break;
  default:
    kor_assert(0);
  }
}

void korK_infix(FunctionBuilder *fb, BinaryOp op, ExprDesc *v) {
  switch (op) {
  case BINOP_AND:
    korK_goiftrue(fb, v);
    break;
  case BINOP_OR:
    korK_goiffalse(fb, v);
    break;
  case BINOP_CONCAT:
    korK_exp2nextreg(fb, v); // CONCAT operands must be consecutive registers
    break;
  case BINOP_ADD:
  case BINOP_SUB:
  case BINOP_MUL:
  case BINOP_DIV:
  case BINOP_MOD:
  case BINOP_POW:
    if (!isnumeral(v)) korK_exp2RK(fb, v); // a numeral stays for folding
    break;
  default:
    korK_exp2RK(fb, v);
    break;
  }
}

void korK_posfix(FunctionBuilder *fb, BinaryOp op, ExprDesc *e1, ExprDesc *e2, int line) {
  switch (op) {
  case BINOP_AND:
    kor_assert(e1->true_exits == NO_JUMP); // closed by korK_goiftrue
    korK_dischargevars(fb, e2);
    korK_concat(fb, &e2->false_exits, e1->false_exits);
    *e1 = *e2;
    break;
  case BINOP_OR:
    kor_assert(e1->false_exits == NO_JUMP); // closed by korK_goiffalse
    korK_dischargevars(fb, e2);
    korK_concat(fb, &e2->true_exits, e1->true_exits);
    *e1 = *e2;
    break;
  case BINOP_CONCAT:
    korK_exp2val(fb, e2);
    if (e2->kind == EXPR_RELOC && GET_OPCODE(getcode(fb, e2)) == OP_CONCAT) {
      // a .. (b .. c): extend the right CONCAT down to e1's register.
      kor_assert(e1->u.info == GETARG_B(getcode(fb, e2)) - 1);
      freeexp(fb, e1);
      SETARG_B(getcode(fb, e2), e1->u.info);
      e1->kind = EXPR_RELOC;
      e1->u.info = e2->u.info;
    } else {
      korK_exp2nextreg(fb, e2);
      codearith(fb, OP_CONCAT, e1, e2, line);
    }
    break;
  case BINOP_ADD:
  case BINOP_SUB:
  case BINOP_MUL:
  case BINOP_DIV:
  case BINOP_MOD:
  case BINOP_POW:
    codearith(fb, static_cast<OpCode>(op - BINOP_ADD + OP_ADD), e1, e2, line);
    break;
  case BINOP_EQ:
  case BINOP_LT:
  case BINOP_LE:
    codecomp(fb, static_cast<OpCode>(op - BINOP_EQ + OP_EQ), 1, e1, e2);
    break;
  case BINOP_NE:
  case BINOP_GT:
  case BINOP_GE:
    codecomp(fb, static_cast<OpCode>(op - BINOP_NE + OP_EQ), 0, e1, e2);
    break;
  default:
    kor_assert(0);
  }
}

void korK_setlist(FunctionBuilder *fb, int base, int nelems, int tostore) {
  int c = (nelems - 1) / LFIELDS_PER_FLUSH + 1;
  int b = (tostore == KOR_MULTRET) ? 0 : tostore;
  kor_assert(tostore != 0);
  if (c <= MAXARG_C) {
    korK_codeABC(fb, OP_SETLIST, base, b, c);
  } else if (c <= MAXARG_Ax) {
    korK_codeABC(fb, OP_SETLIST, base, b, 0);
    codeextraarg(fb, c);
  } else {
    korX_syntaxerror(fb->lexer, "constructor too long");
  }
  fb->freereg = static_cast<kor_byte>(base + 1); // the list values are stored
}
