// api.cpp -- the kor_ interface: stack, values, conversions, tables, calls,
// loading and control.
//
// Indices are trusted: an index that denotes no value reads as the shared nil
// (&korO_nilobject_) and must never be written through.
#include "api/api.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "chunk/dump.h"
#include "chunk/load.h"
#include "compiler/zio.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/string.h"
#include "core/table.h"
#include "core/tm.h"
#include "exec/debug.h"
#include "exec/do.h"
#include "exec/vm.h"
#include "gc/gc.h"

// The address that stands for "no value at this index".
static Value *const nonvalid = const_cast<Value *>(&korO_nilobject_);

static inline bool isvalid(const Value *o) { return o != &korO_nilobject_; }

static inline bool ispseudo(int idx) { return idx <= KOR_REGISTRYINDEX; }

// Debt charged by one explicit collector step request before the step runs.
static constexpr ptrdiff_t GCSTEPSIZE = 2400;

// Turns an index into an address. Slot 0 of a frame is the running function, so with func at 10
// and top at 13, index 1 is slot 11, -1 is slot 12, and 3 gives the shared nil. The result is a
// raw pointer, so it has to be fetched again after a step that can move the stack.
static Value *index2addr(kor_State *L, int idx) {
  CallFrame *ci = L->frame;
  if (idx > 0) {
    Value *o = ci->func + idx;
    // The bound is the room reserved for the frame, not the present top. An index between the two
    // is acceptable and simply has no value.
    api_check(L, idx <= ci->top - (ci->func + 1), "unacceptable index");
    return (o >= L->top) ? nonvalid : o;
  }
  if (idx > KOR_REGISTRYINDEX) {
    api_check(L, idx != 0 && -idx <= L->top - (ci->func + 1), "invalid index");
    return L->top + idx;
  }
  if (idx == KOR_REGISTRYINDEX) return &G(L)->registry;
  // Upvalue pseudo-index: only a C closure has upvalues of its own. Any other
  // running function (a light C function, or a Kor function while a hook
  // runs) answers "no value" instead of reading a foreign record.
  idx = KOR_REGISTRYINDEX - idx;
  // At this point idx is the plain upvalue number: -1001001 has become 1. A number above the
  // closure's count gives the shared nil below.
  if (!ttisCclosure(ci->func)) return nonvalid;
  CClosure *func = clCvalue(ci->func);
  return (idx <= func->upvalue_count) ? &func->upvalues[idx - 1] : nonvalid;
}

// The globals table, fetched from the registry by a raw integer lookup.
static inline const Value *globalstable(kor_State *L) {
  // Looked up afresh on each call, so a table newly stored in that registry slot takes effect at
  // once.
  return korH_getint(registry_table(L), KOR_RIDX_GLOBALS);
}

// ---- stack manipulation -------------------------------------------------

// Grows the stack under protection so that a memory failure becomes a result.
static void growstack(kor_State *L, void *ud) {
  int size = *static_cast<int *>(ud);
  korD_growstack(L, size);
}

// Makes room for size more slots and raises the frame's limit to match. It answers 0, with the
// frame's limit unchanged, when the stack would pass KOR_MAXSTACK or the growth fails.
int kor_checkstack(kor_State *L, int size) {
  int res;
  CallFrame *ci = L->frame;
  if (L->stack_last - L->top > size) {
    res = 1;
  } else {
    // The limit is compared with KOR_MAXSTACK - size instead of adding size to inuse, because a
    // request near INT_MAX would overflow that sum.
    int inuse = static_cast<int>(L->top - L->stack) + KOR_EXTRASTACK;
    if (size < 0 || inuse > KOR_MAXSTACK - size)
      res = 0;
    else
      res = (korD_rawrunprotected(L, &growstack, &size) == KOR_OK);
  }
  // The frame limit is only raised here. Without this the index and push checks would still go by
  // the old, smaller room.
  if (res && ci->top < L->top + size) ci->top = L->top + size;
  return res;
}

void kor_xmove(kor_State *from, kor_State *to, int n) {
  if (from == to) return;
  api_checknelems(from, n);
  api_check(from, G(from) == G(to), "moving among independent states");
  from->top -= n;
  for (int i = 0; i < n; i++) {
    setobj(to, to->top, from->top + i);
    to->top++;
  }
}

// With three values in the frame, top - func is 4, so -1 becomes 3. Positive and pseudo-indices do
// not depend on the top and come back as they are.
int kor_absindex(kor_State *L, int idx) {
  return (idx > 0 || ispseudo(idx)) ? idx : static_cast<int>(L->top - L->frame->func) + idx;
}

int kor_gettop(kor_State *L) { return static_cast<int>(L->top - (L->frame->func + 1)); }

// A target of zero or more is the new number of values; a negative one is relative to the top,
// where -1 changes nothing and -2 drops one value.
void kor_settop(kor_State *L, int idx) {
  StkId func = L->frame->func;
  if (idx >= 0) {
    api_check(L, idx <= L->stack_last - (func + 1), "new top too large");
    // Slots gained by growing are set to nil, since they may still hold leftovers from earlier
    // use. When shrinking, the loop does not run and the next assignment lowers the top.
    while (L->top < func + 1 + idx)
      setnilvalue(L->top++);
    L->top = func + 1 + idx;
  } else {
    api_check(L, -(idx + 1) <= (L->top - (func + 1)), "invalid new top");
    L->top += idx + 1;
  }
}

void kor_remove(kor_State *L, int idx) {
  StkId p = index2addr(L, idx);
  api_check(L, !ispseudo(idx), "pseudo-index where a stack index is needed");
  api_check(L, isvalid(p), "invalid index");
  while (++p < L->top)
    setobj(L, p - 1, p);
  L->top--;
}

void kor_insert(kor_State *L, int idx) {
  StkId p = index2addr(L, idx);
  api_check(L, !ispseudo(idx), "pseudo-index where a stack index is needed");
  api_check(L, isvalid(p), "invalid index");
  // Usually a slot or two move: field copies, not a library move, and the
  // moved value is read before anything is stored over it.
  StkId q = L->top - 1;
  const Payload payload = q->payload;
  const int tag = q->tag;
  for (; q > p; q--) {
    q->payload = (q - 1)->payload;
    q->tag = (q - 1)->tag;
  }
  p->payload = payload;
  p->tag = tag;
}

// Shared store of kor_replace and kor_copy. An upvalue belongs to a heap object, so the barrier
// tells the collector of the new reference; otherwise a closure that is already marked could hide
// a fresh value from it.
static void moveto(kor_State *L, const Value *fr, int idx) {
  Value *to = index2addr(L, idx);
  api_check(L, isvalid(to), "invalid index");
  setobj(L, to, fr);
  if (idx < KOR_REGISTRYINDEX) // an upvalue of the running C closure
    korC_barrier(L, clCvalue(L->frame->func), fr);
}

// The index is resolved while the value is still on the stack, so -2 names the slot just below it.
// The pop must come after the copy.
void kor_replace(kor_State *L, int idx) {
  api_checknelems(L, 1);
  moveto(L, L->top - 1, idx);
  L->top--;
}

void kor_copy(kor_State *L, int fromidx, int toidx) {
  const Value *fr = index2addr(L, fromidx);
  moveto(L, fr, toidx);
}

void kor_pushvalue(kor_State *L, int idx) {
  setobj(L, L->top, index2addr(L, idx));
  api_incr_top(L);
}

// ---- type queries -----------------------------------------------------------

int kor_type(kor_State *L, int idx) {
  // The type is given without its variant, so the different kinds of function all answer
  // KOR_TFUNCTION. No value gives KOR_TNONE, which callers can tell from nil.
  const Value *o = index2addr(L, idx);
  return isvalid(o) ? ttypenv(o) : KOR_TNONE;
}

const char *kor_typename(kor_State *L, int t) {
  (void)L;
  return ttypename(t);
}

// C functions come in two forms, a bare pointer without upvalues and a closure with them, and both
// count. kor_tocfunction handles the same pair.
int kor_iscfunction(kor_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  return ttislcf(o) || ttisCclosure(o);
}

int kor_isnumber(kor_State *L, int idx) {
  // Room for a converted value, so the test does not have to write to the stack slot.
  Value n;
  return tonumber(index2addr(L, idx), &n) != nullptr;
}

int kor_isstring(kor_State *L, int idx) {
  int t = kor_type(L, idx);
  // Numbers count because kor_tolstring can convert them.
  return t == KOR_TSTRING || t == KOR_TNUMBER;
}

int kor_isuserdata(kor_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  return ttisuserdata(o) || ttislightuserdata(o);
}

int kor_rawequal(kor_State *L, int index1, int index2) {
  const Value *o1 = index2addr(L, index1);
  const Value *o2 = index2addr(L, index2);
  return isvalid(o1) && isvalid(o2) && korO_rawequalObj(o1, o2);
}

void kor_arith(kor_State *L, int op) {
  if (op != KOR_OPUNM) {
    api_checknelems(L, 2);
  } else { // the single operand doubles as the second one
    api_checknelems(L, 1);
    setobj(L, L->top, L->top - 1);
    L->top++;
  }
  StkId o1 = L->top - 2;
  StkId o2 = L->top - 1;
  if (ttisnumber(o1) && ttisnumber(o2))
    setnvalue(o1, korO_arith(op, nvalue(o1), nvalue(o2)));
  else
    korV_arith(L, o1, o1, o2, static_cast<TMS>(op - KOR_OPADD + TM_ADD));
  L->top--;
}

int kor_compare(kor_State *L, int index1, int index2, int op) {
  const Value *o1 = index2addr(L, index1);
  const Value *o2 = index2addr(L, index2);
  // A comparison with a missing value is 0 for every operation, KOR_OPEQ included.
  if (!isvalid(o1) || !isvalid(o2)) return 0;
  switch (op) {
  case KOR_OPEQ:
    return equalobj(L, o1, o2);
  case KOR_OPLT:
    return korV_lessthan(L, o1, o2);
  case KOR_OPLE:
    return korV_lessequal(L, o1, o2);
  default:
    return 0;
  }
}

// ---- conversions ---------------------------------------------------------------

// Truncation toward zero with a defined result for every double: NaN gives 0
// and values beyond the range saturate at its ends. The double is checked
// before any conversion, so no undefined conversion is ever made.
static kor_Integer num2integer(kor_Number n) {
  // 2^63 is exact as a double while INT64_MAX is not, so the upper test excludes the bound and the
  // lower one includes it. Thus -2.7 becomes -2, and 1e19 becomes INT64_MAX.
  constexpr kor_Number two63 = 9223372036854775808.0;
  if (n >= -two63 && n < two63) return static_cast<kor_Integer>(n);
  if (n >= two63) return INT64_MAX;
  if (n < -two63) return INT64_MIN;
  return 0; // NaN
}

// Rounding to the nearest integer (ties to even), reduced modulo 2^32. Below
// 2^51 in magnitude the addition of 2^52 + 2^51 rounds exactly and leaves the
// integer in the low bits. Larger finite values are reduced exactly with fmod;
// NaN and the infinities give 0.
static kor_Unsigned num2unsigned(kor_Number n) {
  constexpr kor_Number two51 = 2251799813685248.0;
  if (n > -two51 && n < two51) return kor_number2unsigned_rounded(n);
  if (!std::isfinite(n)) return 0;
  // Ties go to the even neighbour: 2^51 + 0.5 stays at 2^51, while 2^51 + 1.5 has the odd floor
  // 2^51 + 1 and moves up to 2^51 + 2.
  kor_Number f = std::floor(n);
  // From 2^51 up the only possible fraction is one half (exact subtraction).
  if (n - f == 0.5 && std::fmod(f, 2.0) != 0.0) f += 1.0;
  // fmod keeps the sign of its first operand. For -2^51 - 1 it gives -1, which the correction
  // below turns into 4294967295, so the value is in range before the cast.
  kor_Number m = std::fmod(f, 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return static_cast<kor_Unsigned>(m);
}

// Returns 0 when the value is not convertible, so a caller that must tell this from a real zero
// has to pass isnum. The integer and unsigned forms below follow the same rule.
kor_Number kor_tonumberx(kor_State *L, int idx, int *isnum) {
  Value n;
  const Value *o = tonumber(index2addr(L, idx), &n);
  if (o != nullptr) {
    if (isnum) *isnum = 1;
    return nvalue(o);
  }
  if (isnum) *isnum = 0;
  return 0;
}

kor_Integer kor_tointegerx(kor_State *L, int idx, int *isnum) {
  Value n;
  const Value *o = tonumber(index2addr(L, idx), &n);
  if (o != nullptr) {
    if (isnum) *isnum = 1;
    // Out-of-range values saturate here, whereas kor_tounsignedx wraps modulo 2^32: -1 stays -1 in
    // this function but reads as 4294967295 there.
    return num2integer(nvalue(o));
  }
  if (isnum) *isnum = 0;
  return 0;
}

kor_Unsigned kor_tounsignedx(kor_State *L, int idx, int *isnum) {
  Value n;
  const Value *o = tonumber(index2addr(L, idx), &n);
  if (o != nullptr) {
    if (isnum) *isnum = 1;
    return num2unsigned(nvalue(o));
  }
  if (isnum) *isnum = 0;
  return 0;
}

int kor_toboolean(kor_State *L, int idx) { return !l_isfalse(index2addr(L, idx)); }

static_assert(KOR_NUMBERTEXTSIZE == KOR_MAXNUMBER2STR, "the public buffer size is the core's");

size_t kor_numbertext(kor_Number n, char *buf) {
  return static_cast<size_t>(korO_number2text(buf, n));
}

// Returns the string at idx, converting a number in place first. The pointer refers to the string
// held by that slot, so the caller must keep the string reachable while using it.
const char *kor_tolstring(kor_State *L, int idx, size_t *len) {
  StkId o = index2addr(L, idx);
  if (!ttisstring(o)) {
    if (!korV_tostring(L, o)) { // not convertible (an invalid index is never written)
      if (len != nullptr) *len = 0;
      return nullptr;
    }
    // The collector runs only after the conversion has stored the new string in its slot, where it
    // is reachable.
    korC_checkGC(L);
    o = index2addr(L, idx); // the collector step may have moved the stack
  }
  if (len != nullptr) *len = tsvalue(o)->length;
  return svalue(o);
}

// Length without conversion: bytes for strings and userdata, the result of korH_getn for tables. A
// number gives 0 even though kor_tolstring could turn it into a string.
size_t kor_rawlen(kor_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  switch (ttypenv(o)) {
  case KOR_TSTRING:
    return tsvalue(o)->length;
  case KOR_TUSERDATA:
    return uvalue(o)->length;
  case KOR_TTABLE:
    return static_cast<size_t>(korH_getn(hvalue(o)));
  default:
    return 0;
  }
}

kor_CFunction kor_tocfunction(kor_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  if (ttislcf(o)) return fvalue(o);
  if (ttisCclosure(o)) return clCvalue(o)->function;
  return nullptr;
}

// Full userdata gives the address of its own memory block; light userdata gives the pointer that
// was pushed.
void *kor_touserdata(kor_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  switch (ttypenv(o)) {
  case KOR_TUSERDATA:
    return getudatamem(rawuvalue(o));
  case KOR_TLIGHTUSERDATA:
    return pvalue(o);
  default:
    return nullptr;
  }
}

kor_State *kor_tothread(kor_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  return ttisthread(o) ? thvalue(o) : nullptr;
}

// Switches on the full type with its variant, because the kinds of function keep their addresses
// in different fields. Nil, booleans, numbers and strings give a null pointer.
const void *kor_topointer(kor_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  switch (ttype(o)) {
  case KOR_TTABLE:
    return hvalue(o);
  case KOR_TKORCLOSURE:
    return clLvalue(o);
  case KOR_TCCLOSURE:
    return clCvalue(o);
  case KOR_TLIGHTCFUNC:
    return reinterpret_cast<const void *>(fvalue(o));
  case KOR_TTHREAD:
    return thvalue(o);
  case KOR_TUSERDATA:
  case KOR_TLIGHTUSERDATA:
    return kor_touserdata(L, idx);
  default:
    return nullptr;
  }
}

// ---- push functions ----------------------------------------------------------------

void kor_pushnil(kor_State *L) {
  // The push functions write at the top and then raise it. They do not grow the stack, so the room
  // must already be there.
  setnilvalue(L->top);
  api_incr_top(L);
}

void kor_pushnumber(kor_State *L, kor_Number n) {
  setnvalue(L->top, n);
  api_incr_top(L);
}

void kor_pushinteger(kor_State *L, kor_Integer n) {
  // A double holds integers exactly up to 2^53, so 9007199254740993 is stored as 9007199254740992.
  setnvalue(L->top, static_cast<kor_Number>(n));
  api_incr_top(L);
}

void kor_pushunsigned(kor_State *L, kor_Unsigned u) {
  setnvalue(L->top, static_cast<kor_Number>(u));
  api_incr_top(L);
}

const char *kor_pushlstring(kor_State *L, const char *s, size_t len) {
  korC_checkGC(L);
  StringObject *ts = korS_newlstr(L, s, len);
  setsvalue(L, L->top, ts);
  api_incr_top(L);
  return getstr(ts);
}

const char *kor_pushstring(kor_State *L, const char *s) {
  if (s == nullptr) {
    kor_pushnil(L);
    return nullptr;
  }
  korC_checkGC(L);
  StringObject *ts = korS_new(L, s);
  setsvalue(L, L->top, ts);
  api_incr_top(L);
  return getstr(ts);
}

char *kor_beginstring(kor_State *L, size_t len) {
  korC_checkGC(L);
  // Every length starts as a long string; kor_endstring interns the short ones.
  StringObject *ts = korS_newlngstrspace(L, len);
  setsvalue(L, L->top, ts);
  api_incr_top(L);
  return getstr(ts);
}

const char *kor_endstring(kor_State *L) {
  api_checknelems(L, 1);
  api_check(L, (L->top - 1)->tag == ctb(KOR_TLONGSTR), "string begun by kor_beginstring expected");
  StringObject *ts = rawtsvalue(L->top - 1);
  if (ts->length > KOR_MAXSHORTLEN) return getstr(ts);
  // The placeholder stays on the stack, so its bytes survive the collector
  // step the copy may run.
  korC_checkGC(L);
  StringObject *s = korS_newlstr(L, getstr(rawtsvalue(L->top - 1)), ts->length);
  setsvalue(L, L->top - 1, s);
  return getstr(s);
}

const char *kor_pushvfstring(kor_State *L, const char *fmt, va_list argp) {
  korC_checkGC(L);
  return korO_pushvfstring(L, fmt, argp);
}

const char *kor_pushfstring(kor_State *L, const char *fmt, ...) {
  korC_checkGC(L);
  va_list argp;
  va_start(argp, fmt);
  const char *ret = korO_pushvfstring(L, fmt, argp);
  va_end(argp);
  return ret;
}

void kor_pushcclosure(kor_State *L, kor_CFunction fn, int n) {
  if (n == 0) {
    setfvalue(L->top, fn);
  } else {
    api_checknelems(L, n);
    api_check(L, n <= 255, "upvalue index too large");
    korC_checkGC(L);
    Closure *cl = korF_newCclosure(L, n);
    cl->c.function = fn;
    L->top -= n;
    // The closure is new, hence white: storing into it needs no barrier.
    while (n--)
      setobj(L, &cl->c.upvalues[n], L->top + n);
    setclCvalue(L, L->top, &cl->c);
  }
  api_incr_top(L);
}

void kor_pushboolean(kor_State *L, int b) {
  // The whole payload in one store: a boolean is often moved right after it
  // is pushed (a result inserted below others), and that wide read is then
  // served from this store.
  Payload p{};
  p.b = (b != 0);
  L->top->payload = p;
  L->top->tag = KOR_TBOOLEAN;
  api_incr_top(L);
}

void kor_pushlightuserdata(kor_State *L, void *p) {
  setpvalue(L->top, p);
  api_incr_top(L);
}

// Pushes the running thread onto its own stack and returns 1 if it is the main thread, else 0.
int kor_pushthread(kor_State *L) {
  setthvalue(L, L->top, L);
  api_incr_top(L);
  return G(L)->main_thread == L;
}

// The returned block belongs to the userdata now on the stack, so it must not be used once that
// userdata is no longer reachable.
void *kor_newuserdata(kor_State *L, size_t size) {
  korC_checkGC(L);
  Userdata *u = korS_newudata(L, size, nullptr);
  setuvalue(L, L->top, u);
  api_incr_top(L);
  return getudatamem(u);
}

// ---- reading tables ------------------------------------------------------------

void kor_getglobal(kor_State *L, const char *var) {
  const Value *gt = globalstable(L);
  StringObject *key = korS_new(L, var);
  setsvalue(L, L->top, key);
  L->top++;
  korV_gettable(L, gt, L->top - 1, L->top - 1);
}

// Takes the key from the top and puts the result in the same slot, so the stack height does not
// change.
void kor_gettable(kor_State *L, int idx) {
  const Value *t = index2addr(L, idx);
  api_check(L, isvalid(t), "invalid index");
  korV_gettable(L, t, L->top - 1, L->top - 1);
}

void kor_getfield(kor_State *L, int idx, const char *k) {
  const Value *t = index2addr(L, idx);
  api_check(L, isvalid(t), "invalid index");
  StringObject *key = korS_new(L, k);
  setsvalue(L, L->top, key);
  api_incr_top(L);
  korV_gettable(L, t, L->top - 1, L->top - 1);
}

void kor_rawget(kor_State *L, int idx) {
  const Value *t = index2addr(L, idx);
  api_check(L, ttistable(t), "table expected");
  setobj(L, L->top - 1, korH_get(hvalue(t), L->top - 1));
}

void kor_rawgeti(kor_State *L, int idx, int n) {
  const Value *t = index2addr(L, idx);
  api_check(L, ttistable(t), "table expected");
  setobj(L, L->top, korH_getint(hvalue(t), n));
  api_incr_top(L);
}

// kor_rawgetitext past its common case: any index, any key, any value. Out of
// line, so that the common case saves no registers and sets up no frame.
[[gnu::noinline]] static const char *rawgetitext(kor_State *L, int idx, kor_Integer n, char *buf,
                                                 size_t *len) {
  const Value *t = index2addr(L, idx);
  api_check(L, ttistable(t), "table expected");
  const Value *o;
  if (INT_MIN <= n && n <= INT_MAX) {
    o = korH_getint(hvalue(t), static_cast<int>(n));
  } else {
    Value k;
    setnvalue(&k, static_cast<kor_Number>(n));
    o = korH_get(hvalue(t), &k);
  }
  if (ttisstring(o)) {
    *len = tsvalue(o)->length;
    return svalue(o);
  }
  if (ttisnumber(o)) {
    *len = kor_numbertext(nvalue(o), buf);
    return buf;
  }
  *len = 0;
  return nullptr;
}

// Runs once per element of a loop, so its common case, a string in the array
// part of a table in the window, is answered without a call: korH_getint's
// array case written out, as its hash case would be a call here.
const char *kor_rawgetitext(kor_State *L, int idx, kor_Integer n, char *buf, size_t *len) {
  const StkId func = L->frame->func;
  if (idx > 0 && func + idx < L->top && n >= 1 && n <= INT_MAX) {
    api_check(L, ttistable(func + idx), "table expected");
    Table *h = hvalue(func + idx);
    if (static_cast<unsigned int>(n) - 1u < static_cast<unsigned int>(h->array_size)) {
      const Value *o = &h->array[n - 1];
      if (ttisstring(o)) {
        *len = tsvalue(o)->length;
        return svalue(o);
      }
    }
  }
  return rawgetitext(L, idx, n, buf, len);
}

void kor_rawgetp(kor_State *L, int idx, const void *p) {
  const Value *t = index2addr(L, idx);
  api_check(L, ttistable(t), "table expected");
  Value k;
  setpvalue(&k, const_cast<void *>(p));
  setobj(L, L->top, korH_get(hvalue(t), &k));
  api_incr_top(L);
}

void kor_createtable(kor_State *L, int narray, int nrec) {
  korC_checkGC(L);
  Table *t = korH_new(L);
  // The table is on the stack before it is resized, because the resize allocates and the table
  // must be reachable by then. The two counts only reserve space; they add no elements.
  sethvalue(L, L->top, t);
  api_incr_top(L);
  if (narray > 0 || nrec > 0) korH_resize(L, t, narray, nrec);
}

// Returns 0 and pushes nothing when there is no metatable, so the caller must test the result
// before popping.
int kor_getmetatable(kor_State *L, int objindex) {
  const Value *obj = index2addr(L, objindex);
  Table *mt;
  switch (ttypenv(obj)) {
  case KOR_TTABLE:
    mt = hvalue(obj)->metatable;
    break;
  case KOR_TUSERDATA:
    mt = uvalue(obj)->metatable;
    break;
  default:
    // Other types have one metatable per basic type, shared by all values of that type.
    mt = G(L)->type_metatables[ttypenv(obj)];
    break;
  }
  if (mt == nullptr) return 0;
  sethvalue(L, L->top, mt);
  api_incr_top(L);
  return 1;
}

// Pushes exactly one value, nil if no table has been set, so the caller can pop without a test.
void kor_getuservalue(kor_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  api_check(L, ttisuserdata(o), "userdata expected");
  Table *uv = uvalue(o)->user_value;
  if (uv != nullptr)
    sethvalue(L, L->top, uv);
  else
    setnilvalue(L->top);
  api_incr_top(L);
}

// ---- writing tables ----------------------------------------------------------

void kor_setglobal(kor_State *L, const char *var) {
  api_checknelems(L, 1);
  const Value *gt = globalstable(L);
  StringObject *key = korS_new(L, var);
  setsvalue(L, L->top, key);
  L->top++;
  korV_settable(L, gt, L->top - 1, L->top - 2);
  L->top -= 2; // the key and the value
}

// Expects the value on top and the key just below it, and pops both after the store.
void kor_settable(kor_State *L, int idx) {
  api_checknelems(L, 2);
  const Value *t = index2addr(L, idx);
  api_check(L, isvalid(t), "invalid index");
  korV_settable(L, t, L->top - 2, L->top - 1);
  L->top -= 2;
}

void kor_setfield(kor_State *L, int idx, const char *k) {
  api_checknelems(L, 1);
  const Value *t = index2addr(L, idx);
  api_check(L, isvalid(t), "invalid index");
  StringObject *key = korS_new(L, k);
  setsvalue(L, L->top, key);
  L->top++;
  korV_settable(L, t, L->top - 1, L->top - 2);
  L->top -= 2;
}

void kor_rawset(kor_State *L, int idx) {
  api_checknelems(L, 2);
  const Value *t = index2addr(L, idx);
  api_check(L, ttistable(t), "table expected");
  Table *h = hvalue(t);
  setobj(L, korH_set(L, h, L->top - 2), L->top - 1);
  h->flags = 0; // the key may be an event name: forget cached absences
  korC_barrierback(L, h, L->top - 1);
  L->top -= 2;
}

void kor_rawseti(kor_State *L, int idx, int n) {
  api_checknelems(L, 1);
  const Value *t = index2addr(L, idx);
  api_check(L, ttistable(t), "table expected");
  // The cached absences that kor_rawset clears are left alone here: an integer key cannot be an
  // event name. The same goes for the light userdata key of kor_rawsetp.
  Table *h = hvalue(t);
  korH_setint(L, h, n, L->top - 1);
  korC_barrierback(L, h, L->top - 1);
  L->top--;
}

void kor_rawsetp(kor_State *L, int idx, const void *p) {
  api_checknelems(L, 1);
  const Value *t = index2addr(L, idx);
  api_check(L, ttistable(t), "table expected");
  Table *h = hvalue(t);
  Value k;
  setpvalue(&k, const_cast<void *>(p));
  setobj(L, korH_set(L, h, &k), L->top - 1);
  korC_barrierback(L, h, L->top - 1);
  L->top--;
}

int kor_setmetatable(kor_State *L, int objindex) {
  api_checknelems(L, 1);
  const Value *obj = index2addr(L, objindex);
  api_check(L, isvalid(obj), "invalid index");
  Table *mt;
  if (ttisnil(L->top - 1)) {
    mt = nullptr;
  } else {
    api_check(L, ttistable(L->top - 1), "table expected");
    mt = hvalue(L->top - 1);
  }
  switch (ttypenv(obj)) {
  case KOR_TTABLE:
    korE_chainchanged(G(L), hvalue(obj));
    hvalue(obj)->metatable = mt;
    if (mt != nullptr) {
      korC_objbarrierback(L, gcvalue(obj), mt);
      korC_checkfinalizer(L, gcvalue(obj), mt);
    }
    break;
  case KOR_TUSERDATA:
    uvalue(obj)->metatable = mt;
    if (mt != nullptr) {
      korC_objbarrier(L, rawuvalue(obj), mt);
      korC_checkfinalizer(L, gcvalue(obj), mt);
    }
    break;
  default:
    G(L)->type_metatables[ttypenv(obj)] = mt;
    break;
  }
  L->top--;
  return 1;
}

void kor_setuservalue(kor_State *L, int idx) {
  api_checknelems(L, 1);
  const Value *o = index2addr(L, idx);
  api_check(L, ttisuserdata(o), "userdata expected");
  if (ttisnil(L->top - 1)) {
    uvalue(o)->user_value = nullptr;
  } else {
    api_check(L, ttistable(L->top - 1), "table expected");
    uvalue(o)->user_value = hvalue(L->top - 1);
    korC_objbarrier(L, gcvalue(o), hvalue(L->top - 1));
  }
  L->top--;
}

// ---- calls -----------------------------------------------------------------

// A continuation can only be recorded in a C frame of a thread that may
// yield. A hook runs on behalf of a Kor frame, whose union holds the Kor
// fields: there the call is made without yields.
static inline bool canyield(kor_State *L, kor_CFunction k) {
  return k != nullptr && isyieldable(L) && !isKor(L->frame);
}

// Lets a continuation learn how it was reached. Unless the frame is marked as yielded, the answer
// is KOR_OK and *ctx is left untouched, so a caller should set it beforehand.
int kor_getctx(kor_State *L, int *ctx) {
  CallFrame *ci = L->frame;
  if (ci->status_bits & FRAME_YIELDED) {
    if (ctx != nullptr) *ctx = ci->u.c.cont_context;
    return ci->u.c.cont_status;
  }
  return KOR_OK;
}

void kor_callk(kor_State *L, int nargs, int nresults, int ctx, kor_CFunction k) {
  api_checknelems(L, nargs + 1);
  api_check(L, L->status == KOR_OK, "cannot do calls on non-normal thread");
  StkId func = L->top - (nargs + 1);
  korD_entertrap(L);
  if (canyield(L, k)) {
    L->frame->u.c.continuation = k;
    L->frame->u.c.cont_context = ctx;
    korD_call(L, func, nresults, 1);
  } else {
    korD_call(L, func, nresults, 0);
  }
  adjustresults(L, nresults);
}

// The protected body of kor_pcallk.
struct CallS {
  StkId func;
  int nresults;
};

// Adapts korD_call to the signature that korD_pcall expects; the arguments travel through the
// CallS record. The final 0 forbids yields, as in kor_callk.
static void f_call(kor_State *L, void *ud) {
  CallS *c = static_cast<CallS *>(ud);
  korD_call(L, c->func, c->nresults, 0);
}

int kor_pcallk(kor_State *L, int nargs, int nresults, int errfunc, int ctx, kor_CFunction k) {
  api_checknelems(L, nargs + 1);
  api_check(L, L->status == KOR_OK, "cannot do calls on non-normal thread");
  ptrdiff_t func = 0;
  if (errfunc != 0) {
    StkId o = index2addr(L, errfunc);
    api_check(L, isvalid(o), "invalid message handler index");
    func = savestack(L, o);
  }
  CallS c;
  c.func = L->top - (nargs + 1);
  int status;
  korD_entertrap(L);
  if (!canyield(L, k)) {
    c.nresults = nresults;
    status = korD_pcall(L, f_call, &c, savestack(L, c.func), func);
    if (status == KOR_ERRINTR) korD_endinterrupt(L, nullptr);
  } else {
    // Yieldable form: no recovery point here. An error is caught by the
    // resume machinery, which finds this frame by FRAME_YPCALL, restores the
    // state saved below and runs k with the error status.
    CallFrame *ci = L->frame;
    ci->u.c.continuation = k;
    ci->u.c.cont_context = ctx;
    ci->func_offset = savestack(L, c.func);
    ci->u.c.saved_allow_hook = L->allow_hook;
    ci->u.c.saved_handler = L->error_handler;
    L->error_handler = func;
    ci->status_bits |= FRAME_YPCALL;
    korD_call(L, c.func, nresults, 1);
    ci->status_bits &= static_cast<unsigned short>(~FRAME_YPCALL);
    L->error_handler = ci->u.c.saved_handler;
    status = KOR_OK;
  }
  adjustresults(L, nresults);
  return status;
}

// ---- the host's interrupt -------------------------------------------------------

void kor_setinterrupt(kor_State *L, kor_Interrupt f, void *ud, int period) {
  // Only atomic stores and read-modify-writes: this may run in a signal
  // handler or another thread while L's universe runs code.
  GlobalState *g = G(L);
  g->interrupt_period.store(period < 1 ? 1 : period);
  g->interrupt_ud.store(ud);
  g->interrupt.store(f);
  if (f == nullptr) {
    // Each thread's bit clears itself at its next check.
    if (!g->interrupted) g->trap_all.store(0);
    return;
  }
  g->trap_all.store(1);
  g->interrupt_due.store(1);
  korE_trapset(L, TRAP_INTERRUPT);
  korE_trapset(g->main_thread, TRAP_INTERRUPT);
  // Other idle threads get the bit when they are resumed or called. From
  // another OS thread, the running thread read here could stop running and
  // be freed before its bit is set: it is named in interrupt_marking first,
  // and read again, so that it is either still running (and then cannot be
  // freed until the name is cleared) or read anew. A signal handler, which
  // interrupts the running code itself, never waits here.
  kor_State *running = g->running.load();
  for (;;) {
    g->interrupt_marking.store(running);
    kor_State *again = g->running.load();
    if (again == running) break;
    running = again;
  }
  if (running != nullptr) korE_trapset(running, TRAP_INTERRUPT);
  g->interrupt_marking.store(nullptr);
}

void kor_checkinterrupt(kor_State *L, int work) { korD_poll(L, work < 0 ? 0 : work); }

int kor_error(kor_State *L) {
  // The value on top of the stack is the error value. Control does not come back from the call
  // below, so no return statement follows.
  api_checknelems(L, 1);
  korG_errormsg(L);
}

// ---- loading and dumping -----------------------------------------------------

int kor_load(kor_State *L, kor_Reader reader, void *data, const char *chunkname, const char *mode) {
  InputStream z;
  if (chunkname == nullptr) chunkname = "?";
  korZ_init(L, &z, reader, data);
  int status = korD_protectedparser(L, &z, chunkname, mode);
  if (status == KOR_ERRINTR) korD_endinterrupt(L, nullptr); // from the allocator or a reader
  if (status == KOR_OK) {
    KorClosure *f = clLvalue(L->top - 1);
    if (f->upvalue_count == 1) {
      // A main chunk's single upvalue is its environment: the globals.
      const Value *gt = globalstable(L);
      Upvalue *uv = f->upvalues[0];
      setobj(L, uv->slot, gt);
      korC_barrier(L, uv, gt);
    }
  }
  return status;
}

int kor_dump(kor_State *L, kor_Writer writer, void *data) {
  api_checknelems(L, 1);
  const Value *o = L->top - 1;
  // Only Kor functions have a prototype to write; anything else returns 1 without calling the
  // writer. The function stays on the stack.
  if (!isLfunction(o)) return 1;
  return korU_dump(L, getproto(o), writer, data, 0);
}

int kor_status(kor_State *L) { return L->status; }

void kor_setcoroutinefuncs(kor_State *L, kor_CFunction resume, kor_CFunction yield,
                           kor_CFunction wrapped) {
  GlobalState *g = G(L);
  g->coro_resume = resume;
  g->coro_yield = yield;
  g->coro_wrapped = wrapped;
}

// ---- collector control ---------------------------------------------------------

int kor_gc(kor_State *L, int what, int data) {
  int res = 0;
  GlobalState *g = G(L);
  switch (what) {
  case KOR_GCSTOP:
    g->gc_running = 0;
    break;
  case KOR_GCRESTART:
    // Starts again with no debt, so what was allocated while the collector was stopped is not
    // charged at once.
    korE_setdebt(g, 0);
    g->gc_running = 1;
    break;
  case KOR_GCCOLLECT:
    korC_fullgc(L, 0);
    break;
  case KOR_GCCOUNT:
    // Whole kilobytes here, the remaining bytes in KOR_GCCOUNTB: 5000 bytes are reported as 4 and
    // 904.
    res = static_cast<int>(gettotalbytes(g) >> 10);
    break;
  case KOR_GCCOUNTB:
    res = static_cast<int>(gettotalbytes(g) & 0x3ff);
    break;
  case KOR_GCSTEP:
    if (g->gc_kind == GC_GENERATIONAL) {
      // Read before the step, which may change the estimate.
      res = (g->gc_estimate == 0); // the step is a major collection
      korC_forcestep(L);
    } else {
      // data is in kilobytes: 10 gives 10240 - 2400 = 7840. The present debt is added only while
      // the collector is running.
      ptrdiff_t debt = static_cast<ptrdiff_t>(data) * 1024 - GCSTEPSIZE;
      if (g->gc_running) debt += g->gc_debt;
      korE_setdebt(g, debt);
      korC_forcestep(L);
      if (g->gc_state == GC_PAUSE) res = 1; // a cycle finished
    }
    break;
  case KOR_GCSETPAUSE:
    // The three settings return their old value and store the new one as given.
    res = g->gc_pause;
    g->gc_pause = data;
    break;
  case KOR_GCSETSTEPMUL:
    res = g->gc_stepmul;
    g->gc_stepmul = data;
    break;
  case KOR_GCSETMAJORINC:
    res = g->gc_major_inc;
    g->gc_major_inc = data;
    break;
  case KOR_GCISRUNNING:
    res = g->gc_running;
    break;
  case KOR_GCGEN:
    korC_changemode(L, GC_GENERATIONAL);
    break;
  case KOR_GCINC:
    korC_changemode(L, GC_NORMAL);
    break;
  default:
    res = -1;
    break;
  }
  return res;
}

// ---- traversal and others ---------------------------------------------------------

int kor_next(kor_State *L, int idx) {
  const Value *t = index2addr(L, idx);
  api_check(L, ttistable(t), "table expected");
  int more = korH_next(L, hvalue(t), L->top - 1);
  if (more)
    api_incr_top(L);
  else
    L->top -= 1; // the traversal is over: drop the key
  return more;
}

void kor_concat(kor_State *L, int n) {
  api_checknelems(L, n);
  if (n >= 2) {
    korC_checkGC(L);
    korV_concat(L, n);
  } else if (n == 0) {
    setsvalue(L, L->top, korS_newlstr(L, "", 0));
    api_incr_top(L);
  }
  // n == 1: the value stays as it is.
}

void kor_len(kor_State *L, int idx) {
  const Value *t = index2addr(L, idx);
  // The result is pushed as a Kor value, unlike kor_rawlen, which returns a size to C.
  korV_objlen(L, L->top, t);
  api_incr_top(L);
}

kor_Alloc kor_getallocf(kor_State *L, void **ud) {
  if (ud != nullptr) *ud = G(L)->alloc_ud;
  return G(L)->alloc;
}

// Blocks obtained earlier are not moved, so the new function must be able to resize and free what
// the old one handed out.
void kor_setallocf(kor_State *L, kor_Alloc f, void *ud) {
  G(L)->alloc_ud = ud;
  G(L)->alloc = f;
}

kor_CFunction kor_atpanic(kor_State *L, kor_CFunction panicf) {
  kor_CFunction old = G(L)->panic;
  G(L)->panic = panicf;
  return old;
}

const kor_Number *kor_version(kor_State *L) {
  static const kor_Number version = KOR_VERSION_NUM;
  // Without a state this gives the address of the constant in this copy of the core; with one, the
  // pointer recorded in its universe.
  if (L == nullptr) return &version;
  return G(L)->version;
}

// ---- upvalues ------------------------------------------------------------------

// Finds upvalue n of the function fi: its slot, and the object a store must
// be barriered against (the C closure, or the Upvalue of a Kor closure).
static const char *aux_upvalue(const Value *fi, int n, Value **val, GCObject **owner) {
  // Upvalues count from 1. A null result means there is no such upvalue, while the empty string
  // means that it exists without a name, as in C closures or where the prototype has none.
  switch (ttype(fi)) {
  case KOR_TCCLOSURE: {
    CClosure *f = clCvalue(fi);
    if (!(1 <= n && n <= f->upvalue_count)) return nullptr;
    *val = &f->upvalues[n - 1];
    if (owner != nullptr) *owner = obj2gco(f);
    return "";
  }
  case KOR_TKORCLOSURE: {
    KorClosure *f = clLvalue(fi);
    Prototype *p = f->proto;
    if (!(1 <= n && n <= p->size_upvalues)) return nullptr;
    *val = f->upvalues[n - 1]->slot;
    if (owner != nullptr) *owner = obj2gco(f->upvalues[n - 1]);
    StringObject *name = p->upvalue_descs[n - 1].name;
    return (name == nullptr) ? "" : getstr(name);
  }
  default:
    return nullptr; // not a closure
  }
}

const char *kor_getupvalue(kor_State *L, int funcindex, int n) {
  Value *val = nullptr;
  const char *name = aux_upvalue(index2addr(L, funcindex), n, &val, nullptr);
  if (name != nullptr) {
    setobj(L, L->top, val);
    api_incr_top(L);
  }
  return name;
}

const char *kor_setupvalue(kor_State *L, int funcindex, int n) {
  Value *val = nullptr;
  GCObject *owner = nullptr;
  const Value *fi = index2addr(L, funcindex);
  api_checknelems(L, 1);
  const char *name = aux_upvalue(fi, n, &val, &owner);
  if (name != nullptr) {
    // The value is popped only once the upvalue is found. It stays readable at the new top for the
    // store and the barrier.
    L->top--;
    setobj(L, val, L->top);
    korC_barrier(L, owner, L->top);
  }
  return name;
}

// Returns the address of the closure's reference, not the Upvalue itself, so that kor_upvaluejoin
// can make the closure point to another one.
static Upvalue **getupvalref(kor_State *L, int fidx, int n, KorClosure **pf) {
  const Value *fi = index2addr(L, fidx);
  api_check(L, ttisLclosure(fi), "Kor function expected");
  KorClosure *f = clLvalue(fi);
  api_check(L, 1 <= n && n <= f->proto->size_upvalues, "invalid upvalue index");
  if (pf != nullptr) *pf = f;
  return &f->upvalues[n - 1];
}

// For a Kor closure the identity is the Upvalue object, so two closures that share a variable give
// the same pointer. A C closure holds its values itself and gives the address of its own slot.
void *kor_upvalueid(kor_State *L, int fidx, int n) {
  const Value *fi = index2addr(L, fidx);
  switch (ttype(fi)) {
  case KOR_TKORCLOSURE:
    return *getupvalref(L, fidx, n, nullptr);
  case KOR_TCCLOSURE:
    return &clCvalue(fi)->upvalues[n - 1];
  default:
    return nullptr;
  }
}

// Makes the first closure share the second one's Upvalue, so later assignments through either are
// seen by both. Other closures that shared the old Upvalue keep it. Only the first closure gains a
// reference, so the barrier is for it alone.
void kor_upvaluejoin(kor_State *L, int fidx1, int n1, int fidx2, int n2) {
  KorClosure *f1;
  Upvalue **up1 = getupvalref(L, fidx1, n1, &f1);
  Upvalue **up2 = getupvalref(L, fidx2, n2, nullptr);
  *up1 = *up2;
  korC_objbarrier(L, f1, *up2);
}
