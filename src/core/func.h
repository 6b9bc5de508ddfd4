// func.h -- prototypes, Kor and C closures, upvalues.
//
// Owns:   creation and freeing of the four records; each thread's list of open
//         upvalues (highest slot first) and the universe's doubly linked list.
// Never:  frees the objects a prototype refers to (the collector does).
#pragma once

#include "core/object.h"

// All of these raise KOR_ERRMEM and may run the collector.
Prototype *korF_newproto(kor_State *L);
Closure *korF_newCclosure(kor_State *L, int nelems);
Closure *korF_newLclosure(kor_State *L, int nelems);
Upvalue *korF_newupval(kor_State *L);
Upvalue *korF_findupval(kor_State *L, StkId level);
// Closes every open upvalue of L at or above level.
void korF_close(kor_State *L, StkId level);
void korF_freeproto(kor_State *L, Prototype *f);
void korF_freeupval(kor_State *L, Upvalue *uv);
// Name of the n-th (from 1) local active at pc, or null.
const char *korF_getlocalname(const Prototype *func, int local_number, int pc);
