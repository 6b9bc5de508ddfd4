// do.cpp -- calls, the value stack, errors, protected execution, coroutines.
//
// An error or a yield is one _longjmp to the innermost RecoveryPoint of the
// running thread; the status travels in the recovery point, the error object
// on the stack. Nothing on the C stack between a raise and its recovery point
// owns a resource, so abandoning those frames leaks nothing.
#include "exec/do.h"

#include <cstdlib>

#include "compiler/opcodes.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/string.h"
#include "core/tm.h"
#include "exec/debug.h"
#include "exec/vm.h"
#include "gc/gc.h"

// ---- errors ------------------------------------------------------------------

// The error object for a status, stored at oldtop; top becomes oldtop + 1.
// Raises: KOR_ERRMEM (only for KOR_ERRERR, whose message is a new string).
static void seterrorobj(kor_State *L, int errcode, StkId oldtop) {
  switch (errcode) {
  case KOR_ERRMEM:
    setsvalue(L, oldtop, G(L)->memory_error_message);
    break;
  case KOR_ERRERR:
    setsvalue(L, oldtop, korS_newliteral(L, "error in error handling"));
    break;
  case KOR_ERRINTR:
    setsvalue(L, oldtop, G(L)->interrupt_message);
    break;
  default:
    setobj(L, oldtop, L->top - 1);
    break;
  }
  L->top = oldtop + 1;
}

void korD_throw(kor_State *L, int errcode) {
  // Once interrupted, whatever else goes wrong on the way out is the interrupt.
  if (errcode > KOR_YIELD && G(L)->interrupted) errcode = KOR_ERRINTR;
  if (L->recovery != nullptr) {
    L->recovery->status = errcode;
    _longjmp(L->recovery->context, 1);
  }
  GlobalState *g = G(L);
  // No recovery point in this thread: it dies, and the error moves on to the
  // main thread when that one is running protected.
  L->status = static_cast<kor_byte>(errcode);
  kor_State *main = g->main_thread;
  if (main->recovery != nullptr) {
    setobj(L, main->top, L->top - 1);
    main->top++;
    korD_throw(main, errcode);
  }
  if (g->panic != nullptr) g->panic(L);
  std::abort();
}

int korD_rawrunprotected(kor_State *L, Pfunc f, void *ud) {
  const unsigned short old_c_calls = L->c_calls;
  RecoveryPoint rp;
  rp.status = KOR_OK;
  rp.previous = L->recovery;
  L->recovery = &rp;
  if (_setjmp(rp.context) == 0) f(L, ud);
  L->recovery = rp.previous;
  L->c_calls = old_c_calls;
  return rp.status;
}

int korD_pcall(kor_State *L, Pfunc func, void *u, ptrdiff_t old_top, ptrdiff_t ef) {
  CallFrame *old_frame = L->frame;
  const kor_byte old_allow_hook = L->allow_hook;
  const unsigned short old_nonyield = L->nonyield_calls;
  const ptrdiff_t old_handler = L->error_handler;
  L->error_handler = ef;
  int status = korD_rawrunprotected(L, func, u);
  if (status != KOR_OK) {
    StkId oldtop = restorestack(L, old_top);
    korF_close(L, oldtop);
    seterrorobj(L, status, oldtop);
    L->frame = old_frame;
    L->allow_hook = old_allow_hook;
    L->nonyield_calls = old_nonyield;
    korD_shrinkstack(L);
  }
  L->error_handler = old_handler;
  return status;
}

// ---- the host's interrupt -----------------------------------------------------

void korD_endinterrupt(kor_State *L, kor_State *from) {
  GlobalState *g = G(L);
  if (L->recovery == nullptr && g->main_thread->recovery == nullptr &&
      (from == nullptr || from->recovery == nullptr))
    g->interrupted = 0;
}

void korD_interrupted(kor_State *L) {
  GlobalState *g = G(L);
  g->interrupted = 1;
  g->trap_all.store(1);
  // Every later check, in any thread, takes the slow path and raises again.
  g->interrupt_due.store(1);
  korE_trapset(L, TRAP_INTERRUPT);
  // The object is for a thread without a recovery point, whose error goes on
  // to the main thread; catchers put the message in place themselves. The
  // extra slots above stack_last leave room, except in a stack being grown.
  if (L->top < L->stack + L->stack_size) {
    setsvalue(L, L->top, g->interrupt_message);
    L->top++;
  }
  korD_throw(L, KOR_ERRINTR);
}

void korD_interruptstep(kor_State *L) {
  GlobalState *g = G(L);
  if (g->interrupted) korD_interrupted(L);
  kor_Interrupt f = g->interrupt.load();
  if (f == nullptr) {
    // Removed: this thread's bit goes, unless a signal handler or another
    // thread has installed one again meanwhile.
    g->interrupt_count = INT64_MAX;
    korE_trapclear(L, TRAP_INTERRUPT);
    if (g->interrupt.load() != nullptr) korE_trapset(L, TRAP_INTERRUPT);
    return;
  }
  if (g->interrupt_due.load() && g->interrupt_due.exchange(0)) g->interrupt_count = 0;
  int64_t period = g->interrupt_period.load();
  if (period < 1) period = 1;
  void *ud = g->interrupt_ud.load();
  // Work that ran through several periods calls the interrupt once for each,
  // so a host that counts calls counts the work.
  while (g->interrupt_count <= 0) {
    g->interrupt_count += period;
    if (f(L, ud) != 0) korD_interrupted(L);
  }
}

// ---- the stack ---------------------------------------------------------------

// Rebases every pointer into the stack after the array moved from oldstack.
// Frames past the current one are dead and rebuilt by their next use.
static void correctstack(kor_State *L, Value *oldstack) {
  L->top = (L->top - oldstack) + L->stack;
  for (GCObject *up = L->open_upvalues; up != nullptr; up = up->next)
    gco2uv(up)->slot = (gco2uv(up)->slot - oldstack) + L->stack;
  for (CallFrame *ci = L->frame; ci != nullptr; ci = ci->previous) {
    ci->top = (ci->top - oldstack) + L->stack;
    ci->func = (ci->func - oldstack) + L->stack;
    if (isKor(ci)) ci->u.l.base = (ci->u.l.base - oldstack) + L->stack;
  }
}

void korD_reallocstack(kor_State *L, int newsize) {
  Value *oldstack = L->stack;
  int lim = L->stack_size;
  L->stack = korM_reallocvector<Value>(L, L->stack, static_cast<size_t>(lim),
                                       static_cast<size_t>(newsize));
  for (; lim < newsize; lim++)
    setnilvalue(L->stack + lim);
  L->stack_size = newsize;
  L->stack_last = L->stack + newsize - KOR_EXTRASTACK;
  correctstack(L, oldstack);
}

void korD_growstack(kor_State *L, int n) {
  const int size = L->stack_size;
  if (size > KOR_MAXSTACK) korD_throw(L, KOR_ERRERR); // overflow while handling overflow
  const ptrdiff_t needed = (L->top - L->stack) + static_cast<ptrdiff_t>(n) + KOR_EXTRASTACK;
  ptrdiff_t newsize = 2 * static_cast<ptrdiff_t>(size);
  if (newsize > KOR_MAXSTACK) newsize = KOR_MAXSTACK;
  if (newsize < needed) newsize = needed;
  if (newsize > KOR_MAXSTACK) {
    // The extra 200 slots leave room for the message handler.
    korD_reallocstack(L, KOR_ERRORSTACKSIZE);
    korG_runerror(L, "stack overflow");
  }
  korD_reallocstack(L, static_cast<int>(newsize));
}

static int stackinuse(kor_State *L) {
  StkId lim = L->top;
  for (CallFrame *ci = L->frame; ci != nullptr; ci = ci->previous)
    if (lim < ci->top) lim = ci->top;
  return static_cast<int>(lim - L->stack) + 1;
}

void korD_shrinkstack(kor_State *L) {
  const int inuse = stackinuse(L);
  int goodsize = inuse + (inuse / 8) + 10;
  if (goodsize > KOR_MAXSTACK) goodsize = KOR_MAXSTACK;
  // Over the limit an overflow is being handled: the error stack stays.
  if (inuse > KOR_MAXSTACK || goodsize >= L->stack_size) return;
  korD_reallocstack(L, goodsize);
}

// ---- hooks -------------------------------------------------------------------

void korD_hook(kor_State *L, int event, int line) {
  kor_Hook hook = L->hook;
  if (hook == nullptr || !L->allow_hook) return;
  CallFrame *ci = L->frame;
  const ptrdiff_t top = savestack(L, L->top);
  const ptrdiff_t ci_top = savestack(L, ci->top);
  kor_Debug ar;
  ar.event = event;
  ar.currentline = line;
  ar.frame_ref = ci;
  korD_checkstack(L, KOR_MINSTACK);
  ci->top = L->top + KOR_MINSTACK;
  L->allow_hook = 0;
  ci->status_bits |= FRAME_HOOKED;
  hook(L, &ar);
  L->allow_hook = 1;
  ci->top = restorestack(L, ci_top);
  L->top = restorestack(L, top);
  ci->status_bits &= ~FRAME_HOOKED;
}

// Call hook of a Kor frame that has just been entered.
static void callhook(kor_State *L, CallFrame *ci) {
  int event = KOR_HOOKCALL;
  ci->u.l.saved_pc++; // hooks see the pc already advanced past the instruction
  CallFrame *caller = ci->previous;
  if (isKor(caller) && GET_OPCODE(*(caller->u.l.saved_pc - 1)) == OP_TAILCALL) {
    ci->status_bits |= FRAME_TAIL;
    event = KOR_HOOKTAILCALL;
  }
  korD_hook(L, event, -1);
  ci->u.l.saved_pc--;
}

// ---- calls -------------------------------------------------------------------

// Moves the fixed parameters above the actual arguments, so the extra ones
// stay below the new base as the variable arguments. Returns the new base.
// Moves the stack.
static StkId adjust_varargs(kor_State *L, const Prototype *p, int actual) {
  const int nfixargs = p->num_params;
  korD_checkstack(L, p->max_stack_size);
  StkId fixed = L->top - actual; // first fixed parameter
  StkId base = L->top;
  for (int i = 0; i < nfixargs; i++) {
    setobj(L, L->top++, fixed + i);
    setnilvalue(fixed + i);
  }
  return base;
}

// Replaces a called non-function by its __call metamethod, the called value
// becoming the first argument. Raises: the "call" type error. Moves the stack.
static StkId tryfuncTM(kor_State *L, StkId func) {
  const Value *tm = korT_gettmbyobj(L, func, TM_CALL);
  const ptrdiff_t funcr = savestack(L, func);
  if (!ttisfunction(tm)) korG_typeerror(L, func, "call");
  for (StkId p = L->top; p > func; p--)
    setobj(L, p, p - 1);
  incr_top(L);
  func = restorestack(L, funcr);
  setobj(L, func, tm);
  return func;
}

// Runs C function f, whose slot is func, to completion.
static inline int precall_c(kor_State *L, StkId func, int nresults, kor_CFunction f) {
  const ptrdiff_t funcr = savestack(L, func);
  korD_checkstack(L, KOR_MINSTACK);
  korD_pushcframe(L, restorestack(L, funcr), nresults);
  korC_checkGC(L);
  if (L->hook_mask & KOR_MASKCALL) korD_hook(L, KOR_HOOKCALL, -1);
  // Calls from C, from a generic for and under a call hook come here.
  const int n = korD_runcfunction(L, f);
  korD_poscall(L, L->top - n);
  return 1;
}

int korD_precall(kor_State *L, StkId func, int nresults) {
  for (;;) {
    switch (ttype(func)) {
    case KOR_TLIGHTCFUNC:
      return precall_c(L, func, nresults, fvalue(func));
    case KOR_TCCLOSURE:
      return precall_c(L, func, nresults, clCvalue(func)->function);
    case KOR_TKORCLOSURE: {
      const ptrdiff_t funcr = savestack(L, func);
      const Prototype *p = clLvalue(func)->proto;
      korD_checkstack(L, p->max_stack_size);
      func = restorestack(L, funcr);
      int n = static_cast<int>(L->top - func) - 1; // actual arguments
      for (; n < p->num_params; n++)
        setnilvalue(L->top++);
      StkId base;
      if (!p->is_vararg) {
        base = func + 1;
      } else {
        base = adjust_varargs(L, p, n);
        func = restorestack(L, funcr); // adjust_varargs may have moved the stack
      }
      CallFrame *ci = korD_pushkorframe(L, func, base, p, nresults, 0);
      korC_checkGC(L);
      if (L->hook_mask & KOR_MASKCALL) callhook(L, ci);
      return 0;
    }
    default:
      func = tryfuncTM(L, func);
      break;
    }
  }
}

int korD_poscall(kor_State *L, StkId firstResult) {
  CallFrame *ci = L->frame;
  if (L->hook_mask & (KOR_MASKRET | KOR_MASKLINE)) {
    if (L->hook_mask & KOR_MASKRET) {
      const ptrdiff_t fr = savestack(L, firstResult);
      korD_hook(L, KOR_HOOKRET, -1);
      firstResult = restorestack(L, fr);
    }
    // Only a Kor caller has a pc; line tracing resumes there without seeing
    // a new line. A C caller leaves old_pc alone.
    if (isKor(ci->previous)) L->old_pc = ci->previous->u.l.saved_pc;
  }
  const int wanted = ci->expected_results;
  L->frame = ci->previous;
  L->top = korD_moveresults(L, ci->func, firstResult, L->top, wanted);
  return wanted - KOR_MULTRET;
}

void korD_call(kor_State *L, StkId func, int nresults, int allowyield) {
  if (++L->c_calls >= KOR_MAXCCALLS) {
    if (L->c_calls == KOR_MAXCCALLS) {
      korG_runerror(L, "C stack overflow");
    } else if (L->c_calls >= KOR_MAXCCALLS + (KOR_MAXCCALLS >> 3)) {
      korD_throw(L, KOR_ERRERR); // error while handling C stack overflow
    }
  }
  if (!allowyield) L->nonyield_calls++;
  if (!korD_precall(L, func, nresults)) korV_execute(L, false);
  if (!allowyield) L->nonyield_calls--;
  L->c_calls--;
}

// ---- coroutines --------------------------------------------------------------

static inline bool errorstatus(int s) { return s > KOR_YIELD; }

// Completes the C call of the current frame, interrupted by a yield or by an
// error caught through recover, by running its continuation.
static void finishCcall(kor_State *L) {
  CallFrame *ci = L->frame;
  if (ci->status_bits & FRAME_YPCALL) {
    // The yieldable protected call that was running is over.
    ci->status_bits &= ~FRAME_YPCALL;
    L->error_handler = ci->u.c.saved_handler;
  }
  // Results of the interrupted call may run past the frame's limit.
  if (ci->top < L->top) ci->top = L->top;
  if (!(ci->status_bits & FRAME_ERRSTATUS)) ci->u.c.cont_status = KOR_YIELD;
  ci->status_bits &= ~(FRAME_YPCALL | FRAME_ERRSTATUS);
  ci->status_bits |= FRAME_YIELDED;
  const int n = ci->u.c.continuation(L);
  api_check(L, n >= 0 && n <= L->top - (L->frame->func + 1),
            "C function returned more results than it pushed");
  korD_poscall(L, L->top - n);
}

// Finishes every call a yield or a recovered error interrupted, unless the
// thread is suspended again on the way by a yield made without a jump.
static void unroll(kor_State *L, void *) {
  while (L->frame != &L->base_frame && L->status != KOR_YIELD) {
    if (!isKor(L->frame)) {
      finishCcall(L);
    } else {
      korV_finishOp(L); // the instruction that called the metamethod
      korV_execute(L, true);
    }
  }
}

// The innermost frame with a yieldable protected call in progress, or null.
static CallFrame *findpcall(kor_State *L) {
  for (CallFrame *ci = L->frame; ci != nullptr; ci = ci->previous)
    if (ci->status_bits & FRAME_YPCALL) return ci;
  return nullptr;
}

// Lands an error on the innermost yieldable protected call; 0 when none.
static int recover(kor_State *L, int status) {
  CallFrame *ci = findpcall(L);
  if (ci == nullptr) return 0;
  StkId oldtop = restorestack(L, ci->func_offset);
  korF_close(L, oldtop);
  seterrorobj(L, status, oldtop);
  L->frame = ci;
  L->allow_hook = ci->u.c.saved_allow_hook;
  L->nonyield_calls = 0; // a coroutine runs yieldable
  korD_shrinkstack(L);
  L->error_handler = ci->u.c.saved_handler;
  ci->status_bits |= FRAME_ERRSTATUS;
  ci->u.c.cont_status = static_cast<kor_byte>(status);
  return 1;
}

// An error of the resume call itself: the arguments are dropped and the
// coroutine is left as it was.
[[noreturn]] static void resume_error(kor_State *L, const char *msg, StkId firstArg) {
  L->top = firstArg;
  setsvalue(L, L->top, korS_new(L, msg));
  incr_top(L);
  korD_throw(L, -1);
}

static void resume(kor_State *L, void *ud) {
  StkId firstArg = static_cast<StkId>(ud);
  CallFrame *ci = L->frame;
  if (L->c_calls >= KOR_MAXCCALLS) resume_error(L, "C stack overflow", firstArg);
  if (L->status == KOR_OK) {
    if (ci != &L->base_frame) resume_error(L, "cannot resume non-suspended coroutine", firstArg);
    if (!korD_precall(L, firstArg - 1, KOR_MULTRET)) korV_execute(L, true);
    return;
  }
  if (L->status != KOR_YIELD) resume_error(L, "cannot resume dead coroutine", firstArg);
  L->status = KOR_OK;
  ci->func = restorestack(L, ci->func_offset);
  if (isKor(ci)) {
    // Yielded from a line or count hook: the resume values have nowhere to
    // go, and the interrupted instruction may rely on the top it left.
    L->top = firstArg;
    // The mark tells the trace step of the resumed instruction not to call
    // the hook again. When the hooks changed meanwhile so that no trace step
    // runs before that instruction, a later hook must not be skipped.
    const bool traced =
        (L->hook_mask & KOR_MASKLINE) || ((L->hook_mask & KOR_MASKCOUNT) && L->hook_count == 1);
    if (!traced) ci->status_bits &= ~FRAME_HOOKYIELD;
    korV_execute(L, true);
  } else {
    if (ci->u.c.continuation != nullptr) {
      ci->u.c.cont_status = KOR_YIELD;
      ci->status_bits |= FRAME_YIELDED;
      const int n = ci->u.c.continuation(L);
      api_check(L, n >= 0 && n <= L->top - (L->frame->func + 1),
                "C function returned more results than it pushed");
      firstArg = L->top - n;
    }
    // Without a continuation the resume values are the yield's results.
    korD_poscall(L, firstArg);
  }
  unroll(L, nullptr);
}

int kor_resume(kor_State *L, kor_State *from, int narg) {
  // A coroutine not yet started takes its function below the arguments.
  api_check(L,
            narg >= 0 && narg + (L->status == KOR_OK && L->frame == &L->base_frame) <
                             L->top - L->frame->func,
            "not enough elements");
  GlobalState *g = G(L);
  // Relaxed: a signal handler runs on this same thread, and another thread
  // only needs to see the change eventually.
  kor_State *const old_running = g->running.load(std::memory_order_relaxed);
  g->running.store(L, std::memory_order_relaxed);
  korD_entertrap(L);
  const unsigned short old_nonyield = L->nonyield_calls;
  L->c_calls = (from != nullptr) ? static_cast<unsigned short>(from->c_calls + 1) : 1;
  L->nonyield_calls = 0;
  int status = korD_rawrunprotected(L, resume, L->top - narg);
  if (status == -1) {
    status = KOR_ERRRUN;
  } else {
    // Nothing in the coroutine may catch the interrupt.
    while (errorstatus(status) && status != KOR_ERRINTR && recover(L, status))
      status = korD_rawrunprotected(L, unroll, nullptr);
    // A yield the execution loop made by returning comes back as a normal end.
    if (status == KOR_OK && L->status == KOR_YIELD) status = KOR_YIELD;
    if (errorstatus(status)) {
      // The coroutine dies; its frames stay for inspection.
      L->status = static_cast<kor_byte>(status);
      seterrorobj(L, status, L->top);
      L->frame->top = L->top;
    }
  }
  L->nonyield_calls = old_nonyield;
  L->c_calls--;
  g->running.store(old_running, std::memory_order_relaxed);
  if (status == KOR_ERRINTR) korD_endinterrupt(L, from);
  return status;
}

int kor_yieldk(kor_State *L, int nresults, int ctx, kor_CFunction k) {
  CallFrame *ci = L->frame;
  api_check(L, nresults >= 0 && nresults < L->top - ci->func, "not enough elements");
  if (L->nonyield_calls > 0) {
    if (L != G(L)->main_thread)
      korG_runerror(L, "attempt to yield across a C-call boundary");
    else
      korG_runerror(L, "attempt to yield from outside a coroutine");
  }
  if (!L->allow_hook) {
    // Inside a hook. Only a line or count hook, which runs for a Kor frame
    // between two instructions, can be suspended: the trace step finishes
    // the yield once the hook returns. The hook's values are not yielded.
    if (!(ci->status_bits & FRAME_TRACEHOOK))
      korG_runerror(L, "attempt to yield from a call or return hook");
    L->status = KOR_YIELD;
    ci->func_offset = savestack(L, ci->func);
    return 0;
  }
  L->status = KOR_YIELD;
  ci->func_offset = savestack(L, ci->func);
  ci->u.c.continuation = k;
  if (k != nullptr) ci->u.c.cont_context = ctx;
  // While suspended, the visible stack is exactly the yielded values.
  ci->func = L->top - nresults - 1;
  korD_throw(L, KOR_YIELD);
}

// kor_checkstack's answer for room for n more slots on L: false when the
// stack would pass its limit or growing it fails.
static bool roomfor(kor_State *L, int n) {
  bool res = true;
  if (L->stack_last - L->top <= n) {
    const int inuse = static_cast<int>(L->top - L->stack) + KOR_EXTRASTACK;
    if (inuse > KOR_MAXSTACK - n) {
      res = false;
    } else {
      auto grow = [](kor_State *L1, void *ud) { korD_growstack(L1, *static_cast<int *>(ud)); };
      res = korD_rawrunprotected(L, grow, &n) == KOR_OK;
    }
  }
  if (res && L->frame->top < L->top + n) L->frame->top = L->top + n;
  return res;
}

int korD_coroutinecall(kor_State *L, bool wrapped) {
  CallFrame *ci = L->frame;
  StkId first; // first argument passed on to the coroutine
  const Value *cov;
  if (wrapped) {
    if (!ttisCclosure(ci->func)) return -1;
    CClosure *f = clCvalue(ci->func);
    if (f->upvalue_count < 1) return -1;
    cov = &f->upvalues[0];
    first = ci->func + 1;
  } else {
    cov = ci->func + 1;
    first = ci->func + 2;
    if (first > L->top) return -1; // no coroutine argument: an argument error
  }
  if (!ttisthread(cov)) return -1;
  kor_State *co = thvalue(cov);
  const int narg = static_cast<int>(L->top - first);
  // A coroutine short of stack for the arguments, one whose body has returned
  // and the running one are left to the library's function and its messages;
  // kor_resume refuses the others that cannot run as the library's call would.
  if (co == L || co->stack_last - co->top <= narg) return -1;
  if (co->status == KOR_OK && co->frame == &co->base_frame && co->top == co->frame->func + 1)
    return -1;
  if (co->frame->top < co->top + narg) co->frame->top = co->top + narg;
  for (StkId p = first; p < L->top; p++)
    setobj(co, co->top++, p);
  L->top = first;
  const int status = kor_resume(co, L, narg);
  if (status == KOR_OK || status == KOR_YIELD) {
    const int nres = static_cast<int>(co->top - (co->frame->func + 1));
    if (roomfor(L, nres + 1)) {
      if (!wrapped) setbvalue(L->top++, 1);
      co->top -= nres;
      for (int i = 0; i < nres; i++)
        setobj(L, L->top++, co->top + i);
      return wrapped ? nres : nres + 1;
    }
    co->top -= nres;
    setsvalue(L, L->top, korS_newliteral(L, "too many results to resume"));
    L->top++;
  } else {
    setobj(L, L->top, co->top - 1);
    co->top--;
    L->top++;
    if (status == KOR_ERRINTR) korD_throw(L, KOR_ERRINTR); // the host's interrupt passes on
  }
  if (!wrapped) {
    // false and the error value
    setobj(L, L->top, L->top - 1);
    setbvalue(L->top - 1, 0);
    L->top++;
    return 2;
  }
  // Text errors gain the caller's position; other values travel unchanged.
  if (ttisstring(L->top - 1) || ttisnumber(L->top - 1)) {
    kor_Debug ar;
    int line = -1;
    if (kor_getstack(L, 1, &ar)) {
      kor_getinfo(L, "Sl", &ar);
      line = ar.currentline;
    }
    korC_checkGC(L);
    if (line > 0) { // a Kor function with line information
      korO_pushfstring(L, "%s:%d: ", ar.short_src, line);
    } else {
      setsvalue(L, L->top, korS_newliteral(L, ""));
      L->top++;
    }
    Value where = *(L->top - 1);
    setobj(L, L->top - 1, L->top - 2);
    setobj(L, L->top - 2, &where);
    korC_checkGC(L);
    korV_concat(L, 2);
  }
  korG_errormsg(L);
}
