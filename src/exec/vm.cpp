// vm.cpp -- VM operations with coercion and metamethods, and the execution loop.
//
// The operations here are the slow paths: the loop handles numbers, integer
// keys in the array part and short-string keys inline and calls in only when a
// metamethod or a conversion may be involved.
#include "exec/vm.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "compiler/opcodes.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/string.h"
#include "core/table.h"
#include "core/tm.h"
#include "exec/debug.h"
#include "exec/do.h"
#include "gc/gc.h"

#if defined(__GNUC__)
#  define kor_unlikely(x) __builtin_expect(!!(x), 0)
// For the fast paths the loop uses in several cases: the compiler's size
// limits for one huge function would otherwise leave them as calls.
#  define kor_loopinline inline __attribute__((always_inline))
#else
#  define kor_unlikely(x) (x)
#  define kor_loopinline  inline
#endif

// Steps along an __index or __newindex chain before the loop is called endless.
#define MAXTAGLOOP 100

// ---- coercion --------------------------------------------------------------

const Value *korV_tonumber(const Value *obj, Value *n) {
  if (ttisnumber(obj)) return obj;
  kor_Number num;
  if (ttisstring(obj) && korO_str2d(svalue(obj), tsvalue(obj)->length, &num)) {
    setnvalue(n, num);
    return n;
  }
  return nullptr;
}

int korV_tostring(kor_State *L, StkId obj) {
  if (!ttisnumber(obj)) return 0;
  char s[KOR_MAXNUMBER2STR];
  int l = korO_number2text(s, nvalue(obj));
  setsvalue(L, obj, korS_newlstr(L, s, static_cast<size_t>(l)));
  return 1;
}

// ---- metamethod calls --------------------------------------------------------

// Calls f(p1, p2) with one result stored into the stack slot p3 (hasres), or
// f(p1, p2, p3) with no result. The operands are pushed before the call, so
// they may point anywhere (tables, constants, the stack).
static void callTM(kor_State *L, const Value *f, const Value *p1, const Value *p2, Value *p3,
                   int hasres) {
  ptrdiff_t result = hasres ? savestack(L, p3) : 0;
  setobj(L, L->top++, f);
  setobj(L, L->top++, p1);
  setobj(L, L->top++, p2);
  if (!hasres) setobj(L, L->top++, p3);
  // The pushes stay within the slots guaranteed beyond stack_last; korD_call
  // checks the stack for the callee.
  korD_call(L, L->top - (4 - hasres), hasres, isKor(L->frame));
  if (hasres) {
    p3 = restorestack(L, result);
    setobj(L, p3, --L->top);
  }
}

// The metamethod of p1 for event, else p2's; 0 when neither has one.
static int call_binTM(kor_State *L, const Value *p1, const Value *p2, StkId res, TMS event) {
  const Value *tm = korT_gettmbyobj(L, p1, event);
  if (ttisnil(tm)) tm = korT_gettmbyobj(L, p2, event);
  if (ttisnil(tm)) return 0;
  callTM(L, tm, p1, p2, res, 1);
  return 1;
}

// The __eq handler shared by both metatables, or null.
static const Value *get_equalTM(kor_State *L, Table *mt1, Table *mt2) {
  const Value *tm1 = gfasttm(G(L), mt1, TM_EQ);
  if (tm1 == nullptr) return nullptr;
  if (mt1 == mt2) return tm1;
  const Value *tm2 = gfasttm(G(L), mt2, TM_EQ);
  if (tm2 == nullptr) return nullptr;
  if (korO_rawequalObj(tm1, tm2)) return tm1;
  return nullptr;
}

// The truth of the order metamethod's result, or -1 when neither operand has one.
static int call_orderTM(kor_State *L, const Value *p1, const Value *p2, TMS event) {
  if (!call_binTM(L, p1, p2, L->top, event)) return -1;
  return !l_isfalse(L->top);
}

// ---- indexing ----------------------------------------------------------------

// Raw lookup with the integer-in-array and short-string cases inline.
static inline const Value *fastget(Table *h, const Value *key) {
  if (ttisnumber(key)) {
    kor_Number n = nvalue(key);
    // The range test comes first, so the conversion only sees 1..array_size.
    if (n >= 1 && n <= static_cast<kor_Number>(h->array_size)) {
      int idx = static_cast<int>(n);
      if (static_cast<kor_Number>(idx) == n) return &h->array[idx - 1];
    }
  } else if (ttisshrstring(key)) {
    return korH_getstr(h, rawtsvalue(key));
  }
  return korH_get(h, key);
}

// Stores val raw under key in h, whose raw lookup gave slot; an absent key
// (slot is &korO_nilobject_) is created, a present one holding nil is written
// in place. Forgets h's absence cache and every inherited lookup through h.
// Raises: "table index is nil", "table index is NaN", KOR_ERRMEM (creating).
static inline void rawstore(kor_State *L, Table *h, const Value *slot, Value *key,
                            const Value *val) {
  korE_chainchanged(G(L), h);
  Value *dst = (slot == &korO_nilobject_) ? korH_newkey(L, h, key) : const_cast<Value *>(slot);
  setobj(L, dst, val);
  h->flags = 0;
  korC_barrierback(L, h, val);
}

// ---- inherited lookups ------------------------------------------------------

// The index cache entry for key in a table whose metatable is mt.
static inline IndexCacheEntry *indexentry(GlobalState *g, Table *mt, StringObject *key) {
  const uintptr_t h = (reinterpret_cast<uintptr_t>(mt) >> 6) ^ key->hash;
  return &g->index_cache[h & (KOR_INDEXCACHESIZE - 1)];
}

// The remembered slot of short-string key for a table that lacks the key and
// has the metatable mt, or null.
static inline const Value *cachedindex(GlobalState *g, Table *mt, StringObject *key) {
  const IndexCacheEntry *e = indexentry(g, mt, key);
  if (e->mt == mt && e->key == key && e->epoch == g->index_epoch && !ttisnil(e->slot))
    return e->slot;
  return nullptr;
}

// One round of an index chain on t: true when the answer is stored in val,
// otherwise *tm is t's __index handler.
static inline bool getround(kor_State *L, const Value *t, Value *key, StkId val, const Value **tm) {
  if (ttistable(t)) {
    Table *h = hvalue(t);
    const Value *res = fastget(h, key);
    if (!ttisnil(res) || (*tm = gfasttm(G(L), h->metatable, TM_INDEX)) == nullptr) {
      setobj(L, val, res);
      return true;
    }
  } else if (ttisnil(*tm = korT_gettmbyobj(L, t, TM_INDEX))) {
    korG_typeerror(L, t, "index");
  }
  return false;
}

// The rest of an index chain after `examined` rounds, the last on t, which
// gave the handler tm. At most MAXTAGLOOP values are examined in all.
static void gettable_tm(kor_State *L, const Value *t, Value *key, StkId val, const Value *tm,
                        int examined) {
  for (int loop = examined;; loop++) {
    if (ttisfunction(tm)) {
      callTM(L, tm, t, key, val, 1);
      return;
    }
    if (loop == MAXTAGLOOP) break;
    t = tm;
    if (getround(L, t, key, val, &tm)) return;
  }
  korG_runerror(L, "loop in gettable");
}

// gettable_tm(L, t, key, val, tm, 1) for a short-string key missing from the
// table t, whose metatable mt gave the __index handler tm. A chain of tables
// that ends in a raw hit is remembered in the index cache, each table on it
// marked so that a change to it forgets the lookup.
static void getinherited(kor_State *L, const Value *t, Value *key, StkId val, Table *mt,
                         const Value *tm) {
  StringObject *ks = rawtsvalue(key);
  mt->flags = static_cast<kor_byte>(mt->flags | TABLE_ONCHAIN);
  for (int loop = 1;; loop++) {
    if (!ttistable(tm) || loop == MAXTAGLOOP) {
      gettable_tm(L, t, key, val, tm, loop);
      return;
    }
    t = tm; // a round as getround does it
    Table *h = hvalue(t);
    h->flags = static_cast<kor_byte>(h->flags | TABLE_ONCHAIN);
    const Value *res = korH_getstr(h, ks);
    if (!ttisnil(res)) {
      GlobalState *g = G(L);
      *indexentry(g, mt, ks) = IndexCacheEntry{mt, ks, res, g->index_epoch};
      setobj(L, val, res);
      return;
    }
    if ((tm = gfasttm(G(L), h->metatable, TM_INDEX)) == nullptr) {
      setobj(L, val, res);
      return;
    }
    h->metatable->flags = static_cast<kor_byte>(h->metatable->flags | TABLE_ONCHAIN);
  }
}

void korV_gettable(kor_State *L, const Value *t, Value *key, StkId val) {
  const Value *tm;
  if (!getround(L, t, key, val, &tm)) gettable_tm(L, t, key, val, tm, 1);
}

// One round of an assignment chain on t: true when val is stored, otherwise
// *tm is t's __newindex handler.
static inline bool setround(kor_State *L, const Value *t, Value *key, StkId val, const Value **tm) {
  if (ttistable(t)) {
    Table *h = hvalue(t);
    const Value *slot = fastget(h, key);
    if (!ttisnil(slot) || (*tm = gfasttm(G(L), h->metatable, TM_NEWINDEX)) == nullptr) {
      rawstore(L, h, slot, key, val);
      return true;
    }
  } else if (ttisnil(*tm = korT_gettmbyobj(L, t, TM_NEWINDEX))) {
    korG_typeerror(L, t, "index");
  }
  return false;
}

static void settable_tm(kor_State *L, const Value *t, Value *key, StkId val, const Value *tm) {
  for (int loop = 1;; loop++) {
    if (ttisfunction(tm)) {
      callTM(L, tm, t, key, val, 0);
      return;
    }
    if (loop == MAXTAGLOOP) break;
    t = tm;
    if (setround(L, t, key, val, &tm)) return;
  }
  korG_runerror(L, "loop in settable");
}

void korV_settable(kor_State *L, const Value *t, Value *key, StkId val) {
  const Value *tm;
  if (!setround(L, t, key, val, &tm)) settable_tm(L, t, key, val, tm);
}

// ---- the loop's index and store fast paths -----------------------------------

// Where an index left indexfast: the chain goes on from t with its handler
// tm, examined values having been looked at; examined is 0 when nothing was
// (t is not a table) and -1 for a short-string key that getinherited looks up.
struct IndexMiss {
  const Value *t;
  const Value *tm;
  int examined;
};

// t[key] into val when no call and no raise is needed: a raw hit, a miss with
// no __index handler, a field inherited through a remembered chain of
// tables, or one found in a class table one __index step away. Returns true
// then; otherwise false, with miss saying where indexslow goes on.
static kor_loopinline bool indexfast(kor_State *L, const Value *t, Value *key, StkId val,
                                     IndexMiss *miss) {
  if (!ttistable(t)) {
    miss->examined = 0;
    return false;
  }
  Table *h = hvalue(t);
  const Value *res = fastget(h, key);
  if (!ttisnil(res) || h->metatable == nullptr) {
    setobj(L, val, res);
    return true;
  }
  const Value *tm;
  if (ttisshrstring(key)) {
    // Methods and fields usually live in class tables reached through
    // __index: remembered, or looked up and remembered.
    const Value *hit = cachedindex(G(L), h->metatable, rawtsvalue(key));
    if (hit != nullptr) {
      setobj(L, val, hit);
      return true;
    }
    if ((tm = gfasttm(G(L), h->metatable, TM_INDEX)) == nullptr) {
      setobj(L, val, res);
      return true;
    }
    *miss = IndexMiss{t, tm, -1};
    return false;
  }
  if ((tm = gfasttm(G(L), h->metatable, TM_INDEX)) == nullptr) {
    setobj(L, val, res);
    return true;
  }
  // Other keys in a class table behind __index: its raw round is done here
  // too before the general chain takes over.
  if (ttistable(tm)) {
    const Value *cls = tm;
    Table *ch = hvalue(cls);
    res = fastget(ch, key);
    if (!ttisnil(res) || (tm = gfasttm(G(L), ch->metatable, TM_INDEX)) == nullptr) {
      setobj(L, val, res);
      return true;
    }
    *miss = IndexMiss{cls, tm, 2};
    return false;
  }
  *miss = IndexMiss{t, tm, 1};
  return false;
}

// The rest of an index that indexfast left at miss.
// Raises: the "index" type error; "loop in gettable"; whatever a handler
// raises. May run the collector. Moves the stack.
static void indexslow(kor_State *L, const Value *t, Value *key, StkId val, const IndexMiss *miss) {
  if (miss->examined == 0)
    korV_gettable(L, t, key, val);
  else if (miss->examined < 0)
    getinherited(L, t, key, val, hvalue(t)->metatable, miss->tm);
  else
    gettable_tm(L, miss->t, key, val, miss->tm, miss->examined);
}

// t[key] = val stored raw when t is a table and needs no __newindex handler:
// the key is present, or absent with no handler. Returns true then; otherwise
// false, with *tm the handler (null when t is not a table). Creating a key
// may raise or collect, so the frame's pc is saved first.
// Raises: "table index is nil", "table index is NaN", KOR_ERRMEM.
static kor_loopinline bool storefast(kor_State *L, CallFrame *ci, const Instruction *pc,
                                     const Value *t, Value *key, const Value *val,
                                     const Value **tm) {
  if (!ttistable(t)) {
    *tm = nullptr;
    return false;
  }
  Table *h = hvalue(t);
  const Value *slot = fastget(h, key);
  if (!ttisnil(slot) || (*tm = gfasttm(G(L), h->metatable, TM_NEWINDEX)) == nullptr) {
    if (slot == &korO_nilobject_) ci->u.l.saved_pc = pc;
    rawstore(L, h, slot, key, val);
    return true;
  }
  return false;
}

// The rest of an assignment that storefast left with handler tm.
// Raises: the "index" type error; "loop in settable"; whatever a handler
// raises. May run the collector. Moves the stack.
static void storeslow(kor_State *L, const Value *t, Value *key, StkId val, const Value *tm) {
  if (tm == nullptr)
    korV_settable(L, t, key, val);
  else
    settable_tm(L, t, key, val, tm);
}

// ---- equality and order ------------------------------------------------------

int korV_equalobj_(kor_State *L, const Value *t1, const Value *t2) {
  const Value *tm;
  kor_assert(rawtt(t1) == rawtt(t2));
  switch (ttype(t1)) {
  case KOR_TUSERDATA: {
    if (uvalue(t1) == uvalue(t2)) return 1;
    tm = get_equalTM(L, uvalue(t1)->metatable, uvalue(t2)->metatable);
    break;
  }
  case KOR_TTABLE: {
    if (hvalue(t1) == hvalue(t2)) return 1;
    tm = get_equalTM(L, hvalue(t1)->metatable, hvalue(t2)->metatable);
    break;
  }
  default:
    return korO_rawequalObj(t1, t2);
  }
  if (tm == nullptr) return 0;
  callTM(L, tm, t1, t2, L->top, 1);
  return !l_isfalse(L->top);
}

// Order of two strings that may hold zero bytes: the zero-terminated segments
// are compared one pair at a time by collation. Each side's segment is measured
// on its own, so a locale whose collation calls two different segments equal
// cannot make the walk step past the shorter string; such a tie is broken by
// the bytes.
static int l_strcmp(const StringObject *ls, const StringObject *rs) {
  const char *l = getstr(ls);
  size_t ll = ls->length;
  const char *r = getstr(rs);
  size_t lr = rs->length;
  for (;;) {
    int temp = std::strcoll(l, r);
    if (temp != 0) return temp;
    temp = std::strcmp(l, r);
    if (temp != 0) return temp;
    // The segments are byte-identical, so they have one length. Every string
    // is zero-terminated at its length, hence len <= ll and len <= lr.
    size_t len = std::strlen(l);
    if (len == lr) return (len == ll) ? 0 : 1;
    if (len == ll) return -1;
    // Both strings hold a zero byte at len: skip the segment and it.
    len++;
    l += len;
    ll -= len;
    r += len;
    lr -= len;
  }
}

int korV_lessthan(kor_State *L, const Value *l, const Value *r) {
  if (ttisnumber(l) && ttisnumber(r)) return nvalue(l) < nvalue(r);
  if (ttisstring(l) && ttisstring(r)) return l_strcmp(rawtsvalue(l), rawtsvalue(r)) < 0;
  int res = call_orderTM(L, l, r, TM_LT);
  if (res < 0) korG_ordererror(L, l, r);
  return res;
}

int korV_lessequal(kor_State *L, const Value *l, const Value *r) {
  if (ttisnumber(l) && ttisnumber(r)) return nvalue(l) <= nvalue(r);
  if (ttisstring(l) && ttisstring(r)) return l_strcmp(rawtsvalue(l), rawtsvalue(r)) <= 0;
  int res = call_orderTM(L, l, r, TM_LE);
  if (res >= 0) return res;
  // Answered as not (r < l). A Kor frame records that before the call: if __lt
  // yields, korV_finishOp negates the result from this record instead of
  // re-deciding from metatables that may have changed meanwhile.
  CallFrame *ci = L->frame;
  bool mark = isKor(ci);
  if (mark) ci->status_bits = static_cast<unsigned short>(ci->status_bits | FRAME_LEQFALLBACK);
  res = call_orderTM(L, r, l, TM_LT);
  if (mark) ci->status_bits = static_cast<unsigned short>(ci->status_bits & ~FRAME_LEQFALLBACK);
  if (res < 0) korG_ordererror(L, l, r);
  return !res;
}

// ---- concatenation and length --------------------------------------------------

static inline bool istext(const Value *o) { return ttisstring(o) || ttisnumber(o); }

// Room a run piece takes in the concatenation buffer: a string's length, or
// for a number the most its text and the formatter's terminator can take.
static inline size_t piecebound(const Value *o) {
  return ttisstring(o) ? tsvalue(o)->length : KOR_MAXNUMBER2STR;
}

// Walks a run whose bounded size overflowed: numbers convert in place and the
// lengths are exact, so the overflow error is raised exactly when the joined
// text would be too long. Stores the number of values in the run in *count.
// Raises: "string length overflow"; KOR_ERRMEM.
static size_t exactrun(kor_State *L, StkId top, int total, int *count) {
  (void)tostring(L, top - 1);
  size_t tl = tsvalue(top - 1)->length;
  int i;
  for (i = 1; i < total && tostring(L, top - i - 1); i++) {
    size_t l = tsvalue(top - i - 1)->length;
    if (l >= MAX_SIZET - tl) korG_runerror(L, "string length overflow");
    tl += l;
  }
  *count = i;
  return tl;
}

void korV_concat(kor_State *L, int total) {
  kor_assert(total >= 2);
  do {
    StkId top = L->top;
    int n = 2; // values consumed by this pass
    if (!istext(top - 2) || !istext(top - 1)) {
      if (!call_binTM(L, top - 2, top - 1, top - 2, TM_CONCAT))
        korG_concaterror(L, top - 2, top - 1);
    } else if (ttisstring(top - 1) && tsvalue(top - 1)->length == 0) {
      (void)tostring(L, top - 2);
    } else if (ttisstring(top - 2) && tsvalue(top - 2)->length == 0) {
      setobj(L, top - 2, top - 1);
      (void)tostring(L, top - 2);
    } else {
      // Collect the longest run of strings and numbers below top. Numbers are
      // formatted straight into the buffer, so the only string made is the
      // result; the run is sized with each number at its longest text.
      size_t tl = piecebound(top - 1);
      int i;
      for (i = 1; i < total && istext(top - i - 1); i++) {
        size_t l = piecebound(top - i - 1);
        if (kor_unlikely(l >= MAX_SIZET - tl)) break;
        tl += l;
      }
      n = i;
      if (kor_unlikely(i < total && istext(top - i - 1))) tl = exactrun(L, top, total, &n);
      char *buffer = korZ_openspace(L, &G(L)->concat_buffer, tl);
      tl = 0;
      for (i = n; i > 0; i--) {
        const Value *o = top - i;
        if (ttisstring(o)) {
          size_t l = tsvalue(o)->length;
          std::memcpy(buffer + tl, svalue(o), l);
          tl += l;
        } else {
          tl += static_cast<size_t>(korO_number2text(buffer + tl, nvalue(o)));
        }
      }
      setsvalue(L, top - n, korS_newlstr(L, buffer, tl));
    }
    total -= n - 1;
    L->top -= n - 1;
  } while (total > 1);
}

void korV_objlen(kor_State *L, StkId ra, const Value *rb) {
  const Value *tm;
  switch (ttypenv(rb)) {
  case KOR_TTABLE: {
    Table *h = hvalue(rb);
    tm = gfasttm(G(L), h->metatable, TM_LEN);
    if (tm != nullptr) break;
    setnvalue(ra, static_cast<kor_Number>(korH_getn(h)));
    return;
  }
  case KOR_TSTRING: {
    setnvalue(ra, static_cast<kor_Number>(tsvalue(rb)->length));
    return;
  }
  default: {
    tm = korT_gettmbyobj(L, rb, TM_LEN);
    if (ttisnil(tm)) korG_typeerror(L, rb, "get length of");
    break;
  }
  }
  callTM(L, tm, rb, rb, ra, 1);
}

// ---- arithmetic ------------------------------------------------------------------

static inline kor_Number arith_mod(kor_Number a, kor_Number b) { return a - std::floor(a / b) * b; }

void korV_arith(kor_State *L, StkId ra, const Value *rb, const Value *rc, TMS op) {
  Value tempb, tempc;
  const Value *b, *c;
  if ((b = korV_tonumber(rb, &tempb)) != nullptr && (c = korV_tonumber(rc, &tempc)) != nullptr) {
    kor_Number res = korO_arith(static_cast<int>(op) - TM_ADD, nvalue(b), nvalue(c));
    setnvalue(ra, res);
  } else if (!call_binTM(L, rb, rc, ra, op)) {
    korG_aritherror(L, rb, rc);
  }
}

// ---- finishing an instruction after a yield ---------------------------------

void korV_finishOp(kor_State *L) {
  CallFrame *ci = L->frame;
  StkId base = ci->u.l.base;
  Instruction inst = *(ci->u.l.saved_pc - 1);
  OpCode op = GET_OPCODE(inst);
  switch (op) {
  case OP_ADD:
  case OP_SUB:
  case OP_MUL:
  case OP_DIV:
  case OP_MOD:
  case OP_POW:
  case OP_UNM:
  case OP_LEN:
  case OP_GETTABUP:
  case OP_GETTABLE:
  case OP_SELF: {
    setobj(L, base + GETARG_A(inst), --L->top);
    break;
  }
  case OP_EQ:
  case OP_LT:
  case OP_LE: {
    int res = !l_isfalse(L->top - 1);
    L->top--;
    if (op == OP_LE && (ci->status_bits & FRAME_LEQFALLBACK)) {
      ci->status_bits = static_cast<unsigned short>(ci->status_bits & ~FRAME_LEQFALLBACK);
      res = !res;
    }
    kor_assert(GET_OPCODE(*ci->u.l.saved_pc) == OP_JMP);
    // The jump itself runs as the next instruction when the condition held.
    if (res != GETARG_A(inst)) ci->u.l.saved_pc++;
    break;
  }
  case OP_CONCAT: {
    StkId top = L->top - 1; // the top the interrupted pass worked below
    int b = GETARG_B(inst);
    int total = static_cast<int>(top - 1 - (base + b)); // values still to join
    setobj(L, top - 2, top);
    if (total > 1) {
      L->top = top - 1;
      korV_concat(L, total);
    }
    setobj(L, ci->u.l.base + GETARG_A(inst), L->top - 1);
    L->top = ci->top;
    break;
  }
  case OP_TFORCALL: {
    kor_assert(GET_OPCODE(*ci->u.l.saved_pc) == OP_TFORLOOP);
    L->top = ci->top;
    break;
  }
  case OP_CALL: {
    if (GETARG_C(inst) - 1 >= 0) L->top = ci->top;
    break;
  }
  case OP_TAILCALL:
  case OP_SETTABUP:
  case OP_SETTABLE:
    break;
  default:
    kor_assert(0);
    break;
  }
}

// ---- the execution loop ----------------------------------------------------------

// One interrupt check and count/line step before an instruction; the hook may
// yield.
static void hookstep(kor_State *L) {
  korD_poll(L, 1);
  if (!(L->hook_mask & TRAP_HOOKS)) return;
  // The count runs down with either mask bit set; wrap it in unsigned
  // arithmetic so that a line-only hook never overflows it.
  unsigned int c = static_cast<unsigned int>(L->hook_count) - 1u;
  L->hook_count = static_cast<int>(c);
  if (c == 0 || (L->hook_mask & KOR_MASKLINE)) korG_traceexec(L);
}

// The closure a CLOSURE instruction may reuse: p's cached closure when each of
// its upvalues refers to the location a new one would capture.
static Closure *getcached(Prototype *p, Upvalue **encup, StkId base) {
  Closure *c = p->cache;
  if (c != nullptr) {
    int nup = p->size_upvalues;
    const UpvalueDesc *uv = p->upvalue_descs;
    for (int i = 0; i < nup; i++) {
      const Value *v = uv[i].in_stack ? base + uv[i].index : encup[uv[i].index]->slot;
      if (c->l.upvalues[i]->slot != v) return nullptr;
    }
  }
  return c;
}

// Creates a closure of p into ra and makes it p's cached closure.
// May run the collector (allocation only: the stack does not move).
static void pushclosure(kor_State *L, Prototype *p, Upvalue **encup, StkId base, StkId ra) {
  int nup = p->size_upvalues;
  const UpvalueDesc *uv = p->upvalue_descs;
  Closure *ncl = korF_newLclosure(L, nup);
  ncl->l.proto = p;
  // Anchored before its upvalues are found, which may allocate; until then
  // they are null, as korF_newLclosure leaves them.
  setclLvalue(L, ra, &ncl->l);
  for (int i = 0; i < nup; i++) {
    if (uv[i].in_stack)
      ncl->l.upvalues[i] = korF_findupval(L, base + uv[i].index);
    else
      ncl->l.upvalues[i] = encup[uv[i].index];
  }
  korC_barrierproto(L, p, ncl);
  p->cache = ncl;
}

// Operands are used unchecked: every prototype that can reach this loop came
// from the compiler or passed the loader's verifier, whose rules
// (chunk/verify.h) keep registers inside the frame, constant, upvalue and
// prototype indices inside their arrays and jumps inside the code.
#define RA(i)  (base + GETARG_A(i))
#define RB(i)  (base + GETARG_B(i))
#define RC(i)  (base + GETARG_C(i))
#define RKB(i) (ISK(GETARG_B(i)) ? k + INDEXK(GETARG_B(i)) : base + GETARG_B(i))
#define RKC(i) (ISK(GETARG_C(i)) ? k + INDEXK(GETARG_C(i)) : base + GETARG_C(i))
#define KBx(i) (k + GETARG_Bx(i))

// The running frame's pc lives in the local pc. Whenever anything outside
// this function may look at the frame (a raised error, a hook, a metamethod,
// an allocation that can fail or collect, a call), its saved_pc is written
// first, so all observers see the instruction in progress as the one before
// saved_pc. Nothing outside changes saved_pc and returns: a hook that yields
// steps it back and leaves by the yield.
#define savepc() (ci->u.l.saved_pc = pc)

// Runs x, which may move the stack, and reloads base.
#define Protect(x)                                                                                 \
  do {                                                                                             \
    savepc();                                                                                      \
    x;                                                                                             \
    base = ci->u.l.base;                                                                           \
  } while (0)

// Collector check. The limit c is where the live registers end: the code
// generator places the result of NEWTABLE and CLOSURE in the first free
// register and the operands of CONCAT in temporaries at the top, so nothing
// live lies at or above c and the collector may clear those slots.
#define checkGC(L, c)                                                                              \
  korC_condGC(                                                                                     \
      L,                                                                                           \
      do {                                                                                         \
        savepc();                                                                                  \
        L->top = (c);                                                                              \
      } while (0),                                                                                 \
      do {                                                                                         \
        L->top = ci->top;                                                                          \
        base = ci->u.l.base;                                                                       \
      } while (0))

// Closes upvalues from R(A - 1) when the jump i asks for it, then jumps.
#define dojump(ci, i, e)                                                                           \
  do {                                                                                             \
    int a_ = GETARG_A(i);                                                                          \
    if (a_ > 0) korF_close(L, ci->u.l.base + a_ - 1);                                              \
    pc += GETARG_sBx(i) + (e);                                                                     \
  } while (0)

// The instruction after a test is always a JMP (verify.h, rule 5).
#define donextjump(ci)                                                                             \
  do {                                                                                             \
    i = *pc;                                                                                       \
    dojump(ci, i, 1);                                                                              \
  } while (0)

// LT and LE: numbers compared in line with op, anything else through the
// metamethod-aware slow comparison.
#define docompare(op, slow)                                                                        \
  do {                                                                                             \
    Value *rb = RKB(i);                                                                            \
    Value *rc = RKC(i);                                                                            \
    int res;                                                                                       \
    if (ttisnumber(rb) && ttisnumber(rc))                                                          \
      res = nvalue(rb) op nvalue(rc);                                                              \
    else                                                                                           \
      Protect(res = slow(L, rb, rc));                                                              \
    docondjump(ci, res);                                                                           \
  } while (0)

// The end of EQ, LT and LE: the JMP after them runs when the comparison
// gives A, otherwise it is skipped.
#define docondjump(ci, res)                                                                        \
  do {                                                                                             \
    if ((res) != GETARG_A(i))                                                                      \
      pc++;                                                                                        \
    else                                                                                           \
      donextjump(ci);                                                                              \
  } while (0)

// Fetch: pc moves past the instruction before it runs, so errors, hooks and
// debug queries see it as the one in progress.
#define VM_FETCH()                                                                                 \
  do {                                                                                             \
    i = *(pc++);                                                                                   \
    if (kor_unlikely(L->trap)) {                                                                   \
      savepc();                                                                                    \
      hookstep(L);                                                                                 \
      base = ci->u.l.base;                                                                         \
    }                                                                                              \
  } while (0)

#if defined(__GNUC__) && !defined(KOR_SWITCH_DISPATCH)
// Computed goto: every handler ends with its own fetch and indirect jump.
#  define VM_COMPUTED_GOTO 1
#  define VM_CASE(op)      L_OP_##op : ra = RA(i);
#  define VM_NEXT                                                                                  \
    do {                                                                                           \
      VM_FETCH();                                                                                  \
      goto *disptab[GET_OPCODE(i)];                                                                \
    } while (0)
#  define VM_LOOP VM_NEXT;
#  define VM_END                                                                                   \
  L_OP_NONE:                                                                                       \
    VM_NEXT;
#else
#  define VM_CASE(op)                                                                              \
  case OP_##op:                                                                                    \
    ra = RA(i);
#  define VM_NEXT goto vm_fetch
#  define VM_LOOP                                                                                  \
  vm_fetch:                                                                                        \
    VM_FETCH();                                                                                    \
    switch (GET_OPCODE(i)) {
#  define VM_END                                                                                   \
  default:                                                                                         \
    VM_NEXT;                                                                                       \
    }
#endif

void korV_execute(kor_State *L, bool resumed) {
  CallFrame *ci = L->frame;
  KorClosure *cl;
  Value *k;
  StkId base;
  StkId ra;
  const Instruction *pc;
  Instruction i;
#ifdef VM_COMPUTED_GOTO
#  define VM_LABEL(name, mode) &&L_OP_##name,
  // Opcodes past EXTRAARG (the field has 6 bits) have no effect.
  // clang-format off
  static const void *const disptab[64] = {
      KOR_OPCODES(VM_LABEL)
      &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE,
      &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE,
      &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE,
      &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE, &&L_OP_NONE};
  // clang-format on
#  undef VM_LABEL
  static_assert(NUM_OPCODES + 24 == 64, "one dispatch entry per 6-bit opcode");
#endif

newframe:
  kor_assert(isKor(ci) && ci == L->frame);
  cl = clLvalue(ci->func);
  k = cl->proto->constants;
  base = ci->u.l.base;
  pc = ci->u.l.saved_pc;
enterframe: // cl, k, base and pc are those of ci
  VM_LOOP

  VM_CASE(MOVE) {
    setobj(L, ra, RB(i));
    VM_NEXT;
  }
  VM_CASE(LOADK) {
    setobj(L, ra, KBx(i));
    VM_NEXT;
  }
  VM_CASE(LOADKX) {
    // Its EXTRAARG follows and names a constant (verify.h, rules 3 and 5).
    kor_assert(GET_OPCODE(*pc) == OP_EXTRAARG);
    Value *rb = k + GETARG_Ax(*pc++);
    setobj(L, ra, rb);
    VM_NEXT;
  }
  VM_CASE(LOADBOOL) {
    setbvalue(ra, GETARG_B(i));
    if (GETARG_C(i)) pc++;
    VM_NEXT;
  }
  VM_CASE(LOADNIL) {
    int b = GETARG_B(i);
    do {
      setnilvalue(ra++);
    } while (b--);
    VM_NEXT;
  }
  VM_CASE(GETUPVAL) {
    setobj(L, ra, cl->upvalues[GETARG_B(i)]->slot);
    VM_NEXT;
  }
  VM_CASE(GETTABUP) {
    const Value *t = cl->upvalues[GETARG_B(i)]->slot;
    Value *rc = RKC(i);
    IndexMiss miss;
    if (!indexfast(L, t, rc, ra, &miss)) Protect(indexslow(L, t, rc, ra, &miss));
    VM_NEXT;
  }
  VM_CASE(GETTABLE) {
    StkId rb = RB(i);
    Value *rc = RKC(i);
    IndexMiss miss;
    if (!indexfast(L, rb, rc, ra, &miss)) Protect(indexslow(L, rb, rc, ra, &miss));
    VM_NEXT;
  }
  VM_CASE(SETTABUP) {
    const Value *t = cl->upvalues[GETARG_A(i)]->slot;
    Value *rb = RKB(i);
    Value *rc = RKC(i);
    const Value *tm;
    if (!storefast(L, ci, pc, t, rb, rc, &tm)) Protect(storeslow(L, t, rb, rc, tm));
    VM_NEXT;
  }
  VM_CASE(SETUPVAL) {
    Upvalue *uv = cl->upvalues[GETARG_B(i)];
    setobj(L, uv->slot, ra);
    korC_barrier(L, uv, ra);
    VM_NEXT;
  }
  VM_CASE(SETTABLE) {
    Value *rb = RKB(i);
    Value *rc = RKC(i);
    const Value *tm;
    if (!storefast(L, ci, pc, ra, rb, rc, &tm)) Protect(storeslow(L, ra, rb, rc, tm));
    VM_NEXT;
  }
  VM_CASE(NEWTABLE) {
    int b = GETARG_B(i);
    int c = GETARG_C(i);
    savepc(); // allocation may fail or collect
    Table *t = korH_new(L);
    sethvalue(L, ra, t);
    if (b != 0 || c != 0) korH_resize(L, t, korO_fb2int(b), korO_fb2int(c));
    checkGC(L, ra + 1);
    VM_NEXT;
  }
  VM_CASE(SELF) {
    StkId rb = RB(i);
    Value *rc = RKC(i);
    setobj(L, ra + 1, rb);
    IndexMiss miss;
    if (!indexfast(L, rb, rc, ra, &miss)) Protect(indexslow(L, rb, rc, ra, &miss));
    VM_NEXT;
  }

#define arith_case(opname, event, expr)                                                            \
  VM_CASE(opname) {                                                                                \
    Value *rb = RKB(i);                                                                            \
    Value *rc = RKC(i);                                                                            \
    if (ttisnumber(rb) && ttisnumber(rc)) {                                                        \
      kor_Number nb = nvalue(rb), nc = nvalue(rc);                                                 \
      setnvalue(ra, (expr));                                                                       \
    } else {                                                                                       \
      Protect(korV_arith(L, ra, rb, rc, event));                                                   \
    }                                                                                              \
    VM_NEXT;                                                                                       \
  }
  // Each use ends in an empty statement, harmless after a block.
  arith_case(ADD, TM_ADD, nb + nc);
  arith_case(SUB, TM_SUB, nb - nc);
  arith_case(MUL, TM_MUL, nb * nc);
  arith_case(DIV, TM_DIV, nb / nc);
  arith_case(MOD, TM_MOD, arith_mod(nb, nc));
  arith_case(POW, TM_POW, std::pow(nb, nc));
#undef arith_case

  VM_CASE(UNM) {
    StkId rb = RB(i);
    if (ttisnumber(rb)) {
      setnvalue(ra, -nvalue(rb));
    } else {
      Protect(korV_arith(L, ra, rb, rb, TM_UNM));
    }
    VM_NEXT;
  }
  VM_CASE(NOT) {
    int res = l_isfalse(RB(i));
    setbvalue(ra, res);
    VM_NEXT;
  }
  VM_CASE(LEN) {
    Protect(korV_objlen(L, ra, RB(i)));
    VM_NEXT;
  }
  VM_CASE(CONCAT) {
    int b = GETARG_B(i);
    int c = GETARG_C(i);
    L->top = base + c + 1;
    Protect(korV_concat(L, c - b + 1));
    ra = RA(i);
    StkId rb = base + b;
    setobj(L, ra, rb);
    checkGC(L, (ra >= rb ? ra + 1 : rb));
    L->top = ci->top;
    VM_NEXT;
  }
  VM_CASE(JMP) {
    dojump(ci, i, 0);
    VM_NEXT;
  }
  VM_CASE(EQ) {
    Value *rb = RKB(i);
    Value *rc = RKC(i);
    int res;
    if (rawtt(rb) != rawtt(rc))
      res = 0;
    else if (ttisnumber(rb))
      res = nvalue(rb) == nvalue(rc);
    else
      Protect(res = korV_equalobj_(L, rb, rc));
    docondjump(ci, res);
    VM_NEXT;
  }
  VM_CASE(LT) {
    docompare(<, korV_lessthan);
    VM_NEXT;
  }
  VM_CASE(LE) {
    docompare(<=, korV_lessequal);
    VM_NEXT;
  }
  VM_CASE(TEST) {
    if (GETARG_C(i) ? l_isfalse(ra) : !l_isfalse(ra))
      pc++;
    else
      donextjump(ci);
    VM_NEXT;
  }
  VM_CASE(TESTSET) {
    StkId rb = RB(i);
    if (GETARG_C(i) ? l_isfalse(rb) : !l_isfalse(rb)) {
      pc++;
    } else {
      setobj(L, ra, rb);
      donextjump(ci);
    }
    VM_NEXT;
  }
  VM_CASE(CALL) {
    int b = GETARG_B(i);
    int nresults = GETARG_C(i) - 1;
    // B = 0: the arguments run up to the top the previous instruction set
    // (verify.h, rule 6).
    StkId top = (b != 0) ? ra + b : L->top;
    savepc();
    if (ttisLclosure(ra) && !(L->hook_mask & KOR_MASKCALL)) {
      // A Kor function with fixed parameters and room on the stack: the frame
      // is entered here as korD_precall would, without the general dispatch.
      KorClosure *ncl = clLvalue(ra);
      Prototype *p = ncl->proto;
      const int fsize = p->max_stack_size;
      if (!p->is_vararg && L->stack_last - top > fsize) {
        for (StkId lim = ra + 1 + p->num_params; top < lim; top++)
          setnilvalue(top);
        L->top = top; // the arguments are live if a frame allocation collects
        ci = korD_pushkorframe(L, ra, ra + 1, p, nresults, FRAME_REENTRY);
        base = ra + 1;
        pc = p->code;
        // A collector step may run finalizers, which can move the stack.
        korC_condGC(L, (void)0, goto newframe);
        cl = ncl;
        k = p->constants;
        goto enterframe;
      }
    }
    L->top = top;
    if ((ttislcf(ra) || ttisCclosure(ra)) && !(L->hook_mask & KOR_MASKCALL) &&
        L->stack_last - top > KOR_MINSTACK) {
      // A C function with room for its minimum stack: run to completion as
      // korD_precall and korD_poscall would, without their dispatch.
      const kor_CFunction f = ttislcf(ra) ? fvalue(ra) : clCvalue(ra)->function;
      CallFrame *nci = korD_pushcframe(L, ra, nresults);
      korC_checkGC(L); // may move the stack: ra is not used below
      GlobalState *g = G(L);
      if (f == g->coro_yield && resumed && L->nonyield_calls == 0 && L->allow_hook) {
        // Suspended as kor_yieldk suspends, with the arguments as the yielded
        // values, but by a return: only the resume logic lies below.
        L->status = KOR_YIELD;
        nci->func_offset = savestack(L, nci->func);
        nci->u.c.continuation = nullptr;
        return;
      }
      const int n = korD_runcfunction(L, f);
      StkId first = L->top - n;
      if (L->hook_mask & (KOR_MASKRET | KOR_MASKLINE)) {
        (void)korD_poscall(L, first); // the function set a hook
      } else {
        StkId res = L->frame->func;
        L->frame = ci;
        L->top = korD_moveresults(L, res, first, L->top, nresults);
      }
      if (nresults >= 0) L->top = ci->top;
      base = ci->u.l.base;
      VM_NEXT;
    }
    if (korD_precall(L, ra, nresults)) {
      // A C function, already finished.
      if (nresults >= 0) L->top = ci->top;
      base = ci->u.l.base;
      VM_NEXT;
    }
    ci = L->frame;
    ci->status_bits = static_cast<unsigned short>(ci->status_bits | FRAME_REENTRY);
    goto newframe;
  }
  VM_CASE(TAILCALL) {
    int b = GETARG_B(i);
    if (b != 0) L->top = ra + b;
    kor_assert(GETARG_C(i) - 1 == KOR_MULTRET);
    savepc();
    if (korD_precall(L, ra, KOR_MULTRET)) {
      // A C function: its results stay for the RETURN that follows.
      base = ci->u.l.base;
      VM_NEXT;
    }
    // Fold the callee's frame into the caller's, so the C stack and the frame
    // list stay flat however long the chain of tail calls.
    CallFrame *nci = L->frame;
    CallFrame *oci = nci->previous;
    StkId nfunc = nci->func;
    StkId ofunc = oci->func;
    StkId lim = nci->u.l.base + getproto(nfunc)->num_params;
    if (cl->proto->size_protos > 0) korF_close(L, oci->u.l.base);
    for (int aux = 0; nfunc + aux < lim; aux++)
      setobj(L, ofunc + aux, nfunc + aux);
    oci->u.l.base = ofunc + (nci->u.l.base - nfunc);
    oci->top = L->top = ofunc + (nci->top - nfunc);
    oci->u.l.saved_pc = nci->u.l.saved_pc;
    oci->status_bits = static_cast<unsigned short>(oci->status_bits | FRAME_TAIL);
    ci = L->frame = oci;
    goto newframe;
  }
  VM_CASE(RETURN) {
    int b = GETARG_B(i);
    StkId top = (b != 0) ? ra + b - 1 : L->top; // B = 0: the results run up to top
    if (cl->proto->size_protos > 0) korF_close(L, base);
    if ((ci->status_bits & FRAME_REENTRY) && !(L->hook_mask & (KOR_MASKRET | KOR_MASKLINE))) {
      // Back to a Kor caller of this loop with no hook to see the return:
      // the results move as korD_poscall would move them.
      StkId res = ci->func;
      const int wanted = ci->expected_results;
      ci = L->frame = ci->previous;
      res = korD_moveresults(L, res, ra, top, wanted);
      L->top = (wanted == KOR_MULTRET) ? res : ci->top;
      goto newframe;
    }
    L->top = top;
    savepc();
    b = korD_poscall(L, ra);
    if (!(ci->status_bits & FRAME_REENTRY)) return;
    // The caller is a Kor frame run by this same invocation.
    ci = L->frame;
    if (b) L->top = ci->top;
    goto newframe;
  }
  VM_CASE(FORLOOP) {
    // The three control registers hold numbers: only this loop's FORPREP and
    // this FORLOOP write them (verify.h, rule 9).
    kor_Number step = nvalue(ra + 2);
    kor_Number idx = nvalue(ra) + step;
    kor_Number limit = nvalue(ra + 1);
    // Ordered comparisons: a NaN anywhere ends the loop.
    if (0 < step ? idx <= limit : limit <= idx) {
      pc += GETARG_sBx(i);
      setnvalue(ra, idx);
      setnvalue(ra + 3, idx);
    }
    VM_NEXT;
  }
  VM_CASE(FORPREP) {
    // Each operand converts in place; a numeric string counts as its number.
    savepc();
    if (!tonumber(ra, ra)) korG_runerror(L, "'for' initial value must be a number");
    if (!tonumber(ra + 1, ra + 1)) korG_runerror(L, "'for' limit must be a number");
    if (!tonumber(ra + 2, ra + 2)) korG_runerror(L, "'for' step must be a number");
    setnvalue(ra, nvalue(ra) - nvalue(ra + 2));
    pc += GETARG_sBx(i);
    VM_NEXT;
  }
  VM_CASE(TFORCALL) {
    StkId cb = ra + 3; // call base
    setobj(L, cb + 2, ra + 2);
    setobj(L, cb + 1, ra + 1);
    setobj(L, cb, ra);
    L->top = cb + 3; // function and two arguments
    Protect(korD_call(L, cb, GETARG_C(i), 1));
    L->top = ci->top;
    // The TFORLOOP that always follows (verify.h, rule 5) runs at once,
    // without the hook step.
    i = *(pc++);
    ra = RA(i);
    kor_assert(GET_OPCODE(i) == OP_TFORLOOP);
    goto l_tforloop;
  }
  VM_CASE(TFORLOOP) {
  l_tforloop:
    if (!ttisnil(ra + 1)) {
      setobj(L, ra, ra + 1);
      pc += GETARG_sBx(i);
    }
    VM_NEXT;
  }
  VM_CASE(SETLIST) {
    int n = GETARG_B(i);
    int c = GETARG_C(i);
    if (n == 0) n = static_cast<int>(L->top - ra) - 1;
    if (c == 0) {
      kor_assert(GET_OPCODE(*pc) == OP_EXTRAARG);
      c = GETARG_Ax(*pc++);
    }
    // R(A) holds the table of a NEWTABLE (verify.h, rule 10); a C of 0 is
    // followed by its EXTRAARG (rule 5).
    kor_assert(ttistable(ra));
    savepc(); // storing may fail or collect
    Table *h = hvalue(ra);
    // A batch number from an EXTRAARG can be large; keep the index in range.
    long long wide = static_cast<long long>(c - 1) * LFIELDS_PER_FLUSH + n;
    if (wide > INT_MAX) korG_runerror(L, "table overflow");
    int last = static_cast<int>(wide);
    if (last > h->array_size) korH_resizearray(L, h, last);
    for (; n > 0; n--) {
      Value *val = ra + n;
      korH_setint(L, h, last--, val);
      korC_barrierback(L, h, val);
    }
    L->top = ci->top;
    VM_NEXT;
  }
  VM_CASE(CLOSURE) {
    // p's upvalue descriptions name registers of this frame and upvalues of
    // this closure (verify.h, rule 8).
    Prototype *p = cl->proto->protos[GETARG_Bx(i)];
    savepc(); // allocation may fail or collect
    Closure *ncl = getcached(p, cl->upvalues, base);
    if (ncl == nullptr)
      pushclosure(L, p, cl->upvalues, base, ra);
    else
      setclLvalue(L, ra, &ncl->l);
    checkGC(L, ra + 1);
    VM_NEXT;
  }
  VM_CASE(VARARG) {
    int b = GETARG_B(i) - 1;
    // The variable arguments lie just below base (korD_precall put them there).
    int n = static_cast<int>(base - ci->func) - cl->proto->num_params - 1;
    if (n < 0) n = 0;
    if (b < 0) {
      b = n;
      // Passing n values on is n units of work for the interrupt.
      Protect(korD_checkstack(L, n); korD_poll(L, n));
      ra = RA(i);
      L->top = ra + n;
    }
    for (int j = 0; j < b; j++) {
      if (j < n) {
        setobj(L, ra + j, base - n + j);
      } else {
        setnilvalue(ra + j);
      }
    }
    VM_NEXT;
  }
  VM_CASE(EXTRAARG) { VM_NEXT; }

  VM_END
}

// The loop's macros end with it.
#undef RA
#undef RB
#undef RC
#undef RKB
#undef RKC
#undef KBx
#undef savepc
#undef Protect
#undef checkGC
#undef dojump
#undef donextjump
#undef docondjump
#undef docompare
#undef VM_FETCH
#undef VM_CASE
#undef VM_NEXT
#undef VM_LOOP
#undef VM_END
#undef VM_COMPUTED_GOTO
