/* kor.h -- the C interface of the Kor core: types, constants and the kor_ API.
 *
 * Hosts and libraries include only this header (and korauxlib.h, korlib.h).
 * It compiles as C and as C++; nothing of the internal representation shows. */
#ifndef KOR_H
#define KOR_H

#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the functions of the public interface. The library is built with
 * every other symbol hidden, so the shared library exports these alone. */
#ifndef KOR_API
#  if defined(__GNUC__) || defined(__clang__)
#    define KOR_API extern __attribute__((visibility("default")))
#  else
#    define KOR_API extern
#  endif
#endif

/* Marks the opener of a native module (koropen_ and the module's name) at its
 * definition, so that require finds it in the shared object: C linkage and
 * default visibility, whatever the module's language and visibility preset.
 * The module's own view of KOR_API stays a plain import, bound when it is
 * loaded to the core of the program that loads it. */
#ifndef KORMOD_API
#  if defined(__GNUC__) || defined(__clang__)
#    define KOR_VISIBLE_ __attribute__((visibility("default")))
#  else
#    define KOR_VISIBLE_
#  endif
#  ifdef __cplusplus
#    define KORMOD_API extern "C" KOR_VISIBLE_
#  else
#    define KORMOD_API extern KOR_VISIBLE_
#  endif
#endif

/* Contracts. The comment above each function starts with its stack effect,
 * [-o, +p, x]: the function pops o values, pushes p values, and x tells
 * whether it may raise an error:
 *   -  never;
 *   m  only when memory runs out (KOR_ERRMEM), or from a finalizer (__gc)
 *      run by the collector step an allocation may start (KOR_ERRGCMM);
 *   e  also other errors: from the code it runs (metamethods, functions,
 *      callbacks) or for the reasons given;
 *   v  on purpose: always, or when the check it makes fails.
 * A count a|b is one or the other as described; ? depends on the arguments.
 * An error raised outside every protected call (kor_pcallk, kor_load,
 * kor_resume) calls the panic function, then the process aborts.
 *
 * Indices are trusted, not checked (a build with KOR_API_CHECK asserts on
 * them). A valid index names a value of the current window (1 .. top or
 * -1 .. -top), the registry (KOR_REGISTRYINDEX) or an upvalue of the
 * running C closure (kor_upvalueindex(n)); a real index is one of the
 * window's. Reads also accept a positive index above the top, within the
 * window's room, which holds no value (KOR_TNONE).
 *
 * A pointer into the universe (a string's bytes, a userdata block, a name)
 * stays valid while the value it belongs to is reachable: on the stack, in
 * the registry or in a reachable table. */

#define KOR_VERSION_MAJOR   "5"
#define KOR_VERSION_MINOR   "2"
#define KOR_VERSION_NUM     502
#define KOR_VERSION_RELEASE "3"
#define KOR_VERSION         "Kor " KOR_VERSION_MAJOR "." KOR_VERSION_MINOR
#define KOR_RELEASE         KOR_VERSION "." KOR_VERSION_RELEASE
#define KOR_COPYRIGHT       KOR_RELEASE "  Copyright (C) 2026 Kor developers"
#define KOR_AUTHORS         "Kor developers"

/* First bytes of a precompiled chunk: ESC followed by "Kor". */
#define KOR_SIGNATURE "\033Kor"

/* Wanted-results value meaning "all results". */
#define KOR_MULTRET (-1)

/* Limits shared with the core. */
#define KOR_MAXSTACK        1000000
#define KOR_REGISTRYINDEX   (-KOR_MAXSTACK - 1000)
#define kor_upvalueindex(i) (KOR_REGISTRYINDEX - (i))
#define KOR_IDSIZE          60
#define KOR_MINSTACK        20

/* Status codes. */
#define KOR_OK        0
#define KOR_YIELD     1
#define KOR_ERRRUN    2
#define KOR_ERRSYNTAX 3
#define KOR_ERRMEM    4
#define KOR_ERRGCMM   5
#define KOR_ERRERR    6
/* The host's interrupt asked to end the running code (see kor_setinterrupt);
   no protected call of a script catches it. */
#define KOR_ERRINTR 8

typedef struct kor_State kor_State;

typedef int (*kor_CFunction)(kor_State *L);
typedef const char *(*kor_Reader)(kor_State *L, void *ud, size_t *sz);
typedef int (*kor_Writer)(kor_State *L, const void *p, size_t sz, void *ud);
typedef void *(*kor_Alloc)(void *ud, void *ptr, size_t osize, size_t nsize);

/* Basic types. */
#define KOR_TNONE          (-1)
#define KOR_TNIL           0
#define KOR_TBOOLEAN       1
#define KOR_TLIGHTUSERDATA 2
#define KOR_TNUMBER        3
#define KOR_TSTRING        4
#define KOR_TTABLE         5
#define KOR_TFUNCTION      6
#define KOR_TUSERDATA      7
#define KOR_TTHREAD        8
#define KOR_NUMTAGS        9

/* Registry slots. */
#define KOR_RIDX_MAINTHREAD 1
#define KOR_RIDX_GLOBALS    2
#define KOR_RIDX_LAST       KOR_RIDX_GLOBALS

typedef double kor_Number;
/* Numbers are held as kor_Number. A kor_Integer beyond 2^53 in magnitude may be rounded when
   pushed, while a kor_Unsigned fits exactly. */
typedef int64_t kor_Integer;
typedef uint32_t kor_Unsigned;

/* Arithmetic and comparison operation codes. */
#define KOR_OPADD 0
/* The order of these codes must follow the arithmetic events that start at TM_ADD, because
   kor_arith gets the event by adding the code to TM_ADD. */
#define KOR_OPSUB 1
#define KOR_OPMUL 2
#define KOR_OPDIV 3
#define KOR_OPMOD 4
#define KOR_OPPOW 5
#define KOR_OPUNM 6

#define KOR_OPEQ 0
#define KOR_OPLT 1
#define KOR_OPLE 2

/* State manipulation. */
/* [-0, +0, -] Creates a universe whose memory all comes from f (called with
   ud) and returns its main thread; NULL when f fails. No library is open and
   no panic function is set (korL_newstate sets one). */
KOR_API kor_State *kor_newstate(kor_Alloc f, void *ud);
/* [-0, +0, -] Closes the universe of L (given any of its threads): runs the
   pending finalizers, ignoring their errors, and frees every object. Every
   thread and pointer of that universe is invalid afterwards. */
KOR_API void kor_close(kor_State *L);
/* [-0, +1, m] Pushes a new thread of L's universe (a coroutine: own stack,
   shared globals and registry, the creator's hook) and returns it. It is
   collected like any value: keep it referenced while it is used. */
KOR_API kor_State *kor_newthread(kor_State *L);
/* [-0, +0, -] Installs panicf, called with the error object on the top when an
   error has no protected call to land in; the process aborts when it returns.
   Returns the previous panic function. */
KOR_API kor_CFunction kor_atpanic(kor_State *L, kor_CFunction panicf);
/* [-0, +0, -] Address of the version number (502) of L's core; with L NULL,
   of the core the caller is linked with: two addresses differ when two copies
   of the core are in the process. Valid for the life of the process. */
KOR_API const kor_Number *kor_version(kor_State *L);

/* Basic stack manipulation. */
/* [-0, +0, -] The positive index that denotes the same slot as idx;
   pseudo-indices are returned as they are. */
KOR_API int kor_absindex(kor_State *L, int idx);
/* [-0, +0, -] Number of values in the current window, the index of the top. */
KOR_API int kor_gettop(kor_State *L);
/* [-?, +?, -] idx >= 0: makes the window exactly idx values, new ones nil;
   idx < 0: drops -idx-1 values from the top (kor_pop(L, n) drops n). */
KOR_API void kor_settop(kor_State *L, int idx);
/* [-0, +1, -] Pushes a copy of the value at idx. */
KOR_API void kor_pushvalue(kor_State *L, int idx);
/* [-1, +0, -] Removes the value at the real index idx, shifting the values
   above it down. */
KOR_API void kor_remove(kor_State *L, int idx);
/* [-1, +1, -] Moves the top value to the real index idx, shifting the values
   from idx upwards up by one. */
KOR_API void kor_insert(kor_State *L, int idx);
/* [-1, +0, -] Pops the top value into idx (an upvalue pseudo-index too). */
KOR_API void kor_replace(kor_State *L, int idx);
/* [-0, +0, -] Copies the value at fromidx into toidx. */
KOR_API void kor_copy(kor_State *L, int fromidx, int toidx);
/* [-0, +0, -] Makes room for sz more values; 0 when the stack cannot grow that
   far (KOR_MAXSTACK, or no memory). Pushes never check: a C function starts
   with KOR_MINSTACK free slots and must ask for more than that. */
KOR_API int kor_checkstack(kor_State *L, int sz);
/* [-n, +n, -] Pops n values from thread from and pushes them, in order, on
   thread to, of the same universe. */
KOR_API void kor_xmove(kor_State *from, kor_State *to, int n);

/* Access functions (stack -> C). */
/* [-0, +0, -] 1 for a number or a string convertible to one. */
KOR_API int kor_isnumber(kor_State *L, int idx);
/* [-0, +0, -] 1 for a string or a number (numbers convert to strings). */
KOR_API int kor_isstring(kor_State *L, int idx);
/* [-0, +0, -] 1 for a C function, light or closure. */
KOR_API int kor_iscfunction(kor_State *L, int idx);
/* [-0, +0, -] 1 for a full or light userdata. */
KOR_API int kor_isuserdata(kor_State *L, int idx);
/* [-0, +0, -] The type of the value at idx (KOR_TNIL .. KOR_TTHREAD), or
   KOR_TNONE for an acceptable index that holds no value. */
KOR_API int kor_type(kor_State *L, int idx);
/* [-0, +0, -] Name of type code tp ("no value" for KOR_TNONE); static text. */
KOR_API const char *kor_typename(kor_State *L, int tp);

/* [-0, +0, -] The number at idx, a numeric string converted (the slot keeps
   the string); 0 for other values. *isnum, when isnum is not NULL, gets 1 or 0. */
KOR_API kor_Number kor_tonumberx(kor_State *L, int idx, int *isnum);
/* [-0, +0, -] As kor_tonumberx, truncated toward zero; out-of-range values
   saturate at the ends of kor_Integer, NaN gives 0. */
KOR_API kor_Integer kor_tointegerx(kor_State *L, int idx, int *isnum);
/* [-0, +0, -] As kor_tonumberx, rounded to the nearest integer (ties to even)
   and reduced modulo 2^32, so -1 gives 4294967295; NaN and infinities give 0. */
KOR_API kor_Unsigned kor_tounsignedx(kor_State *L, int idx, int *isnum);
/* [-0, +0, -] 0 for nil, false and no value; 1 for anything else. */
KOR_API int kor_toboolean(kor_State *L, int idx);
/* [-0, +0, m] The bytes of a string, or of a number converted in place (the
   slot then holds a string: never use it on a key kor_next is traversing);
   NULL for other values. *len, when len is not NULL, gets the length. The text
   ends with a zero byte and may hold others. Valid while the string is
   reachable: while it stays on the stack, at least. */
KOR_API const char *kor_tolstring(kor_State *L, int idx, size_t *len);
/* Writes the text kor_tolstring would give number n into buf, which holds
   KOR_NUMBERTEXTSIZE bytes, with a terminating zero, and returns its length;
   no string is made. */
#define KOR_NUMBERTEXTSIZE 32
/* [-0, +0, -] Needs no state: the text is the one kor_tolstring makes. */
KOR_API size_t kor_numbertext(kor_Number n, char *buf);
/* [-0, +0, -] The raw length: bytes of a string, size of a full userdata's
   block, border of a table (no __len); 0 for anything else. */
KOR_API size_t kor_rawlen(kor_State *L, int idx);
/* [-0, +0, -] The C function of a C function value, else NULL. */
KOR_API kor_CFunction kor_tocfunction(kor_State *L, int idx);
/* [-0, +0, -] The block of a full userdata (it never moves and lives as long
   as the userdata), the pointer of a light userdata, else NULL. */
KOR_API void *kor_touserdata(kor_State *L, int idx);
/* [-0, +0, -] The thread at idx, else NULL; valid while it is reachable. */
KOR_API kor_State *kor_tothread(kor_State *L, int idx);
/* [-0, +0, -] An address identifying a table, function, thread or userdata,
   for hashing and debugging only; NULL for other values. */
KOR_API const void *kor_topointer(kor_State *L, int idx);

/* Comparison and arithmetic. */
/* [-2|1, +1, e] Pops two operands (one for KOR_OPUNM) and pushes the result
   of op, KOR_OPADD .. KOR_OPUNM, with string coercion and metamethods. */
KOR_API void kor_arith(kor_State *L, int op);
/* [-0, +0, -] 1 when both indices hold values that are primitively equal
   (no __eq); 0 otherwise, also when an index holds no value. */
KOR_API int kor_rawequal(kor_State *L, int idx1, int idx2);
/* [-0, +0, e] 1 when value idx1 op value idx2 holds, op KOR_OPEQ, KOR_OPLT or
   KOR_OPLE, with metamethods; 0 otherwise, for an index without value or an
   unknown op. */
KOR_API int kor_compare(kor_State *L, int idx1, int idx2, int op);

/* Push functions (C -> stack). */
/* [-0, +1, -] Pushes nil. */
KOR_API void kor_pushnil(kor_State *L);
/* [-0, +1, -] Pushes n. */
KOR_API void kor_pushnumber(kor_State *L, kor_Number n);
/* [-0, +1, -] Pushes n as a number (exact up to 2^53 in magnitude). */
KOR_API void kor_pushinteger(kor_State *L, kor_Integer n);
/* [-0, +1, -] Pushes n as a number (always exact). */
KOR_API void kor_pushunsigned(kor_State *L, kor_Unsigned n);
/* [-0, +1, m] Pushes a copy of s[0..l), zero bytes allowed, and returns the
   copy, zero-terminated; valid while the string is reachable. */
KOR_API const char *kor_pushlstring(kor_State *L, const char *s, size_t l);
/* [-0, +1, m] Pushes a copy of the zero-terminated s and returns the copy;
   a NULL s pushes nil and returns NULL. */
KOR_API const char *kor_pushstring(kor_State *L, const char *s);
/* [-0, +1, m] Starts a new string of len bytes on the top, written in place
   instead of copied: returns its len bytes (and a terminating zero) for the
   caller to fill. Until kor_endstring the top value is not yet a string:
   leave it on the top and make only calls that run no code (those marked -),
   or pop it unused. May run the collector, before the string exists. */
KOR_API char *kor_beginstring(kor_State *L, size_t len);
/* [-1, +1, m] Ends the string kor_beginstring left on the top and returns its
   bytes: a long one becomes a string as it is; a short one, whose text is
   shared by every string of equal bytes, is replaced by that string. */
KOR_API const char *kor_endstring(kor_State *L);
/* [-0, +1, e] Pushes a string formatted from fmt and returns it. fmt knows
   %% and %s (a zero-terminated string), %c (an int as a byte), %d (an int),
   %f (a kor_Number), %p (a pointer), no flags or widths; any other directive
   raises "invalid option". */
KOR_API const char *kor_pushvfstring(kor_State *L, const char *fmt, va_list argp);
/* [-0, +1, e] kor_pushvfstring with the arguments given here. */
KOR_API const char *kor_pushfstring(kor_State *L, const char *fmt, ...);
/* [-n, +1, m] Pushes the C function fn with the n top values, popped, as its
   upvalues (the deepest becomes upvalue 1, read through kor_upvalueindex);
   n = 0 pushes a light C function and cannot raise. n is at most 255. */
KOR_API void kor_pushcclosure(kor_State *L, kor_CFunction fn, int n);
/* [-0, +1, -] Pushes true when b is nonzero, else false. */
KOR_API void kor_pushboolean(kor_State *L, int b);
/* [-0, +1, -] Pushes the pointer p as a light userdata (no metatable of its
   own, never collected; equal to every light userdata with the same p). */
KOR_API void kor_pushlightuserdata(kor_State *L, void *p);
/* [-0, +1, -] Pushes the thread L; returns 1 when it is the main thread. */
KOR_API int kor_pushthread(kor_State *L);

/* Get functions (Kor -> stack). */
/* [-0, +1, e] Pushes the global var (metamethods of the globals apply). */
KOR_API void kor_getglobal(kor_State *L, const char *var);
/* [-1, +1, e] Replaces the key on the top with t[key], t the value at idx;
   metamethods apply. */
KOR_API void kor_gettable(kor_State *L, int idx);
/* [-0, +1, e] Pushes t[k], t the value at idx; metamethods apply. */
KOR_API void kor_getfield(kor_State *L, int idx, const char *k);
/* [-1, +1, -] As kor_gettable without metamethods; t must be a table. */
KOR_API void kor_rawget(kor_State *L, int idx);
/* [-0, +1, -] Pushes the raw t[n]; t must be a table. */
KOR_API void kor_rawgeti(kor_State *L, int idx, int n);
/* [-0, +0, -] The text of the raw t[n], t the table at idx, read without
   pushing it: the bytes of a string, or for a number the text kor_tolstring
   would give, written into buf (KOR_NUMBERTEXTSIZE bytes; the table keeps the
   number). *len gets the length. NULL, *len 0, for other values. A string's
   bytes stay valid until code runs that could change the table or collect. */
KOR_API const char *kor_rawgetitext(kor_State *L, int idx, kor_Integer n, char *buf, size_t *len);
/* [-0, +1, -] Pushes the raw t[p], the key being the light userdata p; t must
   be a table. */
KOR_API void kor_rawgetp(kor_State *L, int idx, const void *p);
/* [-0, +1, m] Pushes a new table with room for narr array elements and nrec
   other fields. */
KOR_API void kor_createtable(kor_State *L, int narr, int nrec);
/* [-0, +1, m] Pushes a new full userdata of sz bytes, without metatable or
   user value, and returns its block: aligned as malloc aligns, never moved,
   alive until the userdata is collected. */
KOR_API void *kor_newuserdata(kor_State *L, size_t sz);
/* [-0, +1|0, -] Pushes the metatable of the value at objindex and returns 1;
   0 with nothing pushed when it has none. */
KOR_API int kor_getmetatable(kor_State *L, int objindex);
/* [-0, +1, -] Pushes the user value (a table, or nil) of the full userdata
   at idx. */
KOR_API void kor_getuservalue(kor_State *L, int idx);

/* Set functions (stack -> Kor). */
/* [-1, +0, e] Pops a value into the global var (metamethods apply). */
KOR_API void kor_setglobal(kor_State *L, const char *var);
/* [-2, +0, e] t[key] = value, the value on the top and the key below it, t at
   idx; pops both. Metamethods apply; a nil or NaN key raises. */
KOR_API void kor_settable(kor_State *L, int idx);
/* [-1, +0, e] Pops a value into t[k], t at idx; metamethods apply. */
KOR_API void kor_setfield(kor_State *L, int idx, const char *k);
/* [-2, +0, e] As kor_settable without metamethods; t must be a table. Raises
   for a nil or NaN key ("table index is nil", "table index is NaN") and when
   out of memory. */
KOR_API void kor_rawset(kor_State *L, int idx);
/* [-1, +0, m] Pops a value into the raw t[n]; t must be a table. */
KOR_API void kor_rawseti(kor_State *L, int idx, int n);
/* [-1, +0, m] Pops a value into the raw t[p], the key being the light
   userdata p; t must be a table. */
KOR_API void kor_rawsetp(kor_State *L, int idx, const void *p);
/* [-1, +0, -] Pops a table (or nil, to remove it) and makes it the metatable
   of the value at objindex: its own for a table or full userdata, else the
   one shared by every value of that type. Set __gc in a metatable before
   setting it, or the object is not finalized. Returns 1. */
KOR_API int kor_setmetatable(kor_State *L, int objindex);
/* [-1, +0, -] Pops a table (or nil) into the user value of the full userdata
   at idx. */
KOR_API void kor_setuservalue(kor_State *L, int idx);

/* Load and call. */
/* [-0, +0, -] In a continuation: stores in *ctx (when ctx is not NULL) the ctx
   given with it and returns KOR_YIELD, or the error status of a failed
   yieldable kor_pcallk. On the function's first run it returns KOR_OK. */
KOR_API int kor_getctx(kor_State *L, int *ctx);
/* [-(nargs+1), +nresults, e] Calls the function pushed before its nargs
   arguments; the results, nresults of them or all for KOR_MULTRET, replace
   function and arguments. Errors propagate. With k, the callee may yield: the
   running C function is abandoned and, once the thread is resumed and the
   callee returns, k runs in its place (ctx through kor_getctx). On a thread
   that cannot yield (the main one, or below a call without k) k is ignored. */
KOR_API void kor_callk(kor_State *L, int nargs, int nresults, int ctx, kor_CFunction k);
/* kor_callk without a continuation: the callee cannot yield through it. */
#define kor_call(L, n, r) kor_callk(L, (n), (r), 0, NULL)
/* [-(nargs+1), +nresults|1, -] As kor_callk, catching errors: on error,
   function and arguments are replaced by one value, the error object as the
   message handler at index errfunc (0 for none) made it, and the status is
   returned: KOR_ERRRUN, KOR_ERRMEM (no handler run), KOR_ERRERR (the handler
   failed) or KOR_ERRGCMM. KOR_OK on success. With k, a yield abandons the
   caller as for kor_callk, and an error after the yield reaches k with its
   status (kor_getctx) and the error object on the top. */
KOR_API int kor_pcallk(kor_State *L, int nargs, int nresults, int errfunc, int ctx,
                       kor_CFunction k);
#define kor_pcall(L, n, r, f) kor_pcallk(L, (n), (r), (f), 0, NULL)
/* [-0, +1, -] Compiles or reads a chunk, given by reader (called with dt until
   it returns NULL or a size of 0), and pushes it as a function, or pushes the
   error message. chunkname names it in messages: "@name" a file, "=name" as
   written, anything else as [string "name"]; NULL gives "?". mode lists the
   kinds accepted: 't' text, 'b' precompiled ("bt" both, "" none); NULL
   accepts both; a refused kind fails with KOR_ERRSYNTAX. Returns KOR_OK,
   KOR_ERRSYNTAX, KOR_ERRMEM, KOR_ERRGCMM, or the status of an error the reader
   raised. A function with exactly one upvalue gets the globals in it. */
KOR_API int kor_load(kor_State *L, kor_Reader reader, void *dt, const char *chunkname,
                     const char *mode);
/* [-0, +0, e] Writes the Kor function on the top as a precompiled chunk, debug
   information kept, through writer (called with data per block; nonzero stops
   it); the function stays. Returns 0, the writer's first nonzero result, or 1
   when the top is no Kor function. Errors of the writer propagate. */
KOR_API int kor_dump(kor_State *L, kor_Writer writer, void *data);

/* Coroutines. */
/* [-?, +?, e] Yields the nresults top values to the resumer; use only as
   "return kor_yieldk(...)" in a C function. On resume, k (with ctx) runs in
   place of the function, the resume's values on the stack; without k those
   values are the function's results. Raises "attempt to yield from outside a
   coroutine" on the main thread, "attempt to yield across a C-call boundary"
   through a C call made without continuation, and from a call or return hook. */
KOR_API int kor_yieldk(kor_State *L, int nresults, int ctx, kor_CFunction k);
#define kor_yield(L, n) kor_yieldk(L, (n), 0, NULL)
/* [-?, +?, -] Starts thread L (its body function below the narg values on its
   top) or resumes it (narg values become the yield's results); from is the
   resuming thread or NULL. Returns KOR_YIELD with the yielded values on L,
   KOR_OK with the body's results, or an error status with the error object on
   the top: L is then dead, its stack left for korL_traceback. A thread that is
   not suspended gives KOR_ERRRUN and a message. */
KOR_API int kor_resume(kor_State *L, kor_State *from, int narg);
/* [-0, +0, -] KOR_YIELD for a suspended thread; an error status for one that
   died by an error; KOR_OK otherwise (running, normal, new or finished). */
KOR_API int kor_status(kor_State *L);
/* [-0, +0, -] Names the coroutine library's functions to the core: resume (a coroutine
   and its arguments), yield (yields all its arguments, no continuation) and
   wrapped (a C closure whose first upvalue is its coroutine, resumed with all
   the arguments). A call of one of them from a Kor function is then run by
   the execution loop itself, with the results and errors the library's
   function gives, without a trip through the API; a yield made that way
   returns to the resumer without a non-local jump. Any may be NULL. */
KOR_API void kor_setcoroutinefuncs(kor_State *L, kor_CFunction resume, kor_CFunction yield,
                                   kor_CFunction wrapped);

/* Collector control. */
#define KOR_GCSTOP        0
#define KOR_GCRESTART     1
#define KOR_GCCOLLECT     2
#define KOR_GCCOUNT       3
#define KOR_GCCOUNTB      4
#define KOR_GCSTEP        5
#define KOR_GCSETPAUSE    6
#define KOR_GCSETSTEPMUL  7
#define KOR_GCSETMAJORINC 8
#define KOR_GCISRUNNING   9
#define KOR_GCGEN         10
#define KOR_GCINC         11

/* [-0, +0, e] Controls the collector. KOR_GCSTOP, KOR_GCRESTART: stop, restart
   automatic collection. KOR_GCCOLLECT: a full cycle. KOR_GCCOUNT, KOR_GCCOUNTB:
   memory in use in KiB, and its remainder in bytes. KOR_GCSTEP: a step sized
   by data (KiB), 1 when it ended a cycle. KOR_GCSETPAUSE, KOR_GCSETSTEPMUL,
   KOR_GCSETMAJORINC: set that parameter to data, return the previous value.
   KOR_GCISRUNNING: 1 unless stopped. KOR_GCGEN, KOR_GCINC: generational or
   incremental mode. Other results 0; -1 for an unknown what. Collection runs
   finalizers, whose errors propagate. */
KOR_API int kor_gc(kor_State *L, int what, int data);

/* Miscellaneous. */
/* [-1, +0, v] Raises the value on the top as an error, as it is (the message
   handler sees it first). Never returns: write return kor_error(L). */
KOR_API int kor_error(kor_State *L);
/* [-1, +2|0, e] Pops a key and pushes the next key of the table at idx and
   its value, returning 1; at the end returns 0 and pushes nothing. nil starts.
   While traversing, assign only to existing fields and never convert a key in
   place (kor_tolstring); a key not in the table raises "invalid key to 'next'". */
KOR_API int kor_next(kor_State *L, int idx);
/* [-n, +1, e] Replaces the n top values with their concatenation (strings and
   numbers; others through __concat); n = 1 leaves the value, n = 0 pushes "". */
KOR_API void kor_concat(kor_State *L, int n);
/* [-0, +1, e] Pushes the length of the value at idx as # gives it (__len). */
KOR_API void kor_len(kor_State *L, int idx);
/* [-0, +0, -] The allocator of the universe; *ud, when ud is not NULL, gets
   its opaque pointer. */
KOR_API kor_Alloc kor_getallocf(kor_State *L, void **ud);
/* [-0, +0, -] Replaces the allocator and its opaque pointer. f must resize and
   free the blocks the old one gave. */
KOR_API void kor_setallocf(kor_State *L, kor_Alloc f, void *ud);

/* The universe's interrupt, set by kor_setinterrupt. See docs/untrusted.md. */
typedef int (*kor_Interrupt)(kor_State *L, void *ud);
/* [-0, +0, -] Sets the universe's interrupt: f is called about every period
   units of work (instructions, and steps of long work in C), in any thread;
   when it returns non-zero the running code ends with KOR_ERRINTR: no script
   catches it, and every protected call returns it until the host's outermost
   one has. f NULL removes it; f may call no Kor function but this one. Safe
   to call from a signal handler or another thread. */
KOR_API void kor_setinterrupt(kor_State *L, kor_Interrupt f, void *ud, int period);
/* [-0, +0, v] Counts work units of a host's C loop against the interrupt's
   period; raises KOR_ERRINTR when the interrupt asks to stop. */
KOR_API void kor_checkinterrupt(kor_State *L, int work);

/* Convenience macros. */
#define kor_tonumber(L, i)        kor_tonumberx(L, (i), NULL)
#define kor_tointeger(L, i)       kor_tointegerx(L, (i), NULL)
#define kor_tounsigned(L, i)      kor_tounsignedx(L, (i), NULL)
#define kor_pop(L, n)             kor_settop(L, -(n)-1)
#define kor_newtable(L)           kor_createtable(L, 0, 0)
#define kor_register(L, n, f)     (kor_pushcfunction(L, (f)), kor_setglobal(L, (n)))
#define kor_pushcfunction(L, f)   kor_pushcclosure(L, (f), 0)
#define kor_isfunction(L, n)      (kor_type(L, (n)) == KOR_TFUNCTION)
#define kor_istable(L, n)         (kor_type(L, (n)) == KOR_TTABLE)
#define kor_islightuserdata(L, n) (kor_type(L, (n)) == KOR_TLIGHTUSERDATA)
#define kor_isnil(L, n)           (kor_type(L, (n)) == KOR_TNIL)
#define kor_isboolean(L, n)       (kor_type(L, (n)) == KOR_TBOOLEAN)
#define kor_isthread(L, n)        (kor_type(L, (n)) == KOR_TTHREAD)
#define kor_isnone(L, n)          (kor_type(L, (n)) == KOR_TNONE)
#define kor_isnoneornil(L, n)     (kor_type(L, (n)) <= 0)
#define kor_pushliteral(L, s)     kor_pushlstring(L, "" s, (sizeof(s) / sizeof(char)) - 1)
#define kor_pushglobaltable(L)    kor_rawgeti(L, KOR_REGISTRYINDEX, KOR_RIDX_GLOBALS)
#define kor_tostring(L, i)        kor_tolstring(L, (i), NULL)

/* Debug interface. */
#define KOR_HOOKCALL     0
#define KOR_HOOKRET      1
#define KOR_HOOKLINE     2
#define KOR_HOOKCOUNT    3
#define KOR_HOOKTAILCALL 4

#define KOR_MASKCALL  (1 << KOR_HOOKCALL)
#define KOR_MASKRET   (1 << KOR_HOOKRET)
#define KOR_MASKLINE  (1 << KOR_HOOKLINE)
#define KOR_MASKCOUNT (1 << KOR_HOOKCOUNT)

typedef struct kor_Debug kor_Debug;
typedef void (*kor_Hook)(kor_State *L, kor_Debug *ar);

/* [-0, +0, -] Fills ar for the call at level (0 the running function, 1 its
   caller, ...) and returns 1; 0 for a level beyond the stack or below 0. Only
   the private part is set: ask kor_getinfo for the rest. ar is valid while
   that call is active. */
KOR_API int kor_getstack(kor_State *L, int level, kor_Debug *ar);
/* [-0|1, +0|1|2, m] Fills the fields of ar that what names: 'S' source,
   short_src, what, linedefined, lastlinedefined; 'l' currentline; 'u' nups,
   nparams, isvararg; 'n' name, namewhat; 't' istailcall; 'f' pushes the
   function; 'L' pushes the table of its lines with code (nil for C). ar comes
   from kor_getstack, or what starts with '>' and the function on the top is
   popped and described. 0 for an unknown option (the others are filled). The
   strings stay valid while the function is reachable. */
KOR_API int kor_getinfo(kor_State *L, const char *what, kor_Debug *ar);
/* [-0, +1|0, -] Pushes local n of the call ar (1 the first parameter; n < 0 the
   extra arguments of a vararg function) and returns its name, "(*temporary)"
   for other live slots; NULL with nothing pushed when there is none. With ar
   NULL: the name of parameter n of the Kor function on the top, nothing pushed. */
KOR_API const char *kor_getlocal(kor_State *L, const kor_Debug *ar, int n);
/* [-1, +0, -] Pops a value into local n of the call ar and returns its name;
   NULL when there is none (the value is popped all the same). */
KOR_API const char *kor_setlocal(kor_State *L, const kor_Debug *ar, int n);
/* [-0, +1|0, -] Pushes upvalue n of the closure at funcindex and returns its
   name ("" for a C closure or a stripped chunk); NULL with nothing pushed when
   there is no such upvalue. */
KOR_API const char *kor_getupvalue(kor_State *L, int funcindex, int n);
/* [-1|0, +0, -] Pops a value into upvalue n of the closure at funcindex and
   returns its name; NULL with nothing popped when there is none. */
KOR_API const char *kor_setupvalue(kor_State *L, int funcindex, int n);
/* [-0, +0, -] An identity of upvalue n of the closure at fidx: closures that
   share an upvalue give the same one. n must exist; NULL for a non-closure. */
KOR_API void *kor_upvalueid(kor_State *L, int fidx, int n);
/* [-0, +0, -] Makes upvalue n1 of the Kor closure at fidx1 refer to upvalue
   n2 of the Kor closure at fidx2. */
KOR_API void kor_upvaluejoin(kor_State *L, int fidx1, int n1, int fidx2, int n2);
/* [-0, +0, -] Sets thread L's hook: func is called on the events of mask,
   KOR_MASKCALL, KOR_MASKRET, KOR_MASKLINE, and KOR_MASKCOUNT after every count
   instructions; NULL or mask 0 turns hooks off. Returns 1. Inside a hook no
   other hook runs; a line or count hook may yield (kor_yield(L, 0)). */
KOR_API int kor_sethook(kor_State *L, kor_Hook func, int mask, int count);
/* [-0, +0, -] The hook function of L, or NULL. */
KOR_API kor_Hook kor_gethook(kor_State *L);
/* [-0, +0, -] The hook mask of L. */
KOR_API int kor_gethookmask(kor_State *L);
/* [-0, +0, -] The instruction count of L's count hook. */
KOR_API int kor_gethookcount(kor_State *L);

/* Declared by name only, so that kor_Debug can hold a pointer to a frame without showing its
   layout to hosts. */
struct CallFrame;

struct kor_Debug {
  int event;
  const char *name;
  const char *namewhat;
  const char *what;
  const char *source;
  int currentline;
  int linedefined;
  int lastlinedefined;
  unsigned char nups;
  unsigned char nparams;
  char isvararg;
  char istailcall;
  char short_src[KOR_IDSIZE];
  /* private part */
  struct CallFrame *frame_ref;
};

#ifdef __cplusplus
}
#endif

#endif
