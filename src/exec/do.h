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

#define incr_top(L)                                                                                \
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

// Calls the hook for event on behalf of the current frame, unless no hook is
// set or a hook is already running. The hook sees at least KOR_MINSTACK free
// slots; top and the frame's top are restored afterwards.
// Raises: whatever the hook raises. Moves the stack.
void korD_hook(kor_State *L, int event, int line);
// Enters the function at func (arguments above it up to top); a value that is
// not a function is replaced by its __call metamethod. A C function runs to
// completion (returns 1); for a Kor function a frame is pushed and the caller
// must run the execution loop (returns 0).
// Raises: the "call" type error; stack errors. May run the collector.
// Moves the stack.
int korD_precall(kor_State *L, StkId func, int nresults);
// Calls the function at func with nresults wanted; yields cross it only when
// allowyield is set.
// Raises: whatever the callee raises; "C stack overflow" at 200 nested C
// calls, KOR_ERRERR at 225. May run the collector. Moves the stack.
void korD_call(kor_State *L, StkId func, int nresults, int allowyield);
// Runs func(L, u) protected with message handler ef (a stack offset, 0 for
// none). On an error the stack is cut back to oldtop (an offset), where the
// error object is put, and the frames, allow_hook and nonyield_calls are
// restored. Returns the status. Moves the stack.
int korD_pcall(kor_State *L, Pfunc func, void *u, ptrdiff_t oldtop, ptrdiff_t ef);
// Finishes the current call: return hook, results from firstResult to top
// moved to the function slot and adjusted to the wanted count. Returns 0 when
// the caller wanted all results, otherwise wanted + 1.
// Raises: whatever the return hook raises. Moves the stack.
int korD_poscall(kor_State *L, StkId firstResult);

// ---- frames and results, shared by korD_precall/korD_poscall and the loop ----

// Pushes and makes current the frame of a call of Kor function p at func,
// whose parameters start at base; L->top becomes the frame's top. The caller
// has made room for p's frame, and the arguments end at or below L->top.
// status_bits is FRAME_KOR plus whatever the caller adds.
// Raises: KOR_ERRMEM when a new frame record must be allocated.
inline CallFrame *korD_pushkorframe(kor_State *L, StkId func, StkId base, const Prototype *p,
                                    int nresults, unsigned short status_bits);
// Pushes and makes current the frame of a call of a C function at func, with
// KOR_MINSTACK slots above L->top, which the caller has made room for.
// Raises: KOR_ERRMEM when a new frame record must be allocated.
inline CallFrame *korD_pushcframe(kor_State *L, StkId func, int nresults);
// Runs C function f in the frame just pushed for it and returns the number of
// its results, which end at L->top; the coroutine library's resume and
// wrapped functions run as korD_coroutinecall when it takes the call.
// Raises: whatever f raises. May run the collector. Moves the stack.
inline int korD_runcfunction(kor_State *L, kor_CFunction f);
// Moves the results from first up to lim down to res, adjusted to wanted
// (KOR_MULTRET: all of them), and returns the slot past the last one written.
inline StkId korD_moveresults(kor_State *L, StkId res, StkId first, StkId lim, int wanted);

// Resizes the stack array to newsize slots, rebasing every pointer into it.
// Raises: "memory allocation error: block too big"; KOR_ERRMEM. Moves the stack.
void korD_reallocstack(kor_State *L, int newsize);
// Raises: "stack overflow" past KOR_MAXSTACK (the stack is then
// KOR_ERRORSTACKSIZE for the handler); KOR_ERRERR while an overflow is being
// handled; KOR_ERRMEM. Moves the stack.
void korD_growstack(kor_State *L, int n);
// Gives back what the stack does not use, keeping an eighth and 10 slots of
// room; leaves a stack that is handling an overflow alone. Moves the stack.
void korD_shrinkstack(kor_State *L);

// The body of the coroutine library's resume (wrapped false) or of a wrapped
// coroutine's function (wrapped true), run by the execution loop in the C frame
// it pushed for the call. Returns the number of results on the top, as the
// library's function would, or -1, having changed nothing, for a call the
// library's function answers before resuming (a wrong argument, a coroutine
// that is running, finished or short of stack): that function then runs.
// Raises: for a wrapped coroutine, its error, with the caller's position
// before a string or number. May run the collector. Moves the stack.
int korD_coroutinecall(kor_State *L, bool wrapped);

// Raises errcode with the error object on top: a jump to the innermost
// recovery point; without one the thread dies, the error goes on to the main
// thread when it runs protected, else the panic function runs and the
// process aborts.
[[noreturn]] void korD_throw(kor_State *L, int errcode);
// Runs f(L, ud) under a new recovery point and returns the status raised, or
// KOR_OK; c_calls is restored either way.
int korD_rawrunprotected(kor_State *L, Pfunc f, void *ud);

// ---- the host's interrupt -----------------------------------------------------
//
// Every check counts work units (an instruction is one) against the period of
// the interrupt, and calls it when the period has run out or a call is due
// (kor_setinterrupt was just called). Without an interrupt a check is one test
// of the thread's trap byte.

// Counts work units done by long work in C, and calls the interrupt when due.
// Raises: KOR_ERRINTR when the interrupt asks to stop, or it did before and
// the host's outermost protected call has not yet returned.
inline void korD_poll(kor_State *L, int work);
// The slow part of a check: calls the interrupt as many times as the count
// has run through periods. Raises: KOR_ERRINTR.
void korD_interruptstep(kor_State *L);
// Ends the running code: marks the universe interrupted and raises KOR_ERRINTR.
[[noreturn]] void korD_interrupted(kor_State *L);
// Sets L's interrupt bit when every thread should have it; called where a
// thread starts running code for the host or for a resume, since the bit of
// a thread that was idle may be missing.
inline void korD_entertrap(kor_State *L) {
  if (__builtin_expect(G(L)->trap_all.load(std::memory_order_relaxed) != 0, 0))
    korE_trapset(L, TRAP_INTERRUPT);
}
// Called when a protected call of kor_pcallk, kor_load or kor_resume (from
// thread from, or nullptr) has returned KOR_ERRINTR: when it was the
// outermost one, no recovery point is left in L, the main thread or from,
// and the universe is no longer interrupted.
void korD_endinterrupt(kor_State *L, kor_State *from);

inline void korD_poll(kor_State *L, int work) {
  if (__builtin_expect((L->trap & TRAP_INTERRUPT) != 0, 0)) {
    GlobalState *g = G(L);
    g->interrupt_count -= work;
    if (g->interrupt_count <= 0 || g->interrupt_due.load(std::memory_order_relaxed))
      korD_interruptstep(L);
  }
}

inline void korD_checkstack(kor_State *L, int n) {
  if (L->stack_last - L->top <= n) korD_growstack(L, n);
}

inline CallFrame *korD_pushkorframe(kor_State *L, StkId func, StkId base, const Prototype *p,
                                    int nresults, unsigned short status_bits) {
  CallFrame *ci = L->frame->next;
  if (ci == nullptr) ci = korE_extendCI(L);
  ci->expected_results = static_cast<short>(nresults);
  ci->func = func;
  ci->u.l.base = base;
  ci->top = L->top = base + p->max_stack_size;
  ci->u.l.saved_pc = p->code;
  ci->status_bits = static_cast<unsigned short>(FRAME_KOR | status_bits);
  L->frame = ci;
  return ci;
}

inline CallFrame *korD_pushcframe(kor_State *L, StkId func, int nresults) {
  CallFrame *ci = L->frame->next;
  if (ci == nullptr) ci = korE_extendCI(L);
  ci->expected_results = static_cast<short>(nresults);
  ci->func = func;
  ci->top = L->top + KOR_MINSTACK;
  ci->status_bits = 0;
  L->frame = ci;
  return ci;
}

inline int korD_runcfunction(kor_State *L, kor_CFunction f) {
  GlobalState *g = G(L);
  int n = -1;
  if (f == g->coro_resume || f == g->coro_wrapped) n = korD_coroutinecall(L, f != g->coro_resume);
  if (n < 0) n = f(L);
  api_check(L, n >= 0 && n <= L->top - (L->frame->func + 1),
            "C function returned more results than it pushed");
  return n;
}

inline StkId korD_moveresults(kor_State *L, StkId res, StkId first, StkId lim, int wanted) {
  if (wanted == 1 && first < lim) { // the usual call for one value
    setobj(L, res, first);
    return res + 1;
  }
  if (wanted == KOR_MULTRET) {
    while (first < lim)
      setobj(L, res++, first++);
    return res;
  }
  for (; wanted > 0 && first < lim; wanted--)
    setobj(L, res++, first++);
  for (; wanted > 0; wanted--)
    setnilvalue(res++);
  return res;
}
