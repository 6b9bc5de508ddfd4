// debug.h -- the debug interface and every runtime error of the engine.
//
// Owns:   kor_getstack/kor_getinfo/kor_getlocal/kor_setlocal and hooks,
//         line and count tracing, naming the variable involved in an error,
//         the position prefix of runtime errors and the message handler call.
// Never:  unwinds by itself; raising goes through korD_throw (exec/do).
// Called: by the execution loop (tracing, operand errors), by exec/do (stack
//         and C-stack errors), by the API and the libraries through kor_.
#pragma once

#include "core/state.h"

inline int pcRel(const Instruction *pc, const Prototype *p) {
  return static_cast<int>(pc - p->code) - 1;
}
inline int getfuncline(const Prototype *f, int pc) { return (f->line_info) ? f->line_info[pc] : 0; }
inline void resethookcount(kor_State *L) { L->hook_count = L->base_hook_count; }
inline KorClosure *ci_func(CallFrame *ci) { return clLvalue(ci->func); }

// All of these raise; none returns. Each message gets the position prefix
// "chunk:line: " when the current function is a Kor function, and the message
// handler runs before the stack unwinds.
// Raises: KOR_ERRRUN (KOR_ERRERR when the handler is not a function).
[[noreturn]] void korG_typeerror(kor_State *L, const Value *o, const char *opname);
[[noreturn]] void korG_concaterror(kor_State *L, StkId p1, StkId p2);
[[noreturn]] void korG_aritherror(kor_State *L, const Value *p1, const Value *p2);
[[noreturn]] void korG_ordererror(kor_State *L, const Value *p1, const Value *p2);
[[noreturn]] void korG_runerror(kor_State *L, const char *fmt, ...);
[[noreturn]] void korG_errormsg(kor_State *L);
// Line and count tracing for the execution loop, run before an instruction
// of the current Kor frame. A hook that yielded suspends the thread here,
// before the instruction.
// Raises: whatever the hooks raise; KOR_YIELD. Moves the stack.
void korG_traceexec(kor_State *L);
