// parser.cpp -- the one-pass parser: functions, scopes, statements, expressions.
//
// Every construct is compiled as it is read: expressions are described by an
// ExprDesc and handed to the code generator as late as possible, statements
// emit their code directly. Recursion goes through statement and subexpr only,
// each counted in the state's c_calls, so the C stack is bounded by the limit
// of C levels whatever the input.
#include "compiler/parser.h"

#include "compiler/code.h"
#include "compiler/lex.h"
#include "compiler/opcodes.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/state.h"
#include "core/string.h"
#include "core/table.h"
#include "exec/do.h"
#include "gc/gc.h"

// Locals of one function in scope at once.
static constexpr int KOR_MAXVARS = 200;
// Upvalues of one function (the count is a byte).
static constexpr int KOR_MAXUPVALUES = 255;
// Growth limits of the compiler's vectors.
static constexpr int KOR_MAXVECTOR = 2147483645;
static constexpr int KOR_MAXSHORTVECTOR = 32767;

// One open block of the function being compiled.
struct BlockScope {
  BlockScope *previous; // enclosing block of the same function
  short first_label;    // index of this block's first label
  short first_goto;     // index of this block's first pending goto
  kor_byte nactive;     // active locals when the block was entered
  kor_byte upval;       // some local of the block is captured by a closure
  kor_byte is_loop;     // break may leave the block
};

// One variable on the left of an assignment, chained on the C stack.
struct AssignTarget {
  AssignTarget *prev;
  ExprDesc v;
};

// State of one table constructor.
struct ConstructorState {
  ExprDesc v;  // last list item read, not yet in a register
  ExprDesc *t; // the table (EXPR_FIXED in its register)
  int nh;      // record fields
  int na;      // list items
  int tostore; // list items in registers, not yet stored
};

static void statement(Lexer *ls);
static void expr(Lexer *ls, ExprDesc *v);

static inline bool hasmultret(ExprKind k) { return k == EXPR_CALL || k == EXPR_VARARG; }

// ---- errors ------------------------------------------------------------------------

// A message without the "near" part.
[[noreturn]] static void semerror(Lexer *ls, const char *msg) {
  ls->token.token = 0;
  korX_syntaxerror(ls, msg);
}

[[noreturn]] static void error_expected(Lexer *ls, int token) {
  korX_syntaxerror(ls, korO_pushfstring(ls->L, "%s expected", korX_token2str(ls, token)));
}

[[noreturn]] static void errorlimit(FunctionBuilder *fb, int limit, const char *what) {
  kor_State *L = fb->lexer->L;
  int line = fb->proto->line_defined;
  const char *where =
      (line == 0) ? "main function" : korO_pushfstring(L, "function at line %d", line);
  const char *msg = korO_pushfstring(L, "too many %s (limit is %d) in %s", what, limit, where);
  korX_syntaxerror(fb->lexer, msg);
}

static void checklimit(FunctionBuilder *fb, int v, int l, const char *what) {
  if (v > l) errorlimit(fb, l, what);
}

static bool testnext(Lexer *ls, int c) {
  if (ls->token.token != c) return false;
  korX_next(ls);
  return true;
}

static void check(Lexer *ls, int c) {
  if (ls->token.token != c) error_expected(ls, c);
}

static void checknext(Lexer *ls, int c) {
  check(ls, c);
  korX_next(ls);
}

static void check_condition(Lexer *ls, bool c, const char *msg) {
  if (!c) korX_syntaxerror(ls, msg);
}

static void check_match(Lexer *ls, int what, int who, int where) {
  if (testnext(ls, what)) return;
  if (where == ls->line) error_expected(ls, what);
  korX_syntaxerror(ls, korO_pushfstring(ls->L, "%s expected (to close %s at line %d)",
                                        korX_token2str(ls, what), korX_token2str(ls, who), where));
}

static StringObject *str_checkname(Lexer *ls) {
  check(ls, TK_NAME);
  StringObject *ts = ls->token.value.ts;
  korX_next(ls);
  return ts;
}

static void init_exp(ExprDesc *e, ExprKind k, int i) {
  e->true_exits = e->false_exits = NO_JUMP;
  e->kind = k;
  e->u.info = i;
}

static void codestring(Lexer *ls, ExprDesc *e, StringObject *s) {
  init_exp(e, EXPR_CONST, korK_stringK(ls->fb, s));
}

static void checkname(Lexer *ls, ExprDesc *e) { codestring(ls, e, str_checkname(ls)); }

// ---- nesting ----------------------------------------------------------------------

static void enterlevel(Lexer *ls) {
  kor_State *L = ls->L;
  ++L->c_calls;
  checklimit(ls->fb, L->c_calls, KOR_MAXCCALLS, "C levels");
}

static inline void leavelevel(Lexer *ls) { ls->L->c_calls--; }

// ---- local variables -------------------------------------------------------------

static int registerlocalvar(Lexer *ls, StringObject *varname) {
  FunctionBuilder *fb = ls->fb;
  Prototype *f = fb->proto;
  int oldsize = f->size_local_vars;
  f->local_vars = korM_growvector(ls->L, f->local_vars, fb->nlocvars, &f->size_local_vars,
                                  KOR_MAXSHORTVECTOR, "local variables");
  while (oldsize < f->size_local_vars)
    f->local_vars[oldsize++].name = nullptr;
  f->local_vars[fb->nlocvars].name = varname;
  korC_objbarrier(ls->L, f, varname);
  return fb->nlocvars++;
}

// Declares a local; it becomes visible with adjustlocalvars.
static void new_localvar(Lexer *ls, StringObject *name) {
  FunctionBuilder *fb = ls->fb;
  ParseData *dyd = ls->parse_data;
  int reg = registerlocalvar(ls, name);
  checklimit(fb, dyd->actvar.n + 1 - fb->first_local, KOR_MAXVARS, "local variables");
  dyd->actvar.arr = korM_growvector(ls->L, dyd->actvar.arr, dyd->actvar.n + 1, &dyd->actvar.size,
                                    KOR_MAXVECTOR, "local variables");
  dyd->actvar.arr[dyd->actvar.n++].idx = static_cast<short>(reg);
}

template <size_t N> static void new_localvarliteral(Lexer *ls, const char (&name)[N]) {
  new_localvar(ls, korX_newstring(ls, name, N - 1));
}

static LocalVarInfo *getlocvar(FunctionBuilder *fb, int i) {
  int idx = fb->lexer->parse_data->actvar.arr[fb->first_local + i].idx;
  kor_assert(idx < fb->nlocvars);
  return &fb->proto->local_vars[idx];
}

static void adjustlocalvars(Lexer *ls, int nvars) {
  FunctionBuilder *fb = ls->fb;
  fb->nactive = static_cast<kor_byte>(fb->nactive + nvars);
  for (; nvars; nvars--)
    getlocvar(fb, fb->nactive - nvars)->start_pc = fb->pc;
}

static void removevars(FunctionBuilder *fb, int tolevel) {
  fb->lexer->parse_data->actvar.n -= (fb->nactive - tolevel);
  while (fb->nactive > tolevel)
    getlocvar(fb, --fb->nactive)->end_pc = fb->pc;
}

// ---- name resolution ----------------------------------------------------------------

static int searchupvalue(FunctionBuilder *fb, StringObject *name) {
  UpvalueDesc *up = fb->proto->upvalue_descs;
  for (int i = 0; i < fb->nups; i++)
    if (korS_eqstr(up[i].name, name)) return i;
  return -1;
}

static int newupvalue(FunctionBuilder *fb, StringObject *name, ExprDesc *v) {
  Prototype *f = fb->proto;
  kor_State *L = fb->lexer->L;
  int oldsize = f->size_upvalues;
  checklimit(fb, fb->nups + 1, KOR_MAXUPVALUES, "upvalues");
  f->upvalue_descs = korM_growvector(L, f->upvalue_descs, fb->nups, &f->size_upvalues,
                                     KOR_MAXUPVALUES, "upvalues");
  // The collector traverses every slot up to the size: new ones must not hold
  // stale pointers.
  while (oldsize < f->size_upvalues)
    f->upvalue_descs[oldsize++].name = nullptr;
  f->upvalue_descs[fb->nups].in_stack = (v->kind == EXPR_LOCAL);
  f->upvalue_descs[fb->nups].index = static_cast<kor_byte>(v->u.info);
  f->upvalue_descs[fb->nups].name = name;
  korC_objbarrier(L, f, name);
  return fb->nups++;
}

static int searchvar(FunctionBuilder *fb, StringObject *n) {
  for (int i = static_cast<int>(fb->nactive) - 1; i >= 0; i--)
    if (korS_eqstr(n, getlocvar(fb, i)->name)) return i;
  return -1;
}

// The block declaring local level is captured by an inner function.
static void markupval(FunctionBuilder *fb, int level) {
  BlockScope *bl = fb->block;
  while (bl->nactive > level)
    bl = bl->previous;
  bl->upval = 1;
}

// EXPR_LOCAL or EXPR_UPVAL in var, or EXPR_VOID for a global name.
static ExprKind singlevaraux(FunctionBuilder *fb, StringObject *n, ExprDesc *var, bool base) {
  if (fb == nullptr) return EXPR_VOID;
  int v = searchvar(fb, n);
  if (v >= 0) {
    init_exp(var, EXPR_LOCAL, v);
    if (!base) markupval(fb, v); // used as an upvalue by an inner function
    return EXPR_LOCAL;
  }
  int idx = searchupvalue(fb, n);
  if (idx < 0) {
    if (singlevaraux(fb->enclosing, n, var, false) == EXPR_VOID) return EXPR_VOID;
    idx = newupvalue(fb, n, var);
  }
  init_exp(var, EXPR_UPVAL, idx);
  return EXPR_UPVAL;
}

static void singlevar(Lexer *ls, ExprDesc *var) {
  StringObject *varname = str_checkname(ls);
  FunctionBuilder *fb = ls->fb;
  if (singlevaraux(fb, varname, var, true) == EXPR_VOID) {
    // A global name is a field of whatever "_ENV" means here.
    ExprDesc key;
    singlevaraux(fb, ls->env_name, var, true);
    kor_assert(var->kind == EXPR_LOCAL || var->kind == EXPR_UPVAL);
    codestring(ls, &key, varname);
    korK_indexed(fb, var, &key);
  }
}

static void adjust_assign(Lexer *ls, int nvars, int nexps, ExprDesc *e) {
  FunctionBuilder *fb = ls->fb;
  int extra = nvars - nexps;
  if (hasmultret(e->kind)) {
    extra++; // the call itself provides one
    if (extra < 0) extra = 0;
    korK_setreturns(fb, e, extra);
    if (extra > 1) korK_reserveregs(fb, extra - 1);
  } else {
    if (e->kind != EXPR_VOID) korK_exp2nextreg(fb, e);
    if (extra > 0) {
      int reg = fb->freereg;
      korK_reserveregs(fb, extra);
      korK_nil(fb, reg, extra);
    }
  }
}

// ---- labels and gotos -------------------------------------------------------------

// Patches the jump of goto gt to label; the caller takes gt off the pending list.
static void solvegoto(Lexer *ls, const LabelEntry *gt, const LabelEntry *label) {
  FunctionBuilder *fb = ls->fb;
  kor_assert(korS_eqstr(gt->name, label->name));
  if (gt->nactvar < label->nactvar) {
    StringObject *vname = getlocvar(fb, gt->nactvar)->name;
    const char *msg =
        korO_pushfstring(ls->L, "<goto %s> at line %d jumps into the scope of local '%s'",
                         getstr(gt->name), gt->line, getstr(vname));
    semerror(ls, msg);
  }
  korK_patchlist(fb, gt->pc, label->pc);
}

static void closegoto(Lexer *ls, int g, const LabelEntry *label) {
  LabelList *gl = &ls->parse_data->gt;
  solvegoto(ls, &gl->arr[g], label);
  for (int i = g; i < gl->n - 1; i++)
    gl->arr[i] = gl->arr[i + 1];
  gl->n--;
}

// The label of the innermost block that goto gt names, or null.
static const LabelEntry *blocklabel(Lexer *ls, const LabelEntry *gt) {
  ParseData *dyd = ls->parse_data;
  for (int i = ls->fb->block->first_label; i < dyd->label.n; i++)
    if (korS_eqstr(dyd->label.arr[i].name, gt->name)) return &dyd->label.arr[i];
  return nullptr;
}

// Resolves pending goto g against the labels of the innermost block.
static bool findlabel(Lexer *ls, int g) {
  const LabelEntry *gt = &ls->parse_data->gt.arr[g];
  const LabelEntry *lb = blocklabel(ls, gt);
  if (lb == nullptr) return false;
  if (gt->nactvar > lb->nactvar) korK_patchclose(ls->fb, gt->pc, lb->nactvar);
  closegoto(ls, g, lb);
  return true;
}

static int newlabelentry(Lexer *ls, LabelList *l, StringObject *name, int line, int pc) {
  int n = l->n;
  l->arr = korM_growvector(ls->L, l->arr, n, &l->size, KOR_MAXSHORTVECTOR, "labels/gotos");
  l->arr[n].name = name;
  l->arr[n].line = line;
  l->arr[n].nactvar = ls->fb->nactive;
  l->arr[n].pc = pc;
  l->n++;
  return n;
}

// Resolves the block's pending gotos that name the new label lb. The list is
// compacted in one pass, so many gotos to one label cost linear time.
static void findgotos(Lexer *ls, const LabelEntry *lb) {
  LabelList *gl = &ls->parse_data->gt;
  int w = ls->fb->block->first_goto;
  for (int i = w; i < gl->n; i++) {
    if (korS_eqstr(gl->arr[i].name, lb->name))
      solvegoto(ls, &gl->arr[i], lb);
    else
      gl->arr[w++] = gl->arr[i];
  }
  gl->n = w;
}

// The gotos left pending by a block now belong to the enclosing one; those
// that name one of its labels are resolved (compacting the list in one pass).
static void movegotosout(FunctionBuilder *fb, BlockScope *bl) {
  Lexer *ls = fb->lexer;
  LabelList *gl = &ls->parse_data->gt;
  int w = bl->first_goto;
  for (int i = w; i < gl->n; i++) {
    LabelEntry gt = gl->arr[i];
    if (gt.nactvar > bl->nactive) {
      if (bl->upval) korK_patchclose(fb, gt.pc, bl->nactive);
      gt.nactvar = bl->nactive;
    }
    const LabelEntry *lb = blocklabel(ls, &gt);
    if (lb != nullptr) {
      if (gt.nactvar > lb->nactvar) korK_patchclose(fb, gt.pc, lb->nactvar);
      solvegoto(ls, &gt, lb);
    } else {
      gl->arr[w++] = gt;
    }
  }
  gl->n = w;
}

static void enterblock(FunctionBuilder *fb, BlockScope *bl, bool is_loop) {
  ParseData *dyd = fb->lexer->parse_data;
  bl->is_loop = is_loop;
  bl->nactive = fb->nactive;
  bl->first_label = static_cast<short>(dyd->label.n);
  bl->first_goto = static_cast<short>(dyd->gt.n);
  bl->upval = 0;
  bl->previous = fb->block;
  fb->block = bl;
  kor_assert(fb->freereg == fb->nactive);
}

// The "break" label at the end of a loop, resolving the pending breaks.
static void breaklabel(Lexer *ls) {
  StringObject *n = korS_new(ls->L, "break");
  int l = newlabelentry(ls, &ls->parse_data->label, n, 0, ls->fb->pc);
  findgotos(ls, &ls->parse_data->label.arr[l]);
}

[[noreturn]] static void undefgoto(Lexer *ls, LabelEntry *gt) {
  const char *msg = isreserved(gt->name) ? "<%s> at line %d not inside a loop"
                                         : "no visible label '%s' for <goto> at line %d";
  msg = korO_pushfstring(ls->L, msg, getstr(gt->name), gt->line);
  semerror(ls, msg);
}

static void leaveblock(FunctionBuilder *fb) {
  BlockScope *bl = fb->block;
  Lexer *ls = fb->lexer;
  if (bl->previous && bl->upval) {
    // A jump to the next instruction that closes the block's captured locals.
    int j = korK_jump(fb);
    korK_patchclose(fb, j, bl->nactive);
    korK_patchtohere(fb, j);
  }
  if (bl->is_loop) breaklabel(ls);
  fb->block = bl->previous;
  removevars(fb, bl->nactive);
  kor_assert(bl->nactive == fb->nactive);
  fb->freereg = fb->nactive;
  ls->parse_data->label.n = bl->first_label; // the block's labels go out of scope
  if (bl->previous)
    movegotosout(fb, bl);
  else if (bl->first_goto < ls->parse_data->gt.n)
    undefgoto(ls, &ls->parse_data->gt.arr[bl->first_goto]);
}

// ---- functions --------------------------------------------------------------------

static Prototype *addprototype(Lexer *ls) {
  kor_State *L = ls->L;
  FunctionBuilder *fb = ls->fb;
  Prototype *f = fb->proto;
  if (fb->nprotos >= f->size_protos) {
    int oldsize = f->size_protos;
    f->protos = korM_growvector(L, f->protos, fb->nprotos, &f->size_protos, MAXARG_Bx, "functions");
    while (oldsize < f->size_protos)
      f->protos[oldsize++] = nullptr;
  }
  Prototype *clp = korF_newproto(L);
  f->protos[fb->nprotos++] = clp;
  korC_objbarrier(L, f, clp);
  return clp;
}

// CLOSURE of the last nested prototype, in the next free register of the
// enclosing function (nothing live lies above it when the VM checks the
// collector after it).
static void codeclosure(Lexer *ls, ExprDesc *v) {
  FunctionBuilder *fb = ls->fb->enclosing;
  init_exp(v, EXPR_RELOC,
           korK_codeABx(fb, OP_CLOSURE, 0, static_cast<unsigned int>(fb->nprotos - 1)));
  korK_exp2nextreg(fb, v);
}

static void open_func(Lexer *ls, FunctionBuilder *fb, BlockScope *bl) {
  kor_State *L = ls->L;
  fb->enclosing = ls->fb;
  fb->lexer = ls;
  ls->fb = fb;
  fb->pc = 0;
  fb->last_target = 0;
  fb->pending_jumps = NO_JUMP;
  fb->freereg = 0;
  fb->nconst = 0;
  fb->nprotos = 0;
  fb->nups = 0;
  fb->nlocvars = 0;
  fb->nactive = 0;
  fb->first_local = ls->parse_data->actvar.n;
  fb->block = nullptr;
  Prototype *f = fb->proto;
  f->source = ls->source;
  korC_objbarrier(L, f, ls->source);
  f->max_stack_size = 2; // registers 0 and 1 are always valid
  fb->klookup = korH_new(L);
  sethvalue(L, L->top, fb->klookup); // anchors the table and what it holds
  incr_top(L);
  enterblock(fb, bl, false);
}

// Re-anchors the current token's string in the function now current: the
// table that held it belonged to the function just closed.
static void anchor_token(Lexer *ls) {
  kor_assert(ls->fb != nullptr || ls->token.token == TK_EOS);
  if (ls->token.token == TK_NAME || ls->token.token == TK_STRING) {
    StringObject *ts = ls->token.value.ts;
    korX_newstring(ls, getstr(ts), ts->length);
  }
}

static void close_func(Lexer *ls) {
  kor_State *L = ls->L;
  FunctionBuilder *fb = ls->fb;
  Prototype *f = fb->proto;
  korK_ret(fb, 0, 0); // the final return
  leaveblock(fb);
  // Shrinking never fails; each size is set right after its array.
  f->code = korM_reallocvector(L, f->code, static_cast<size_t>(f->size_code),
                               static_cast<size_t>(fb->pc));
  f->size_code = fb->pc;
  f->line_info = korM_reallocvector(L, f->line_info, static_cast<size_t>(f->size_line_info),
                                    static_cast<size_t>(fb->pc));
  f->size_line_info = fb->pc;
  f->constants = korM_reallocvector(L, f->constants, static_cast<size_t>(f->size_constants),
                                    static_cast<size_t>(fb->nconst));
  f->size_constants = fb->nconst;
  f->protos = korM_reallocvector(L, f->protos, static_cast<size_t>(f->size_protos),
                                 static_cast<size_t>(fb->nprotos));
  f->size_protos = fb->nprotos;
  f->local_vars = korM_reallocvector(L, f->local_vars, static_cast<size_t>(f->size_local_vars),
                                     static_cast<size_t>(fb->nlocvars));
  f->size_local_vars = fb->nlocvars;
  f->upvalue_descs = korM_reallocvector(L, f->upvalue_descs, static_cast<size_t>(f->size_upvalues),
                                        static_cast<size_t>(fb->nups));
  f->size_upvalues = fb->nups;
  kor_assert(fb->block == nullptr);
  ls->fb = fb->enclosing;
  anchor_token(ls);
  L->top--; // the constant-lookup table
  korC_checkGC(L);
}

// ---- statement lists ----------------------------------------------------------------

static bool block_follow(Lexer *ls, bool withuntil) {
  switch (ls->token.token) {
  case TK_ELSE:
  case TK_ELSEIF:
  case TK_END:
  case TK_EOS:
    return true;
  case TK_UNTIL:
    return withuntil;
  default:
    return false;
  }
}

static void statlist(Lexer *ls) {
  while (!block_follow(ls, true)) {
    if (ls->token.token == TK_RETURN) {
      statement(ls);
      return; // a return is always the last statement
    }
    statement(ls);
  }
}

// ---- expressions --------------------------------------------------------------------

static void fieldsel(Lexer *ls, ExprDesc *v) {
  FunctionBuilder *fb = ls->fb;
  ExprDesc key;
  korK_exp2anyregup(fb, v);
  korX_next(ls); // the dot or colon
  checkname(ls, &key);
  korK_indexed(fb, v, &key);
}

static void yindex(Lexer *ls, ExprDesc *v) {
  korX_next(ls); // '['
  expr(ls, v);
  korK_exp2val(ls->fb, v);
  checknext(ls, ']');
}

static void recfield(Lexer *ls, ConstructorState *cc) {
  FunctionBuilder *fb = ls->fb;
  int reg = fb->freereg;
  ExprDesc key, val;
  if (ls->token.token == TK_NAME) {
    checklimit(fb, cc->nh, KOR_MAXVECTOR, "items in a constructor");
    checkname(ls, &key);
  } else {
    yindex(ls, &key);
  }
  cc->nh++;
  checknext(ls, '=');
  int rkkey = korK_exp2RK(fb, &key);
  expr(ls, &val);
  korK_codeABC(fb, OP_SETTABLE, cc->t->u.info, rkkey, korK_exp2RK(fb, &val));
  fb->freereg = static_cast<kor_byte>(reg);
}

static void closelistfield(FunctionBuilder *fb, ConstructorState *cc) {
  if (cc->v.kind == EXPR_VOID) return;
  korK_exp2nextreg(fb, &cc->v);
  cc->v.kind = EXPR_VOID;
  if (cc->tostore == LFIELDS_PER_FLUSH) {
    korK_setlist(fb, cc->t->u.info, cc->na, cc->tostore);
    cc->tostore = 0;
  }
}

static void lastlistfield(FunctionBuilder *fb, ConstructorState *cc) {
  if (cc->tostore == 0) return;
  if (hasmultret(cc->v.kind)) {
    korK_setmultret(fb, &cc->v);
    korK_setlist(fb, cc->t->u.info, cc->na, KOR_MULTRET);
    cc->na--; // its values are not counted in the size hint
  } else {
    if (cc->v.kind != EXPR_VOID) korK_exp2nextreg(fb, &cc->v);
    korK_setlist(fb, cc->t->u.info, cc->na, cc->tostore);
  }
}

static void listfield(Lexer *ls, ConstructorState *cc) {
  expr(ls, &cc->v);
  checklimit(ls->fb, cc->na, KOR_MAXVECTOR, "items in a constructor");
  cc->na++;
  cc->tostore++;
}

static void field(Lexer *ls, ConstructorState *cc) {
  switch (ls->token.token) {
  case TK_NAME:
    if (korX_lookahead(ls) != '=')
      listfield(ls, cc);
    else
      recfield(ls, cc);
    break;
  case '[':
    recfield(ls, cc);
    break;
  default:
    listfield(ls, cc);
    break;
  }
}

static void constructor(Lexer *ls, ExprDesc *t) {
  FunctionBuilder *fb = ls->fb;
  int line = ls->line;
  int pc = korK_codeABC(fb, OP_NEWTABLE, 0, 0, 0);
  ConstructorState cc;
  cc.na = cc.nh = cc.tostore = 0;
  cc.t = t;
  init_exp(t, EXPR_RELOC, pc);
  init_exp(&cc.v, EXPR_VOID, 0);
  // In the next free register at once: the VM's collector check after
  // NEWTABLE clears everything above it.
  korK_exp2nextreg(fb, t);
  checknext(ls, '{');
  do {
    kor_assert(cc.v.kind == EXPR_VOID || cc.tostore > 0);
    if (ls->token.token == '}') break;
    closelistfield(fb, &cc);
    field(ls, &cc);
  } while (testnext(ls, ',') || testnext(ls, ';'));
  check_match(ls, '}', '{', line);
  lastlistfield(fb, &cc);
  SETARG_B(fb->proto->code[pc], korO_int2fb(static_cast<unsigned int>(cc.na)));
  SETARG_C(fb->proto->code[pc], korO_int2fb(static_cast<unsigned int>(cc.nh)));
}

static void parlist(Lexer *ls) {
  FunctionBuilder *fb = ls->fb;
  Prototype *f = fb->proto;
  int nparams = 0;
  f->is_vararg = 0;
  if (ls->token.token != ')') {
    do {
      switch (ls->token.token) {
      case TK_NAME:
        new_localvar(ls, str_checkname(ls));
        nparams++;
        break;
      case TK_DOTS:
        korX_next(ls);
        f->is_vararg = 1;
        break;
      default:
        korX_syntaxerror(ls, "<name> or '...' expected");
      }
    } while (!f->is_vararg && testnext(ls, ','));
  }
  adjustlocalvars(ls, nparams);
  f->num_params = fb->nactive;
  korK_reserveregs(fb, fb->nactive);
}

static void body(Lexer *ls, ExprDesc *e, bool ismethod, int line) {
  FunctionBuilder new_fb;
  BlockScope bl;
  new_fb.proto = addprototype(ls);
  new_fb.proto->line_defined = line;
  open_func(ls, &new_fb, &bl);
  checknext(ls, '(');
  if (ismethod) {
    new_localvarliteral(ls, "self");
    adjustlocalvars(ls, 1);
  }
  parlist(ls);
  checknext(ls, ')');
  statlist(ls);
  new_fb.proto->last_line_defined = ls->line;
  check_match(ls, TK_END, TK_FUNCTION, line);
  codeclosure(ls, e);
  close_func(ls);
}

static int explist(Lexer *ls, ExprDesc *v) {
  int n = 1;
  expr(ls, v);
  while (testnext(ls, ',')) {
    korK_exp2nextreg(ls->fb, v);
    expr(ls, v);
    n++;
  }
  return n;
}

static void funcargs(Lexer *ls, ExprDesc *f, int line) {
  FunctionBuilder *fb = ls->fb;
  ExprDesc args;
  switch (ls->token.token) {
  case '(':
    korX_next(ls);
    if (ls->token.token == ')') {
      init_exp(&args, EXPR_VOID, 0);
    } else {
      explist(ls, &args);
      korK_setmultret(fb, &args);
    }
    check_match(ls, ')', '(', line);
    break;
  case '{':
    constructor(ls, &args);
    break;
  case TK_STRING:
    codestring(ls, &args, ls->token.value.ts);
    korX_next(ls); // the string is used before the next token replaces it
    break;
  default:
    korX_syntaxerror(ls, "function arguments expected");
  }
  kor_assert(f->kind == EXPR_FIXED);
  int base = f->u.info;
  int nparams;
  if (hasmultret(args.kind)) {
    nparams = KOR_MULTRET; // up to the top
  } else {
    if (args.kind != EXPR_VOID) korK_exp2nextreg(fb, &args);
    nparams = fb->freereg - (base + 1);
  }
  init_exp(f, EXPR_CALL, korK_codeABC(fb, OP_CALL, base, nparams + 1, 2));
  korK_fixline(fb, line);
  // The call consumes the function and its arguments and leaves one result.
  fb->freereg = static_cast<kor_byte>(base + 1);
}

static void primaryexp(Lexer *ls, ExprDesc *v) {
  switch (ls->token.token) {
  case '(': {
    int line = ls->line;
    korX_next(ls);
    expr(ls, v);
    check_match(ls, ')', '(', line);
    korK_dischargevars(ls->fb, v); // a call or '...' in parentheses gives one value
    return;
  }
  case TK_NAME:
    singlevar(ls, v);
    return;
  default:
    korX_syntaxerror(ls, "unexpected symbol");
  }
}

static void suffixedexp(Lexer *ls, ExprDesc *v) {
  FunctionBuilder *fb = ls->fb;
  int line = ls->line;
  primaryexp(ls, v);
  for (;;) {
    switch (ls->token.token) {
    case '.':
      fieldsel(ls, v);
      break;
    case '[': {
      ExprDesc key;
      korK_exp2anyregup(fb, v);
      yindex(ls, &key);
      korK_indexed(fb, v, &key);
      break;
    }
    case ':': {
      ExprDesc key;
      korX_next(ls);
      checkname(ls, &key);
      korK_self(fb, v, &key);
      funcargs(ls, v, line);
      break;
    }
    case '(':
    case TK_STRING:
    case '{':
      korK_exp2nextreg(fb, v);
      funcargs(ls, v, line);
      break;
    default:
      return;
    }
  }
}

static void simpleexp(Lexer *ls, ExprDesc *v) {
  switch (ls->token.token) {
  case TK_NUMBER:
    init_exp(v, EXPR_NUMBER, 0);
    v->u.nval = ls->token.value.r;
    break;
  case TK_STRING:
    codestring(ls, v, ls->token.value.ts);
    break;
  case TK_NIL:
    init_exp(v, EXPR_NIL, 0);
    break;
  case TK_TRUE:
    init_exp(v, EXPR_TRUE, 0);
    break;
  case TK_FALSE:
    init_exp(v, EXPR_FALSE, 0);
    break;
  case TK_DOTS: {
    FunctionBuilder *fb = ls->fb;
    check_condition(ls, fb->proto->is_vararg, "cannot use '...' outside a vararg function");
    init_exp(v, EXPR_VARARG, korK_codeABC(fb, OP_VARARG, 0, 1, 0));
    break;
  }
  case '{':
    constructor(ls, v);
    return;
  case TK_FUNCTION:
    korX_next(ls);
    body(ls, v, false, ls->line);
    return;
  default:
    suffixedexp(ls, v);
    return;
  }
  korX_next(ls);
}

static UnaryOp getunopr(int op) {
  switch (op) {
  case TK_NOT:
    return UNOP_NOT;
  case '-':
    return UNOP_MINUS;
  case '#':
    return UNOP_LEN;
  default:
    return UNOP_NONE;
  }
}

static BinaryOp getbinopr(int op) {
  switch (op) {
  case '+':
    return BINOP_ADD;
  case '-':
    return BINOP_SUB;
  case '*':
    return BINOP_MUL;
  case '/':
    return BINOP_DIV;
  case '%':
    return BINOP_MOD;
  case '^':
    return BINOP_POW;
  case TK_CONCAT:
    return BINOP_CONCAT;
  case TK_NE:
    return BINOP_NE;
  case TK_EQ:
    return BINOP_EQ;
  case '<':
    return BINOP_LT;
  case TK_LE:
    return BINOP_LE;
  case '>':
    return BINOP_GT;
  case TK_GE:
    return BINOP_GE;
  case TK_AND:
    return BINOP_AND;
  case TK_OR:
    return BINOP_OR;
  default:
    return BINOP_NONE;
  }
}

// Left and right priority of each binary operator, in BinaryOp order. A right
// priority below the left one makes the operator right-associative.
static const struct {
  kor_byte left;
  kor_byte right;
} priority[] = {
    {6, 6},  {6, 6}, {7, 7}, {7, 7}, {7, 7}, // + - * / %
    {10, 9}, {5, 4},                         // ^ .. (right associative)
    {3, 3},  {3, 3}, {3, 3},                 // == < <=
    {3, 3},  {3, 3}, {3, 3},                 // ~= > >=
    {2, 2},  {1, 1},                         // and or
};
static_assert(sizeof(priority) / sizeof(priority[0]) == BINOP_NONE, "one pair per operator");

// Operands of unary operators bind tighter than every binary operator but '^'.
static constexpr int kUnaryPriority = 8;

// Reads an expression whose binary operators bind tighter than limit; returns
// the first operator not consumed.
static BinaryOp subexpr(Lexer *ls, ExprDesc *v, int limit) {
  enterlevel(ls);
  UnaryOp uop = getunopr(ls->token.token);
  if (uop != UNOP_NONE) {
    int line = ls->line;
    korX_next(ls);
    subexpr(ls, v, kUnaryPriority);
    korK_prefix(ls->fb, uop, v, line);
  } else {
    simpleexp(ls, v);
  }
  BinaryOp op = getbinopr(ls->token.token);
  while (op != BINOP_NONE && priority[op].left > limit) {
    ExprDesc v2;
    int line = ls->line;
    korX_next(ls);
    korK_infix(ls->fb, op, v);
    BinaryOp nextop = subexpr(ls, &v2, priority[op].right);
    korK_posfix(ls->fb, op, v, &v2, line);
    op = nextop;
  }
  leavelevel(ls);
  return op;
}

static void expr(Lexer *ls, ExprDesc *v) { subexpr(ls, v, 0); }

// ---- statements ---------------------------------------------------------------------

static void block(Lexer *ls) {
  FunctionBuilder *fb = ls->fb;
  BlockScope bl;
  enterblock(fb, &bl, false);
  statlist(ls);
  leaveblock(fb);
}

// A new assignment target v may be a local or upvalue that earlier targets use
// as their table or key: those are redirected to a copy taken before any store.
static void check_conflict(Lexer *ls, AssignTarget *lh, ExprDesc *v) {
  FunctionBuilder *fb = ls->fb;
  int extra = fb->freereg; // where the copy goes
  bool conflict = false;
  for (; lh; lh = lh->prev) {
    if (lh->v.kind != EXPR_INDEXED) continue;
    if (lh->v.u.ind.table_kind == v->kind && lh->v.u.ind.table == v->u.info) {
      conflict = true;
      lh->v.u.ind.table_kind = EXPR_LOCAL;
      lh->v.u.ind.table = static_cast<kor_byte>(extra);
    }
    if (v->kind == EXPR_LOCAL && lh->v.u.ind.key == v->u.info) {
      conflict = true;
      lh->v.u.ind.key = static_cast<short>(extra);
    }
  }
  if (conflict) {
    OpCode op = (v->kind == EXPR_LOCAL) ? OP_MOVE : OP_GETUPVAL;
    korK_codeABC(fb, op, extra, v->u.info, 0);
    korK_reserveregs(fb, 1);
  }
}

static bool isvariable(ExprKind k) {
  return k == EXPR_LOCAL || k == EXPR_UPVAL || k == EXPR_INDEXED;
}

static void assignment(Lexer *ls, AssignTarget *lh, int nvars) {
  ExprDesc e;
  check_condition(ls, isvariable(lh->v.kind), "syntax error");
  if (testnext(ls, ',')) {
    AssignTarget nv;
    nv.prev = lh;
    suffixedexp(ls, &nv.v);
    if (nv.v.kind != EXPR_INDEXED) check_conflict(ls, lh, &nv.v);
    checklimit(ls->fb, nvars + ls->L->c_calls, KOR_MAXCCALLS, "C levels");
    assignment(ls, &nv, nvars + 1);
  } else {
    checknext(ls, '=');
    int nexps = explist(ls, &e);
    if (nexps != nvars) {
      adjust_assign(ls, nvars, nexps, &e);
      if (nexps > nvars) ls->fb->freereg = static_cast<kor_byte>(ls->fb->freereg - (nexps - nvars));
    } else {
      korK_setoneret(ls->fb, &e);
      korK_storevar(ls->fb, &lh->v, &e);
      return; // the last value went straight into its target
    }
  }
  init_exp(&e, EXPR_FIXED, ls->fb->freereg - 1); // the value for this target
  korK_storevar(ls->fb, &lh->v, &e);
}

static int cond(Lexer *ls) {
  ExprDesc v;
  expr(ls, &v);
  if (v.kind == EXPR_NIL) v.kind = EXPR_FALSE; // every false constant acts alike here
  korK_goiftrue(ls->fb, &v);
  return v.false_exits;
}

static void gotostat(Lexer *ls, int pc) {
  int line = ls->line;
  StringObject *label;
  if (testnext(ls, TK_GOTO)) {
    label = str_checkname(ls);
  } else {
    korX_next(ls); // break
    label = korS_new(ls->L, "break");
  }
  int g = newlabelentry(ls, &ls->parse_data->gt, label, line, pc);
  findlabel(ls, g); // the label may already be defined
}

static void checkrepeated(FunctionBuilder *fb, LabelList *ll, StringObject *label) {
  for (int i = fb->block->first_label; i < ll->n; i++) {
    if (korS_eqstr(label, ll->arr[i].name)) {
      const char *msg = korO_pushfstring(fb->lexer->L, "label '%s' already defined on line %d",
                                         getstr(label), ll->arr[i].line);
      semerror(fb->lexer, msg);
    }
  }
}

static void skipnoopstat(Lexer *ls) {
  while (ls->token.token == ';' || ls->token.token == TK_DBCOLON)
    statement(ls);
}

static void labelstat(Lexer *ls, StringObject *label, int line) {
  FunctionBuilder *fb = ls->fb;
  LabelList *ll = &ls->parse_data->label;
  checkrepeated(fb, ll, label);
  checknext(ls, TK_DBCOLON);
  // A jump target: nothing emitted later may merge with code before it.
  int l = newlabelentry(ls, ll, label, line, korK_getlabel(fb));
  skipnoopstat(ls);
  if (block_follow(ls, false)) {
    // At the end of the block the block's locals are already out of scope.
    ll->arr[l].nactvar = fb->block->nactive;
  }
  findgotos(ls, &ll->arr[l]);
}

static void whilestat(Lexer *ls, int line) {
  FunctionBuilder *fb = ls->fb;
  BlockScope bl;
  korX_next(ls);
  int whileinit = korK_getlabel(fb);
  int condexit = cond(ls);
  enterblock(fb, &bl, true);
  checknext(ls, TK_DO);
  block(ls);
  korK_jumpto(fb, whileinit);
  check_match(ls, TK_END, TK_WHILE, line);
  leaveblock(fb);
  korK_patchtohere(fb, condexit); // a false condition ends the loop
}

static void repeatstat(Lexer *ls, int line) {
  FunctionBuilder *fb = ls->fb;
  int repeat_init = korK_getlabel(fb);
  BlockScope bl1, bl2;
  enterblock(fb, &bl1, true);  // the loop, for break
  enterblock(fb, &bl2, false); // the scope, which the condition sees
  korX_next(ls);
  statlist(ls);
  check_match(ls, TK_UNTIL, TK_REPEAT, line);
  int condexit = cond(ls);
  // The false exits jump back: they close the body's captured locals.
  if (bl2.upval) korK_patchclose(fb, condexit, bl2.nactive);
  leaveblock(fb);
  korK_patchlist(fb, condexit, repeat_init);
  leaveblock(fb);
}

// An expression into the next register; returns that register.
static int exp1(Lexer *ls) {
  ExprDesc e;
  expr(ls, &e);
  korK_exp2nextreg(ls->fb, &e);
  kor_assert(e.kind == EXPR_FIXED);
  return e.u.info;
}

static void forbody(Lexer *ls, int base, int line, int nvars, bool isnum) {
  BlockScope bl;
  FunctionBuilder *fb = ls->fb;
  adjustlocalvars(ls, 3); // the hidden control variables
  checknext(ls, TK_DO);
  int prep = isnum ? korK_codeAsBx(fb, OP_FORPREP, base, NO_JUMP) : korK_jump(fb);
  enterblock(fb, &bl, false); // the declared variables
  adjustlocalvars(ls, nvars);
  korK_reserveregs(fb, nvars);
  block(ls);
  leaveblock(fb);
  korK_patchtohere(fb, prep);
  int endfor;
  if (isnum) {
    endfor = korK_codeAsBx(fb, OP_FORLOOP, base, NO_JUMP);
  } else {
    korK_codeABC(fb, OP_TFORCALL, base, 0, nvars);
    korK_fixline(fb, line);
    endfor = korK_codeAsBx(fb, OP_TFORLOOP, base + 2, NO_JUMP);
  }
  korK_patchlist(fb, endfor, prep + 1);
  korK_fixline(fb, line);
}

static void fornum(Lexer *ls, StringObject *varname, int line) {
  FunctionBuilder *fb = ls->fb;
  int base = fb->freereg;
  new_localvarliteral(ls, "(for index)");
  new_localvarliteral(ls, "(for limit)");
  new_localvarliteral(ls, "(for step)");
  new_localvar(ls, varname);
  checknext(ls, '=');
  exp1(ls); // initial value
  checknext(ls, ',');
  exp1(ls); // limit
  if (testnext(ls, ',')) {
    exp1(ls); // step
  } else {
    korK_codek(fb, fb->freereg, korK_numberK(fb, 1));
    korK_reserveregs(fb, 1);
  }
  forbody(ls, base, line, 1, true);
}

static void forlist(Lexer *ls, StringObject *indexname) {
  FunctionBuilder *fb = ls->fb;
  ExprDesc e;
  int nvars = 4; // generator, state, control and at least one declared variable
  int base = fb->freereg;
  new_localvarliteral(ls, "(for generator)");
  new_localvarliteral(ls, "(for state)");
  new_localvarliteral(ls, "(for control)");
  new_localvar(ls, indexname);
  while (testnext(ls, ',')) {
    new_localvar(ls, str_checkname(ls));
    nvars++;
  }
  checknext(ls, TK_IN);
  int line = ls->line;
  adjust_assign(ls, 3, explist(ls, &e), &e);
  korK_checkstack(fb, 3); // room to call the generator
  forbody(ls, base, line, nvars - 3, false);
}

static void forstat(Lexer *ls, int line) {
  FunctionBuilder *fb = ls->fb;
  BlockScope bl;
  enterblock(fb, &bl, true); // the loop and its control variables
  korX_next(ls);
  StringObject *varname = str_checkname(ls);
  switch (ls->token.token) {
  case '=':
    fornum(ls, varname, line);
    break;
  case ',':
  case TK_IN:
    forlist(ls, varname);
    break;
  default:
    korX_syntaxerror(ls, "'=' or 'in' expected");
  }
  check_match(ls, TK_END, TK_FOR, line);
  leaveblock(fb); // break lands here
}

static void test_then_block(Lexer *ls, int *escapelist) {
  BlockScope bl;
  FunctionBuilder *fb = ls->fb;
  ExprDesc v;
  int jf;        // skips the then-part when the condition is false
  korX_next(ls); // if or elseif
  expr(ls, &v);
  checknext(ls, TK_THEN);
  if (ls->token.token == TK_GOTO || ls->token.token == TK_BREAK) {
    korK_goiffalse(fb, &v); // the true exits are the goto's jump
    enterblock(fb, &bl, false);
    gotostat(ls, v.true_exits);
    skipnoopstat(ls);
    if (block_follow(ls, false)) { // the goto is the whole block
      leaveblock(fb);
      return;
    }
    jf = korK_jump(fb);
  } else {
    korK_goiftrue(fb, &v);
    enterblock(fb, &bl, false);
    jf = v.false_exits;
  }
  statlist(ls);
  leaveblock(fb);
  if (ls->token.token == TK_ELSE || ls->token.token == TK_ELSEIF)
    korK_concat(fb, escapelist, korK_jump(fb)); // jump over the rest
  korK_patchtohere(fb, jf);
}

static void ifstat(Lexer *ls, int line) {
  FunctionBuilder *fb = ls->fb;
  int escapelist = NO_JUMP;
  test_then_block(ls, &escapelist);
  while (ls->token.token == TK_ELSEIF)
    test_then_block(ls, &escapelist);
  if (testnext(ls, TK_ELSE)) block(ls);
  check_match(ls, TK_END, TK_IF, line);
  korK_patchtohere(fb, escapelist);
}

static void localfunc(Lexer *ls) {
  ExprDesc b;
  FunctionBuilder *fb = ls->fb;
  new_localvar(ls, str_checkname(ls));
  adjustlocalvars(ls, 1); // visible in its own body
  body(ls, &b, false, ls->line);
  // The debug information sees the variable only once it holds the closure.
  getlocvar(fb, b.u.info)->start_pc = fb->pc;
}

static void localstat(Lexer *ls) {
  int nvars = 0;
  int nexps;
  ExprDesc e;
  do {
    new_localvar(ls, str_checkname(ls));
    nvars++;
  } while (testnext(ls, ','));
  if (testnext(ls, '=')) {
    nexps = explist(ls, &e);
  } else {
    init_exp(&e, EXPR_VOID, 0);
    nexps = 0;
  }
  adjust_assign(ls, nvars, nexps, &e);
  adjustlocalvars(ls, nvars); // the initialisers did not see the new names
}

static bool funcname(Lexer *ls, ExprDesc *v) {
  bool ismethod = false;
  singlevar(ls, v);
  while (ls->token.token == '.')
    fieldsel(ls, v);
  if (ls->token.token == ':') {
    ismethod = true;
    fieldsel(ls, v);
  }
  return ismethod;
}

static void funcstat(Lexer *ls, int line) {
  ExprDesc v, b;
  korX_next(ls);
  bool ismethod = funcname(ls, &v);
  body(ls, &b, ismethod, line);
  korK_storevar(ls->fb, &v, &b);
  korK_fixline(ls->fb, line); // the definition happens on its first line
}

static void exprstat(Lexer *ls) {
  FunctionBuilder *fb = ls->fb;
  AssignTarget v;
  suffixedexp(ls, &v.v);
  if (ls->token.token == '=' || ls->token.token == ',') {
    v.prev = nullptr;
    assignment(ls, &v, 1);
  } else {
    check_condition(ls, v.v.kind == EXPR_CALL, "syntax error");
    SETARG_C(getcode(fb, &v.v), 1); // a call statement keeps no results
  }
}

static void retstat(Lexer *ls) {
  FunctionBuilder *fb = ls->fb;
  ExprDesc e;
  int first, nret;
  if (block_follow(ls, true) || ls->token.token == ';') {
    first = nret = 0;
  } else {
    nret = explist(ls, &e);
    if (hasmultret(e.kind)) {
      korK_setmultret(fb, &e);
      if (e.kind == EXPR_CALL && nret == 1) { // a tail call
        SET_OPCODE(getcode(fb, &e), OP_TAILCALL);
        kor_assert(GETARG_A(getcode(fb, &e)) == fb->nactive);
      }
      first = fb->nactive;
      nret = KOR_MULTRET;
    } else if (nret == 1) {
      first = korK_exp2anyreg(fb, &e);
    } else {
      korK_exp2nextreg(fb, &e); // the values must be consecutive
      first = fb->nactive;
      kor_assert(nret == fb->freereg - first);
    }
  }
  korK_ret(fb, first, nret);
  testnext(ls, ';');
}

static void statement(Lexer *ls) {
  int line = ls->line;
  enterlevel(ls);
  switch (ls->token.token) {
  case ';':
    korX_next(ls);
    break;
  case TK_IF:
    ifstat(ls, line);
    break;
  case TK_WHILE:
    whilestat(ls, line);
    break;
  case TK_DO:
    korX_next(ls);
    block(ls);
    check_match(ls, TK_END, TK_DO, line);
    break;
  case TK_FOR:
    forstat(ls, line);
    break;
  case TK_REPEAT:
    repeatstat(ls, line);
    break;
  case TK_FUNCTION:
    funcstat(ls, line);
    break;
  case TK_LOCAL:
    korX_next(ls);
    if (testnext(ls, TK_FUNCTION))
      localfunc(ls);
    else
      localstat(ls);
    break;
  case TK_DBCOLON:
    korX_next(ls);
    labelstat(ls, str_checkname(ls), line);
    break;
  case TK_RETURN:
    korX_next(ls);
    retstat(ls);
    break;
  case TK_BREAK:
  case TK_GOTO:
    gotostat(ls, korK_jump(ls->fb));
    break;
  default:
    exprstat(ls);
    break;
  }
  kor_assert(ls->fb->proto->max_stack_size >= ls->fb->freereg &&
             ls->fb->freereg >= ls->fb->nactive);
  ls->fb->freereg = ls->fb->nactive; // temporaries die with the statement
  leavelevel(ls);
}

// ---- entry ----------------------------------------------------------------------------

static void mainfunc(Lexer *ls, FunctionBuilder *fb) {
  BlockScope bl;
  ExprDesc v;
  open_func(ls, fb, &bl);
  fb->proto->is_vararg = 1;    // the main function always is
  init_exp(&v, EXPR_LOCAL, 0); // "_ENV" as if in register 0 of an outer function
  newupvalue(fb, ls->env_name, &v);
  korX_next(ls); // the first token
  statlist(ls);
  check(ls, TK_EOS);
  close_func(ls);
}

KorClosure *korY_parser(kor_State *L, InputStream *z, ByteBuffer *buff, ParseData *dyd,
                        const char *name, int firstchar) {
  Lexer lexstate;
  FunctionBuilder fb;
  KorClosure *cl = &korF_newLclosure(L, 1)->l;
  setclLvalue(L, L->top, cl); // anchors everything built below
  incr_top(L);
  fb.proto = korF_newproto(L);
  cl->proto = fb.proto;
  korC_objbarrier(L, cl, fb.proto);
  fb.proto->source = korS_new(L, name);
  korC_objbarrier(L, fb.proto, fb.proto->source);
  lexstate.buffer = buff;
  lexstate.parse_data = dyd;
  dyd->actvar.n = dyd->gt.n = dyd->label.n = 0;
  korX_setinput(L, &lexstate, z, fb.proto->source, firstchar);
  mainfunc(&lexstate, &fb);
  kor_assert(!fb.enclosing && fb.nups == 1 && !lexstate.fb);
  kor_assert(dyd->actvar.n == 0 && dyd->gt.n == 0 && dyd->label.n == 0);
  return cl; // also on the stack
}
