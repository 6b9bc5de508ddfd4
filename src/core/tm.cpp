// tm.cpp -- tag-method event names and their lookup.

#include "core/tm.h"

#include "core/string.h"
#include "core/table.h"
#include "gc/gc.h"

// Interns the event names once, then uses them as keys to find handlers in metatables. korT_init
// must run before either lookup, since the name strings come from the tm_names it fills.
static const char udatatypename[] = "userdata";

// Light and full userdata share one name string.
const char *const korT_typenames_[KOR_TOTALTAGS] = {
    "no value", "nil",      "boolean",     udatatypename, "number", "string",
    "table",    "function", udatatypename, "thread",      "proto",  "upval"};

void korT_init(kor_State *L) {
  // Must keep the order of TMS, because the position here becomes the event number.
  static const char *const eventnames[TM_N] = {
      "__index", "__newindex", "__gc",  "__mode", "__len", "__eq", "__add",    "__sub", "__mul",
      "__div",   "__mod",      "__pow", "__unm",  "__lt",  "__le", "__concat", "__call"};
  for (int i = 0; i < TM_N; i++) {
    StringObject *s = korS_new(L, eventnames[i]);
    l_setbit(s->marks, FIXEDBIT); // never collected
    G(L)->tm_names[i] = s;
  }
}

const Value *korT_gettmbyobj(kor_State *L, const Value *o, TMS event) {
  Table *mt;
  switch (ttypenv(o)) {
  case KOR_TTABLE:
    mt = hvalue(o)->metatable;
    break;
  case KOR_TUSERDATA:
    mt = uvalue(o)->metatable;
    break;
  default:
    mt = G(L)->type_metatables[ttypenv(o)];
  }
  // Absence is a nil value here, not a null pointer, and flags is left alone.
  return mt ? korH_getstr(mt, G(L)->tm_names[event]) : &korO_nilobject_;
}
