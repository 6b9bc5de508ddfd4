// tm.h -- tag-method events, their interned names and the absence cache.
#pragma once

#include "core/object.h"
#include "core/state.h"
#include "core/table.h"

// Order matters: arithmetic events follow the KOR_OP codes (event = op + TM_ADD),
// and the first six (fast) events are cached in Table::flags.
enum TMS {
  TM_INDEX,
  TM_NEWINDEX,
  TM_GC,
  TM_MODE,
  TM_LEN,
  TM_EQ, // last fast event
  TM_ADD,
  TM_SUB,
  TM_MUL,
  TM_DIV,
  TM_MOD,
  TM_POW,
  TM_UNM,
  TM_LT,
  TM_LE,
  TM_CONCAT,
  TM_CALL,
  TM_N // number of events
};
static_assert(TM_N == 17, "17 tag-method events");

extern const char *const korT_typenames_[KOR_TOTALTAGS];
// Name of a type number (KOR_TNONE .. KOR_TUPVAL).
inline const char *ttypename(int x) { return korT_typenames_[x + 1]; }
inline const char *objtypename(const Value *o) { return ttypename(ttypenv(o)); }

// The handler named ename for event in metatable events, or null; an absence
// is remembered in the table's flags. Inline: a miss in a table with a
// metatable asks for __index or __newindex, which every method call through
// a class table does.
inline const Value *korT_gettm(Table *events, TMS event, StringObject *ename);
const Value *korT_gettmbyobj(kor_State *L, const Value *o, TMS event);
void korT_init(kor_State *L);

// Handler of a fast event in metatable et, or null. One bit test when absent.
inline const Value *gfasttm(GlobalState *g, Table *et, TMS e) {
  return (et == nullptr || (et->flags & (1u << e))) ? nullptr : korT_gettm(et, e, g->tm_names[e]);
}

inline const Value *korT_gettm(Table *events, TMS event, StringObject *ename) {
  const Value *tm = korH_getstr(events, ename);
  if (ttisnil(tm)) {
    events->flags = static_cast<kor_byte>(events->flags | (1u << event)); // remember the absence
    return nullptr;
  }
  return tm;
}
