// vm.h -- VM operations on values and the instruction execution loop.
//
// Owns:   korV_execute and the slow paths it shares with the API: indexing
//         through __index/__newindex chains, equality, ordering,
//         concatenation, length, arithmetic with coercion.
#pragma once

#include "core/object.h"
#include "core/state.h"
#include "core/tm.h"

inline bool tostring(kor_State *L, StkId o);
inline const Value *tonumber(const Value *o, Value *n);

// Equality as used by callers: same full tag and korV_equalobj_.
int korV_equalobj_(kor_State *L, const Value *t1, const Value *t2);
inline bool equalobj(kor_State *L, const Value *o1, const Value *o2) {
  return rawtt(o1) == rawtt(o2) && korV_equalobj_(L, o1, o2);
}
inline bool korV_rawequalobj(const Value *o1, const Value *o2) {
  return rawtt(o1) == rawtt(o2) && korV_equalobj_(nullptr, o1, o2);
}

int korV_lessthan(kor_State *L, const Value *l, const Value *r);
int korV_lessequal(kor_State *L, const Value *l, const Value *r);
// The number the value converts to, or null.
const Value *korV_tonumber(const Value *obj, Value *n);
// Converts a number slot to its string form in place; 1 when converted.
int korV_tostring(kor_State *L, StkId obj);
void korV_gettable(kor_State *L, const Value *t, Value *key, StkId val);
void korV_settable(kor_State *L, const Value *t, Value *key, StkId val);
void korV_finishOp(kor_State *L);
void korV_execute(kor_State *L);
void korV_concat(kor_State *L, int total);
void korV_arith(kor_State *L, StkId ra, const Value *rb, const Value *rc, TMS op);
void korV_objlen(kor_State *L, StkId ra, const Value *rb);

inline bool tostring(kor_State *L, StkId o) { return ttisstring(o) || korV_tostring(L, o); }
inline const Value *tonumber(const Value *o, Value *n) {
  return ttisnumber(o) ? o : korV_tonumber(o, n);
}
