// vm.h -- VM operations on values and the instruction execution loop.
//
// Owns:   korV_execute and the slow paths it shares with the API: indexing
//         through __index/__newindex chains, equality, ordering,
//         concatenation, length, arithmetic with coercion, and finishing an
//         instruction whose metamethod call was cut short by a yield.
// Never:  manages frames or the stack itself (exec/do does), formats runtime
//         messages (exec/debug does) or decides collector policy (gc/).
// Called: by korD_call and the coroutine resume logic (korV_execute,
//         korV_finishOp), and by the C API for kor_gettable, kor_settable,
//         kor_compare, kor_arith, kor_concat and kor_len.
//
// Every operation that can call a metamethod may run arbitrary code: it may
// raise, yield (when the current frame is a Kor frame), run the collector and
// move the stack. Callers keep stack positions as offsets across them.
#pragma once

#include "core/object.h"
#include "core/state.h"
#include "core/tm.h"

inline bool tostring(kor_State *L, StkId o);
inline const Value *tonumber(const Value *o, Value *n);

// Equality of two values of the same full tag: 1 or 0; tables and userdata
// that are not the same object ask their shared __eq, anything else is raw
// equality (korO_rawequalObj).
// Raises: whatever __eq raises. May run the collector. Moves the stack.
int korV_equalobj_(kor_State *L, const Value *t1, const Value *t2);
// Equality as used by callers: same full tag and korV_equalobj_.
inline bool equalobj(kor_State *L, const Value *o1, const Value *o2) {
  return rawtt(o1) == rawtt(o2) && korV_equalobj_(L, o1, o2);
}

// l < r and l <= r: numbers numerically, strings by collation, anything else
// through __lt / __le (no coercion). l <= r falls back to not (r < l).
// Raises: the order error when no metamethod applies; whatever it raises.
// May run the collector. Moves the stack.
int korV_lessthan(kor_State *L, const Value *l, const Value *r);
int korV_lessequal(kor_State *L, const Value *l, const Value *r);
// The number the value converts to (obj itself, or n holding the converted
// string), or null.
const Value *korV_tonumber(const Value *obj, Value *n);
// Converts a number slot to its string form in place; 1 when converted.
// Raises: KOR_ERRMEM.
int korV_tostring(kor_State *L, StkId obj);
// val := t[key], following __index.
// Raises: the type error "index"; "loop in gettable"; whatever a metamethod
// raises. May run the collector. Moves the stack.
void korV_gettable(kor_State *L, const Value *t, Value *key, StkId val);
// t[key] := val, following __newindex. A raw store clears t's absence cache.
// Raises: the type error "index"; "loop in settable"; "table index is nil";
// "table index is NaN"; whatever a metamethod raises. May run the collector.
// Moves the stack.
void korV_settable(kor_State *L, const Value *t, Value *key, StkId val);
// Completes the instruction before the current Kor frame's saved_pc after the
// metamethod it called has returned from a yield.
// Raises: whatever a resumed concatenation raises. Moves the stack.
void korV_finishOp(kor_State *L);
// Runs the current Kor frame (and every Kor function it calls) until a frame
// that was not entered by this invocation returns. resumed is true when the
// resume logic of the thread calls it directly, so nothing of the thread lies
// on the C stack in between: a Kor frame calling the coroutine library's yield
// then suspends the thread by returning.
// Raises: any runtime error; other yields leave the same way. Moves the stack.
void korV_execute(kor_State *L, bool resumed);
// Replaces the total (>= 2) values on the top of the stack by their
// concatenation.
// Raises: the concatenation error; "string length overflow"; KOR_ERRMEM;
// whatever __concat raises. May run the collector. Moves the stack.
void korV_concat(kor_State *L, int total);
// ra := rb op rc (op among TM_ADD .. TM_UNM), with string coercion.
// Raises: the arithmetic error; whatever a metamethod raises.
// May run the collector. Moves the stack.
void korV_arith(kor_State *L, StkId ra, const Value *rb, const Value *rc, TMS op);
// ra := #rb.
// Raises: the type error "get length of"; whatever __len raises.
// May run the collector. Moves the stack.
void korV_objlen(kor_State *L, StkId ra, const Value *rb);

inline bool tostring(kor_State *L, StkId o) { return ttisstring(o) || korV_tostring(L, o); }
inline const Value *tonumber(const Value *o, Value *n) {
  return ttisnumber(o) ? o : korV_tonumber(o, n);
}
