// verify.cpp -- the check that a loaded prototype keeps to the VM's contract.
//
// Two passes. The first walks the code once and checks every operand by its
// opcode (rules 1-8 of verify.h), marking the jump targets. The second is a
// forward data-flow over the reachable code for rules 9-11: at each jump
// target it keeps three bit sets of registers (holding a for-loop number,
// holding a fresh table, possibly captured by an open upvalue) and meets the
// sets of every path there. Sets only shrink (captures only grow), so each
// target is revisited a bounded number of times.
#include "chunk/verify.h"

#include <cstdint>
#include <cstring>

#include "compiler/opcodes.h"

// The compiler's register limit: no max_stack_size exceeds it.
#define KORV_MAXREGS 250
// Words of a register bit set: one bit per register 0..255.
#define KORV_WORDS 4

// Per-instruction marks of the first pass.
#define KORV_TARGET 1 // control may arrive other than from the word before
#define KORV_PAIRED 2 // the EXTRAARG of a LOADKX or a SETLIST with C = 0
#define KORV_TAKER  4 // takes its values up to the top (rule 6)

namespace {

struct Facts {
  uint64_t num[KORV_WORDS]; // last written by a FORPREP or FORLOOP
  uint64_t tab[KORV_WORDS]; // last written by a NEWTABLE
  uint64_t cap[KORV_WORDS]; // may be captured by an open upvalue
  uint64_t seen;            // some path has reached this point
};

struct Verifier {
  const Prototype *f;
  int ms; // max_stack_size
  int n;  // size_code
  kor_byte *marks;
  int *block;   // index of the Facts of a jump target, else -1
  Facts *facts; // one per jump target
  int *work;    // jump targets still to walk (block indices)
  kor_byte *queued;
  int nwork;
  bool needflow; // some instruction is subject to rules 9-11
};

} // namespace

static inline bool hasbit(const uint64_t *s, int r) { return (s[r >> 6] >> (r & 63)) & 1u; }
static inline void setbit(uint64_t *s, int r) { s[r >> 6] |= uint64_t(1) << (r & 63); }

// Clears the bits lo..hi-1 of s (0 <= lo, hi <= 256).
static void clearrange(uint64_t *s, int lo, int hi) {
  if (lo >= hi) return;
  for (int w = lo >> 6; w <= (hi - 1) >> 6; w++) {
    int from = w * 64, to = from + 64;
    int a = lo > from ? lo : from, b = hi < to ? hi : to;
    if (a >= b) continue;
    uint64_t mask = (b - a == 64) ? ~uint64_t(0) : ((uint64_t(1) << (b - a)) - 1) << (a - from);
    s[w] &= ~mask;
  }
}

// ---- first pass: operands, targets, pairing --------------------------------

static inline bool isreg(const Verifier *V, int r) { return r >= 0 && r < V->ms; }
static inline bool isrk(const Verifier *V, int x) {
  return ISK(x) ? INDEXK(x) < V->f->size_constants : isreg(V, x);
}
// Registers a..a+count-1 are valid (an empty range always is).
static inline bool isrange(const Verifier *V, int a, int count) {
  return count <= 0 || (a >= 0 && a + count <= V->ms);
}

// Marks the target of the jump at pc; false when it leaves the code.
static bool marktarget(Verifier *V, int pc, int offset) {
  long t = static_cast<long>(pc) + 1 + offset;
  if (t < 0 || t >= V->n) return false;
  V->marks[t] |= KORV_TARGET;
  return true;
}

static inline int jumptarget(Instruction i, int pc) { return pc + 1 + GETARG_sBx(i); }

// An instruction that leaves its values up to the top (rule 6).
static inline bool setstop(Instruction i) {
  OpCode op = GET_OPCODE(i);
  return (op == OP_CALL && GETARG_C(i) == 0) || (op == OP_VARARG && GETARG_B(i) == 0) ||
         op == OP_TAILCALL;
}

// The operand checks of one instruction; *extra is set to 1 when the next
// word belongs to it.
static bool checkinstr(Verifier *V, int pc, int *extra) {
  const Prototype *f = V->f;
  const Instruction *code = f->code;
  Instruction i = code[pc];
  int op = GET_OPCODE(i);
  int a = GETARG_A(i), b = GETARG_B(i), c = GETARG_C(i);
  bool hasnext = pc + 1 < V->n;
  *extra = 0;
  if (op >= NUM_OPCODES) return false;
  // Rule 6: a setter hands its top to the very next instruction.
  bool taker = false;
  switch (op) {
  case OP_CALL:
  case OP_TAILCALL:
  case OP_SETLIST:
  case OP_RETURN:
    taker = (b == 0);
    break;
  default:
    break;
  }
  bool aftersetter = pc > 0 && setstop(code[pc - 1]) && !(V->marks[pc - 1] & KORV_PAIRED);
  if (taker != aftersetter) return false;
  if (taker) {
    int sa = GETARG_A(code[pc - 1]);
    if (op == OP_RETURN ? sa < a : sa <= a) return false;
    V->marks[pc] |= KORV_TAKER;
  }
  switch (op) {
  case OP_MOVE:
  case OP_UNM:
  case OP_NOT:
  case OP_LEN:
    return isreg(V, a) && isreg(V, b);
  case OP_LOADK:
    return isreg(V, a) && GETARG_Bx(i) < f->size_constants;
  case OP_LOADKX:
    if (!isreg(V, a) || !hasnext || GET_OPCODE(code[pc + 1]) != OP_EXTRAARG) return false;
    if (GETARG_Ax(code[pc + 1]) >= f->size_constants) return false;
    *extra = 1;
    return true;
  case OP_LOADBOOL:
    if (!isreg(V, a) || b > 1) return false;
    return c == 0 || marktarget(V, pc, 1);
  case OP_LOADNIL:
    return isrange(V, a, b + 1);
  case OP_GETUPVAL:
    return isreg(V, a) && b < f->size_upvalues;
  case OP_GETTABUP:
    return isreg(V, a) && b < f->size_upvalues && isrk(V, c);
  case OP_GETTABLE:
    return isreg(V, a) && isreg(V, b) && isrk(V, c);
  case OP_SETTABUP:
    return a < f->size_upvalues && isrk(V, b) && isrk(V, c);
  case OP_SETUPVAL:
    return isreg(V, a) && b < f->size_upvalues;
  case OP_SETTABLE:
    return isreg(V, a) && isrk(V, b) && isrk(V, c);
  case OP_NEWTABLE:
    return isreg(V, a);
  case OP_SELF:
    return isrange(V, a, 2) && isreg(V, b) && isrk(V, c);
  case OP_ADD:
  case OP_SUB:
  case OP_MUL:
  case OP_DIV:
  case OP_MOD:
  case OP_POW:
    return isreg(V, a) && isrk(V, b) && isrk(V, c);
  case OP_CONCAT:
    return isreg(V, a) && b < c && isreg(V, c);
  case OP_JMP:
    return a - 1 <= V->ms && marktarget(V, pc, GETARG_sBx(i));
  case OP_EQ:
  case OP_LT:
  case OP_LE:
    if (!isrk(V, b) || !isrk(V, c)) return false;
    goto testjump;
  case OP_TESTSET:
    if (!isreg(V, b)) return false;
    [[fallthrough]];
  case OP_TEST:
    if (!isreg(V, a)) return false;
  testjump:
    // Rule 5: the JMP runs as part of the test; the word after it is the
    // other way out.
    return hasnext && GET_OPCODE(code[pc + 1]) == OP_JMP && marktarget(V, pc, 1);
  case OP_CALL:
  case OP_TAILCALL:
    if (!isreg(V, a) || (b != 0 && !isrange(V, a, b))) return false;
    return c == 0 || isrange(V, a, c - 1);
  case OP_RETURN:
    return b == 0 ? a <= V->ms : isrange(V, a, b - 1);
  case OP_FORLOOP:
  case OP_FORPREP:
    return isrange(V, a, 4) && marktarget(V, pc, GETARG_sBx(i));
  case OP_TFORCALL:
    if (!isrange(V, a, 6) || !isrange(V, a + 3, c)) return false;
    return hasnext && GET_OPCODE(code[pc + 1]) == OP_TFORLOOP;
  case OP_TFORLOOP:
    return isrange(V, a, 2) && marktarget(V, pc, GETARG_sBx(i));
  case OP_SETLIST:
    if (!isreg(V, a) || !isrange(V, a + 1, b)) return false;
    if (c == 0) {
      if (!hasnext || GET_OPCODE(code[pc + 1]) != OP_EXTRAARG) return false;
      *extra = 1;
    }
    return true;
  case OP_CLOSURE:
    return isreg(V, a) && GETARG_Bx(i) < f->size_protos;
  case OP_VARARG:
    if (!f->is_vararg) return false;
    return b == 0 ? isreg(V, a) : isrange(V, a, b - 1);
  case OP_EXTRAARG:
  default:
    return false; // an EXTRAARG on its own
  }
}

static bool firstpass(Verifier *V) {
  const Prototype *f = V->f;
  if (f->num_params > f->max_stack_size || f->max_stack_size > KORV_MAXREGS) return false;
  if (V->n <= 0 || GET_OPCODE(f->code[V->n - 1]) != OP_RETURN) return false;
  // Rule 8, for every nested prototype whether a CLOSURE names it or not.
  for (int p = 0; p < f->size_protos; p++) {
    const Prototype *np = f->protos[p];
    for (int u = 0; u < np->size_upvalues; u++) {
      const UpvalueDesc *d = &np->upvalue_descs[u];
      if (d->in_stack ? d->index >= V->ms : d->index >= f->size_upvalues) return false;
    }
  }
  V->marks[0] |= KORV_TARGET;
  for (int pc = 0; pc < V->n; pc++) {
    int extra;
    if (!checkinstr(V, pc, &extra)) return false;
    // Without these, rules 9-11 hold trivially: no fact is ever asked for
    // and no register is ever captured.
    OpCode op = GET_OPCODE(f->code[pc]);
    if (op == OP_FORLOOP || op == OP_SETLIST || op == OP_CLOSURE) V->needflow = true;
    if (extra) V->marks[++pc] |= KORV_PAIRED;
  }
  // Now that every target is known: none is a paired word or a taker.
  for (int pc = 0; pc < V->n; pc++) {
    if ((V->marks[pc] & KORV_TARGET) && (V->marks[pc] & (KORV_PAIRED | KORV_TAKER))) return false;
  }
  // Rule 9, the shape: a FORLOOP jumps back just past its FORPREP.
  for (int pc = 0; pc < V->n; pc++) {
    Instruction i = f->code[pc];
    if (GET_OPCODE(i) != OP_FORLOOP || (V->marks[pc] & KORV_PAIRED)) continue;
    int prep = jumptarget(i, pc) - 1;
    if (prep < 0) return false;
    Instruction p = f->code[prep];
    if (GET_OPCODE(p) != OP_FORPREP || (V->marks[prep] & KORV_PAIRED) ||
        GETARG_A(p) != GETARG_A(i) || jumptarget(p, prep) != pc)
      return false;
  }
  return true;
}

// ---- second pass: the facts of rules 9 and 10 --------------------------------

// Whether any of the bits lo..hi-1 of s is set.
static bool anybit(const uint64_t *s, int lo, int hi) {
  for (int r = lo; r < hi; r++)
    if (hasbit(s, r)) return true;
  return false;
}

static inline void kill(Facts *s, int lo, int hi) {
  clearrange(s->num, lo, hi);
  clearrange(s->tab, lo, hi);
}

static inline void killone(Facts *s, int r) {
  const uint64_t keep = ~(uint64_t(1) << (r & 63));
  s->num[r >> 6] &= keep;
  s->tab[r >> 6] &= keep;
}

static void setnum(Facts *s, int r) {
  killone(s, r);
  if (!hasbit(s->cap, r)) setbit(s->num, r);
}

// Meets `from` into the facts of block b; queues b when they changed.
static void flowto(Verifier *V, int b, const Facts *from) {
  Facts *to = &V->facts[b];
  bool changed = false;
  if (!to->seen) {
    *to = *from;
    to->seen = 1;
    changed = true;
  } else {
    for (int w = 0; w < KORV_WORDS; w++) {
      uint64_t num = to->num[w] & from->num[w];
      uint64_t tab = to->tab[w] & from->tab[w];
      uint64_t cap = to->cap[w] | from->cap[w];
      if (num != to->num[w] || tab != to->tab[w] || cap != to->cap[w]) changed = true;
      to->num[w] = num;
      to->tab[w] = tab;
      to->cap[w] = cap;
    }
  }
  if (changed && !V->queued[b]) {
    V->queued[b] = 1;
    V->work[V->nwork++] = b;
  }
}

// Walks from the jump target at pc until control leaves the straight line;
// false when a rule fails.
static bool walk(Verifier *V, int pc) {
  const Prototype *f = V->f;
  const int ms = V->ms;
  Facts s = V->facts[V->block[pc]];
  for (;;) {
    Instruction i = f->code[pc];
    int a = GETARG_A(i), b = GETARG_B(i), c = GETARG_C(i);
    int next = pc + 1; // the fall-through successor, or -1
    switch (GET_OPCODE(i)) {
    case OP_LOADKX:
      killone(&s, a);
      next = pc + 2;
      break;
    case OP_LOADBOOL:
      killone(&s, a);
      if (c != 0) {
        flowto(V, V->block[pc + 2], &s);
        next = -1;
      }
      break;
    case OP_LOADNIL:
      kill(&s, a, a + b + 1);
      break;
    case OP_NEWTABLE:
      // Its collector check treats the registers above R(A) as dead: an
      // atomic phase there sets them to nil (rule 12).
      kill(&s, a, ms);
      if (!hasbit(s.cap, a)) setbit(s.tab, a);
      break;
    case OP_SELF:
      kill(&s, a, a + 2);
      break;
    case OP_CONCAT:
      // A __concat handler's frame starts above R(C).
      if (anybit(s.cap, c + 1, ms)) return false;
      killone(&s, a);
      kill(&s, b, ms);
      break;
    case OP_JMP:
      if (a > 0) clearrange(s.cap, a - 1, ms);
      flowto(V, V->block[jumptarget(i, pc)], &s);
      next = -1;
      break;
    case OP_EQ:
    case OP_LT:
    case OP_LE:
    case OP_TEST:
      flowto(V, V->block[pc + 2], &s);
      break;
    case OP_TESTSET:
      killone(&s, a);
      flowto(V, V->block[pc + 2], &s);
      break;
    case OP_CALL:
    case OP_TAILCALL:
      // Rule 11: the callee's frame, its function slot included.
      if (anybit(s.cap, a, ms)) return false;
      kill(&s, a, ms);
      break;
    case OP_RETURN:
      next = -1;
      break;
    case OP_FORLOOP:
      for (int r = a; r < a + 3; r++)
        if (!hasbit(s.num, r)) return false;
      killone(&s, a + 3);
      flowto(V, V->block[jumptarget(i, pc)], &s);
      break;
    case OP_FORPREP:
      for (int r = a; r < a + 3; r++)
        setnum(&s, r);
      flowto(V, V->block[jumptarget(i, pc)], &s);
      next = -1;
      break;
    case OP_TFORCALL:
      if (anybit(s.cap, a + 3, ms)) return false;
      kill(&s, a + 3, ms);
      break;
    case OP_TFORLOOP:
      killone(&s, a);
      flowto(V, V->block[jumptarget(i, pc)], &s);
      break;
    case OP_SETLIST:
      if (!hasbit(s.tab, a)) return false;
      if (c == 0) next = pc + 2;
      break;
    case OP_CLOSURE: {
      kill(&s, a, ms); // its collector check, as NEWTABLE's (rule 12)
      const Prototype *np = f->protos[GETARG_Bx(i)];
      for (int u = 0; u < np->size_upvalues; u++) {
        const UpvalueDesc *d = &np->upvalue_descs[u];
        if (!d->in_stack) continue;
        killone(&s, d->index);
        setbit(s.cap, d->index);
      }
      break;
    }
    case OP_VARARG:
      // With B = 0 the top drops to the last value: a hook called before the
      // next instruction builds its frames from there.
      if (b == 0 && anybit(s.cap, a, ms)) return false;
      kill(&s, a, b == 0 ? ms : a + b - 1);
      break;
    case OP_SETTABUP:
    case OP_SETUPVAL:
    case OP_SETTABLE:
      break;
    default: // the rest write R(A) only
      killone(&s, a);
      break;
    }
    if (next < 0) return true;
    // The first pass has ruled out falling off the code.
    if (V->block[next] >= 0) {
      flowto(V, V->block[next], &s);
      return true;
    }
    pc = next;
  }
}

bool korU_verify(kor_State *L, const Prototype *f, ByteBuffer *scratch) {
  Verifier V;
  V.f = f;
  V.ms = f->max_stack_size;
  V.n = f->size_code;
  if (V.n <= 0) return false;
  size_t n = static_cast<size_t>(V.n);
  // The work space is one block: the marks first, kept when the block grows
  // for the rest once the number of targets is known.
  V.marks = reinterpret_cast<kor_byte *>(korZ_openspace(L, scratch, n));
  std::memset(V.marks, 0, n);
  V.needflow = false;
  if (!firstpass(&V)) return false;
  if (!V.needflow) return true;
  size_t nblocks = 0;
  for (size_t pc = 0; pc < n; pc++)
    if (V.marks[pc] & KORV_TARGET) nblocks++;
  size_t factsat = (n + nblocks + alignof(Facts) - 1) / alignof(Facts) * alignof(Facts);
  size_t need = factsat + nblocks * sizeof(Facts) + (n + 2 * nblocks) * sizeof(int);
  char *space = korZ_openspace(L, scratch, need);
  V.marks = reinterpret_cast<kor_byte *>(space);
  V.queued = V.marks + n;
  V.facts = reinterpret_cast<Facts *>(space + factsat);
  V.block = reinterpret_cast<int *>(V.facts + nblocks);
  V.work = V.block + n;
  int *pcof = V.work + nblocks; // the pc of each target
  std::memset(V.queued, 0, nblocks);
  std::memset(static_cast<void *>(V.facts), 0, nblocks * sizeof(Facts));
  int nb = 0;
  for (int pc = 0; pc < V.n; pc++) {
    V.block[pc] = (V.marks[pc] & KORV_TARGET) ? nb : -1;
    if (V.block[pc] >= 0) pcof[nb++] = pc;
  }
  // At entry nothing is known of any register.
  Facts entry;
  std::memset(&entry, 0, sizeof entry);
  V.nwork = 0;
  flowto(&V, V.block[0], &entry);
  while (V.nwork > 0) {
    int blk = V.work[--V.nwork];
    V.queued[blk] = 0;
    if (!walk(&V, pcof[blk])) return false;
  }
  return true;
}
