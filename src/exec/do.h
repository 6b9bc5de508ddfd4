// do.h -- calls, the value stack, errors, protected execution, coroutines.
//
// Owns:   stack growth and shrinking, the frame list in use, entering and
//         leaving Kor and C functions, call/return hooks, raising errors and
//         yields as non-local jumps and catching them at recovery points.
// Never:  executes instructions (exec/vm) or formats runtime messages
//         (exec/debug).
//
// Errors and yields leave through korD_throw only. No frame that such a jump
// can cross owns anything with a destructor.
#pragma once

#include "compiler/zio.h"
#include "core/object.h"
#include "core/state.h"

// Makes room for n more slots above L->top.
// Raises: "stack overflow" past the stack limit; KOR_ERRERR while an overflow
//         is already being handled; KOR_ERRMEM when the allocator fails.
// Moves the stack: every Value* into it is stale afterwards, the caller's cached
// base included. Keep positions that must survive as offsets.
inline void korD_checkstack(kor_State *L, int n);

#define incr_top(L)                                                                               \
  do {                                                                                             \
    L->top++;                                                                                      \
    korD_checkstack(L, 0);                                                                         \
  } while (0)

inline ptrdiff_t savestack(kor_State *L, const Value *p) {
  return reinterpret_cast<const char *>(p) - reinterpret_cast<const char *>(L->stack);
}
inline StkId restorestack(kor_State *L, ptrdiff_t n) {
  return reinterpret_cast<StkId>(reinterpret_cast<char *>(L->stack) + n);
}

typedef void (*Pfunc)(kor_State *L, void *ud);

void korD_hook(kor_State *L, int event, int line);
int korD_precall(kor_State *L, StkId func, int nresults);
// Raises whatever the callee raises; "C stack overflow" at 200 nested C calls.
void korD_call(kor_State *L, StkId func, int nresults, int allowyield);
int korD_pcall(kor_State *L, Pfunc func, void *u, ptrdiff_t oldtop, ptrdiff_t ef);
int korD_poscall(kor_State *L, StkId firstResult);
void korD_reallocstack(kor_State *L, int newsize);
void korD_growstack(kor_State *L, int n);
void korD_shrinkstack(kor_State *L);

[[noreturn]] void korD_throw(kor_State *L, int errcode);
int korD_rawrunprotected(kor_State *L, Pfunc f, void *ud);

inline void korD_checkstack(kor_State *L, int n) {
  if (L->stack_last - L->top <= n) korD_growstack(L, n);
}
