/* kor.h -- the C interface of the Kor core: types, constants and the kor_ API.
 *
 * Hosts and libraries include only this header (and korauxlib.h, korlib.h).
 * It compiles as C and as C++; nothing of the internal representation shows. */
#ifndef KOR_H
#define KOR_H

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

#define KOR_VERSION_MAJOR "5"
#define KOR_VERSION_MINOR "2"
#define KOR_VERSION_NUM 502
#define KOR_VERSION_RELEASE "3"
#define KOR_VERSION "Kor " KOR_VERSION_MAJOR "." KOR_VERSION_MINOR
#define KOR_RELEASE KOR_VERSION "." KOR_VERSION_RELEASE
#define KOR_COPYRIGHT KOR_RELEASE "  Copyright (C) 2026 Kor developers"
#define KOR_AUTHORS "Kor developers"

/* First bytes of a precompiled chunk: ESC followed by "Kor". */
#define KOR_SIGNATURE "\033Kor"

/* Wanted-results value meaning "all results". */
#define KOR_MULTRET (-1)

/* Limits shared with the core. */
#define KOR_MAXSTACK 1000000
#define KOR_REGISTRYINDEX (-KOR_MAXSTACK - 1000)
#define kor_upvalueindex(i) (KOR_REGISTRYINDEX - (i))
#define KOR_IDSIZE 60
#define KOR_MINSTACK 20

/* Status codes. */
#define KOR_OK 0
#define KOR_YIELD 1
#define KOR_ERRRUN 2
#define KOR_ERRSYNTAX 3
#define KOR_ERRMEM 4
#define KOR_ERRGCMM 5
#define KOR_ERRERR 6
/* The host's interrupt asked to end the running code (see kor_setinterrupt);
   no protected call of a script catches it. */
#define KOR_ERRINTR 8

typedef struct kor_State kor_State;

typedef int (*kor_CFunction)(kor_State *L);
typedef const char *(*kor_Reader)(kor_State *L, void *ud, size_t *sz);
typedef int (*kor_Writer)(kor_State *L, const void *p, size_t sz, void *ud);
typedef void *(*kor_Alloc)(void *ud, void *ptr, size_t osize, size_t nsize);

/* Basic types. */
#define KOR_TNONE (-1)
#define KOR_TNIL 0
#define KOR_TBOOLEAN 1
#define KOR_TLIGHTUSERDATA 2
#define KOR_TNUMBER 3
#define KOR_TSTRING 4
#define KOR_TTABLE 5
#define KOR_TFUNCTION 6
#define KOR_TUSERDATA 7
#define KOR_TTHREAD 8
#define KOR_NUMTAGS 9

/* Registry slots. */
#define KOR_RIDX_MAINTHREAD 1
#define KOR_RIDX_GLOBALS 2
#define KOR_RIDX_LAST KOR_RIDX_GLOBALS

typedef double kor_Number;
typedef int64_t kor_Integer;
typedef uint32_t kor_Unsigned;

/* Arithmetic and comparison operation codes. */
#define KOR_OPADD 0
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
KOR_API kor_State *kor_newstate(kor_Alloc f, void *ud);
KOR_API void kor_close(kor_State *L);
KOR_API kor_State *kor_newthread(kor_State *L);
KOR_API kor_CFunction kor_atpanic(kor_State *L, kor_CFunction panicf);
KOR_API const kor_Number *kor_version(kor_State *L);

/* Basic stack manipulation. */
KOR_API int kor_absindex(kor_State *L, int idx);
KOR_API int kor_gettop(kor_State *L);
KOR_API void kor_settop(kor_State *L, int idx);
KOR_API void kor_pushvalue(kor_State *L, int idx);
KOR_API void kor_remove(kor_State *L, int idx);
KOR_API void kor_insert(kor_State *L, int idx);
KOR_API void kor_replace(kor_State *L, int idx);
KOR_API void kor_copy(kor_State *L, int fromidx, int toidx);
KOR_API int kor_checkstack(kor_State *L, int sz);
KOR_API void kor_xmove(kor_State *from, kor_State *to, int n);

/* Access functions (stack -> C). */
KOR_API int kor_isnumber(kor_State *L, int idx);
KOR_API int kor_isstring(kor_State *L, int idx);
KOR_API int kor_iscfunction(kor_State *L, int idx);
KOR_API int kor_isuserdata(kor_State *L, int idx);
KOR_API int kor_type(kor_State *L, int idx);
KOR_API const char *kor_typename(kor_State *L, int tp);

KOR_API kor_Number kor_tonumberx(kor_State *L, int idx, int *isnum);
KOR_API kor_Integer kor_tointegerx(kor_State *L, int idx, int *isnum);
KOR_API kor_Unsigned kor_tounsignedx(kor_State *L, int idx, int *isnum);
KOR_API int kor_toboolean(kor_State *L, int idx);
KOR_API const char *kor_tolstring(kor_State *L, int idx, size_t *len);
/* Writes the text kor_tolstring would give number n into buf, which holds
   KOR_NUMBERTEXTSIZE bytes, with a terminating zero, and returns its length;
   no string is made. */
#define KOR_NUMBERTEXTSIZE 32
KOR_API size_t kor_numbertext(kor_Number n, char *buf);
KOR_API size_t kor_rawlen(kor_State *L, int idx);
KOR_API kor_CFunction kor_tocfunction(kor_State *L, int idx);
KOR_API void *kor_touserdata(kor_State *L, int idx);
KOR_API kor_State *kor_tothread(kor_State *L, int idx);
KOR_API const void *kor_topointer(kor_State *L, int idx);

/* Comparison and arithmetic. */
KOR_API void kor_arith(kor_State *L, int op);
KOR_API int kor_rawequal(kor_State *L, int idx1, int idx2);
KOR_API int kor_compare(kor_State *L, int idx1, int idx2, int op);

/* Push functions (C -> stack). */
KOR_API void kor_pushnil(kor_State *L);
KOR_API void kor_pushnumber(kor_State *L, kor_Number n);
KOR_API void kor_pushinteger(kor_State *L, kor_Integer n);
KOR_API void kor_pushunsigned(kor_State *L, kor_Unsigned n);
KOR_API const char *kor_pushlstring(kor_State *L, const char *s, size_t l);
KOR_API const char *kor_pushstring(kor_State *L, const char *s);
KOR_API const char *kor_pushvfstring(kor_State *L, const char *fmt, va_list argp);
KOR_API const char *kor_pushfstring(kor_State *L, const char *fmt, ...);
KOR_API void kor_pushcclosure(kor_State *L, kor_CFunction fn, int n);
KOR_API void kor_pushboolean(kor_State *L, int b);
KOR_API void kor_pushlightuserdata(kor_State *L, void *p);
KOR_API int kor_pushthread(kor_State *L);

/* Get functions (Kor -> stack). */
KOR_API void kor_getglobal(kor_State *L, const char *var);
KOR_API void kor_gettable(kor_State *L, int idx);
KOR_API void kor_getfield(kor_State *L, int idx, const char *k);
KOR_API void kor_rawget(kor_State *L, int idx);
KOR_API void kor_rawgeti(kor_State *L, int idx, int n);
KOR_API void kor_rawgetp(kor_State *L, int idx, const void *p);
KOR_API void kor_createtable(kor_State *L, int narr, int nrec);
KOR_API void *kor_newuserdata(kor_State *L, size_t sz);
KOR_API int kor_getmetatable(kor_State *L, int objindex);
KOR_API void kor_getuservalue(kor_State *L, int idx);

/* Set functions (stack -> Kor). */
KOR_API void kor_setglobal(kor_State *L, const char *var);
KOR_API void kor_settable(kor_State *L, int idx);
KOR_API void kor_setfield(kor_State *L, int idx, const char *k);
KOR_API void kor_rawset(kor_State *L, int idx);
KOR_API void kor_rawseti(kor_State *L, int idx, int n);
KOR_API void kor_rawsetp(kor_State *L, int idx, const void *p);
KOR_API int kor_setmetatable(kor_State *L, int objindex);
KOR_API void kor_setuservalue(kor_State *L, int idx);

/* Load and call. */
KOR_API int kor_getctx(kor_State *L, int *ctx);
KOR_API void kor_callk(kor_State *L, int nargs, int nresults, int ctx, kor_CFunction k);
#define kor_call(L, n, r) kor_callk(L, (n), (r), 0, NULL)
KOR_API int kor_pcallk(kor_State *L, int nargs, int nresults, int errfunc, int ctx,
                       kor_CFunction k);
#define kor_pcall(L, n, r, f) kor_pcallk(L, (n), (r), (f), 0, NULL)
KOR_API int kor_load(kor_State *L, kor_Reader reader, void *dt, const char *chunkname,
                     const char *mode);
KOR_API int kor_dump(kor_State *L, kor_Writer writer, void *data);

/* Coroutines. */
KOR_API int kor_yieldk(kor_State *L, int nresults, int ctx, kor_CFunction k);
#define kor_yield(L, n) kor_yieldk(L, (n), 0, NULL)
KOR_API int kor_resume(kor_State *L, kor_State *from, int narg);
KOR_API int kor_status(kor_State *L);

/* Collector control. */
#define KOR_GCSTOP 0
#define KOR_GCRESTART 1
#define KOR_GCCOLLECT 2
#define KOR_GCCOUNT 3
#define KOR_GCCOUNTB 4
#define KOR_GCSTEP 5
#define KOR_GCSETPAUSE 6
#define KOR_GCSETSTEPMUL 7
#define KOR_GCSETMAJORINC 8
#define KOR_GCISRUNNING 9
#define KOR_GCGEN 10
#define KOR_GCINC 11

KOR_API int kor_gc(kor_State *L, int what, int data);

/* Miscellaneous. */
KOR_API int kor_error(kor_State *L);
KOR_API int kor_next(kor_State *L, int idx);
KOR_API void kor_concat(kor_State *L, int n);
KOR_API void kor_len(kor_State *L, int idx);
KOR_API kor_Alloc kor_getallocf(kor_State *L, void **ud);
KOR_API void kor_setallocf(kor_State *L, kor_Alloc f, void *ud);

/* The universe's interrupt: f is called about every period units of work
   (instructions, and steps of long work in C), in any thread; when it returns
   non-zero the running code ends with KOR_ERRINTR: no script catches it, and
   every protected call returns it until the host's outermost one has. f NULL
   removes it; f may call no Kor function but this one. Safe to call from a
   signal handler or another thread. kor_checkinterrupt counts work of a host's C loop; it may raise
   KOR_ERRINTR. See docs/untrusted.md. */
typedef int (*kor_Interrupt)(kor_State *L, void *ud);
KOR_API void kor_setinterrupt(kor_State *L, kor_Interrupt f, void *ud, int period);
KOR_API void kor_checkinterrupt(kor_State *L, int work);

/* Convenience macros. */
#define kor_tonumber(L, i) kor_tonumberx(L, (i), NULL)
#define kor_tointeger(L, i) kor_tointegerx(L, (i), NULL)
#define kor_tounsigned(L, i) kor_tounsignedx(L, (i), NULL)
#define kor_pop(L, n) kor_settop(L, -(n)-1)
#define kor_newtable(L) kor_createtable(L, 0, 0)
#define kor_register(L, n, f) (kor_pushcfunction(L, (f)), kor_setglobal(L, (n)))
#define kor_pushcfunction(L, f) kor_pushcclosure(L, (f), 0)
#define kor_isfunction(L, n) (kor_type(L, (n)) == KOR_TFUNCTION)
#define kor_istable(L, n) (kor_type(L, (n)) == KOR_TTABLE)
#define kor_islightuserdata(L, n) (kor_type(L, (n)) == KOR_TLIGHTUSERDATA)
#define kor_isnil(L, n) (kor_type(L, (n)) == KOR_TNIL)
#define kor_isboolean(L, n) (kor_type(L, (n)) == KOR_TBOOLEAN)
#define kor_isthread(L, n) (kor_type(L, (n)) == KOR_TTHREAD)
#define kor_isnone(L, n) (kor_type(L, (n)) == KOR_TNONE)
#define kor_isnoneornil(L, n) (kor_type(L, (n)) <= 0)
#define kor_pushliteral(L, s) kor_pushlstring(L, "" s, (sizeof(s) / sizeof(char)) - 1)
#define kor_pushglobaltable(L) kor_rawgeti(L, KOR_REGISTRYINDEX, KOR_RIDX_GLOBALS)
#define kor_tostring(L, i) kor_tolstring(L, (i), NULL)

/* Debug interface. */
#define KOR_HOOKCALL 0
#define KOR_HOOKRET 1
#define KOR_HOOKLINE 2
#define KOR_HOOKCOUNT 3
#define KOR_HOOKTAILCALL 4

#define KOR_MASKCALL (1 << KOR_HOOKCALL)
#define KOR_MASKRET (1 << KOR_HOOKRET)
#define KOR_MASKLINE (1 << KOR_HOOKLINE)
#define KOR_MASKCOUNT (1 << KOR_HOOKCOUNT)

typedef struct kor_Debug kor_Debug;
typedef void (*kor_Hook)(kor_State *L, kor_Debug *ar);

KOR_API int kor_getstack(kor_State *L, int level, kor_Debug *ar);
KOR_API int kor_getinfo(kor_State *L, const char *what, kor_Debug *ar);
KOR_API const char *kor_getlocal(kor_State *L, const kor_Debug *ar, int n);
KOR_API const char *kor_setlocal(kor_State *L, const kor_Debug *ar, int n);
KOR_API const char *kor_getupvalue(kor_State *L, int funcindex, int n);
KOR_API const char *kor_setupvalue(kor_State *L, int funcindex, int n);
KOR_API void *kor_upvalueid(kor_State *L, int fidx, int n);
KOR_API void kor_upvaluejoin(kor_State *L, int fidx1, int n1, int fidx2, int n2);
KOR_API int kor_sethook(kor_State *L, kor_Hook func, int mask, int count);
KOR_API kor_Hook kor_gethook(kor_State *L);
KOR_API int kor_gethookmask(kor_State *L);
KOR_API int kor_gethookcount(kor_State *L);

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
