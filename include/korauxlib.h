/* korauxlib.h -- the auxiliary library: argument checks, errors, buffers,
 * references, loading, tracebacks and registration, built only on kor.h. */
#ifndef KORAUXLIB_H
#define KORAUXLIB_H

#include <stdio.h>

#include "kor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Extra status of korL_loadfilex: the file could not be opened or read. */
#define KOR_ERRFILE (KOR_ERRERR + 1)

/* Arrays of this type end with one extra closing entry, which korL_newlibtable leaves out when it
   sizes the table. */
typedef struct korL_Reg {
  const char *name;
  kor_CFunction func;
} korL_Reg;

/* [-0, +0, v] Raises when the caller was built for another version (ver) than
   the core's, when a second copy of the core is linked in ("multiple Kor VMs
   detected"), or when number conversions are broken. korL_setfuncs runs it. */
KOR_API void korL_checkversion_(kor_State *L, kor_Number ver);
#define korL_checkversion(L) korL_checkversion_(L, KOR_VERSION_NUM)

/* [-0, +1|0, m] Pushes field e of the metatable of the value at obj (raw) and
   returns 1; 0 with nothing pushed when there is no metatable or no field. */
KOR_API int korL_getmetafield(kor_State *L, int obj, const char *e);
/* [-0, +1|0, e] Calls metafield e with the value at obj, pushes its one result
   and returns 1; 0 with nothing pushed when there is no such metafield. */
KOR_API int korL_callmeta(kor_State *L, int obj, const char *e);
/* [-0, +1, e] Pushes the text tostring gives for the value at idx (__tostring,
   else the default) and returns it, its length in *len when len is not NULL;
   NULL when __tostring gave neither string nor number. Valid while the pushed
   string is reachable. */
KOR_API const char *korL_tolstring(kor_State *L, int idx, size_t *len);
/* [-0, +0, v] Raises "bad argument #numarg to 'name' (extramsg)", the
   position of the calling Kor code in front; a method's receiver is not
   counted. Never returns. */
KOR_API int korL_argerror(kor_State *L, int numarg, const char *extramsg);
/* [-0, +0, v] The string argument numArg (a number is converted in place),
   its length in *l when l is not NULL; else the type error. Valid while the
   argument is on the stack. */
KOR_API const char *korL_checklstring(kor_State *L, int numArg, size_t *l);
/* [-0, +0, v] def, its length in *l, when argument numArg is absent or nil;
   otherwise korL_checklstring. */
KOR_API const char *korL_optlstring(kor_State *L, int numArg, const char *def, size_t *l);
/* [-0, +0, v] The number argument numArg (numeric strings accepted); else the
   type error "number expected, got <type>". */
KOR_API kor_Number korL_checknumber(kor_State *L, int numArg);
/* [-0, +0, v] def when argument nArg is absent or nil, else korL_checknumber. */
KOR_API kor_Number korL_optnumber(kor_State *L, int nArg, kor_Number def);
/* [-0, +0, v] korL_checknumber truncated toward zero (as kor_tointegerx). */
KOR_API kor_Integer korL_checkinteger(kor_State *L, int numArg);
/* [-0, +0, v] def when argument nArg is absent or nil, else korL_checkinteger. */
KOR_API kor_Integer korL_optinteger(kor_State *L, int nArg, kor_Integer def);
/* [-0, +0, v] korL_checknumber rounded and reduced modulo 2^32 (as
   kor_tounsignedx). */
KOR_API kor_Unsigned korL_checkunsigned(kor_State *L, int numArg);
/* [-0, +0, v] def when argument numArg is absent or nil, else
   korL_checkunsigned. */
KOR_API kor_Unsigned korL_optunsigned(kor_State *L, int numArg, kor_Unsigned def);

/* [-0, +0, v] Makes room for sz more values, and KOR_MINSTACK more kept for
   error handling; raises "stack overflow (msg)" when the stack cannot grow. */
KOR_API void korL_checkstack(kor_State *L, int sz, const char *msg);
/* [-0, +0, v] Raises the type error unless argument narg has type t. */
KOR_API void korL_checktype(kor_State *L, int narg, int t);
/* [-0, +0, v] Raises "value expected" when there is no argument narg. */
KOR_API void korL_checkany(kor_State *L, int narg);

/* [-0, +1, m] Pushes the table registered in the registry under tname:
   creates and registers it and returns 1 when the name is free; returns 0,
   pushing what is registered, when it is taken. */
KOR_API int korL_newmetatable(kor_State *L, const char *tname);
/* [-0, +0, m] Sets the metatable registered under tname on the top value. */
KOR_API void korL_setmetatable(kor_State *L, const char *tname);
/* [-0, +0, m] The block of the full userdata at ud when its metatable is the
   one registered under tname, else NULL. */
KOR_API void *korL_testudata(kor_State *L, int ud, const char *tname);
/* [-0, +0, v] As korL_testudata, raising the type error "tname expected, got
   <type>" instead of returning NULL. */
KOR_API void *korL_checkudata(kor_State *L, int ud, const char *tname);

/* [-0, +1, m] Pushes "chunkname:line: " for the call at level lvl (0 the
   running C function, 1 its caller), or "" when that is no Kor function. */
KOR_API void korL_where(kor_State *L, int lvl);
/* [-0, +0, v] Raises the message formatted as by kor_pushfstring, with
   korL_where(L, 1) in front. Never returns: write return korL_error(...). */
KOR_API int korL_error(kor_State *L, const char *fmt, ...);

/* [-0, +0, v] Index in lst (NULL-terminated) of the string argument narg, or
   of def when the argument is absent or nil and def is not NULL; raises
   "invalid option '<arg>'" for a string not in lst. */
KOR_API int korL_checkoption(kor_State *L, int narg, const char *def, const char *const lst[]);

/* [-0, +1|3, m] The results of a file operation, returning their count: true
   when stat is nonzero; else nil, "fname: <strerror(errno)>" (the bare system
   text when fname is NULL) and errno. */
KOR_API int korL_fileresult(kor_State *L, int stat, const char *fname);
/* [-0, +3, m] The results of a process run from its system() status stat:
   true (exit code 0) or nil, "exit" or "signal", and the exit code or signal
   number; 3 is returned. stat -1 gives korL_fileresult's failure instead. */
KOR_API int korL_execresult(kor_State *L, int stat);

/* Predefined references. */
#define KOR_NOREF  (-2)
#define KOR_REFNIL (-1)

/* [-1, +0, m] Pops the top value into table t under a new integer key and
   returns it, a reference: kor_rawgeti(L, t, ref) reads it back. nil is not
   stored: it gives KOR_REFNIL. */
KOR_API int korL_ref(kor_State *L, int t);
/* [-0, +0, m] Frees reference ref of table t, for reuse by korL_ref; negative
   references (KOR_NOREF, KOR_REFNIL) are ignored. */
KOR_API void korL_unref(kor_State *L, int t, int ref);

/* [-0, +1, m] Loads the file filename (standard input when NULL) as a chunk
   named "@filename" ("=stdin"), skipping a UTF-8 byte-order mark and a first
   line starting with '#'; mode as for kor_load. Pushes the function or a
   message; returns kor_load's status, or KOR_ERRFILE when the file cannot be
   opened or read. */
KOR_API int korL_loadfilex(kor_State *L, const char *filename, const char *mode);
#define korL_loadfile(L, f) korL_loadfilex(L, f, NULL)

/* [-0, +1, -] kor_load of the sz bytes at buff, named name, with mode. */
KOR_API int korL_loadbufferx(kor_State *L, const char *buff, size_t sz, const char *name,
                             const char *mode);
/* [-0, +1, -] korL_loadbufferx of the zero-terminated s, named by its text. */
KOR_API int korL_loadstring(kor_State *L, const char *s);

/* [-0, +0, -] A new state with the standard allocator and a panic function
   that prints the error on standard error; NULL when out of memory. No
   library is open: see korL_openlibs. */
KOR_API kor_State *korL_newstate(void);

/* [-0, +0, e] The length of the value at idx as # gives it (__len), as an int
   (saturated); raises "object length is not a number" for another result. */
KOR_API int korL_len(kor_State *L, int idx);

/* [-0, +1, m] Pushes s with each occurrence of the plain text p replaced by r,
   left to right, and returns it; an empty p replaces nothing. */
KOR_API const char *korL_gsub(kor_State *L, const char *s, const char *p, const char *r);

/* [-nup, +0, e] Stores each function of l (up to the entry whose name is
   NULL) in the table below the nup top values, as a closure with copies of
   those values as upvalues (light functions when nup is 0; kor_setfield, so
   metamethods apply); then pops them. Runs korL_checkversion first. */
KOR_API void korL_setfuncs(kor_State *L, const korL_Reg *l, int nup);

/* [-0, +1, e] Pushes t[fname], t the table at idx, and returns 1 when it is a
   table; otherwise stores a new table there, pushes it and returns 0. */
KOR_API int korL_getsubtable(kor_State *L, int idx, const char *fname);

/* [-0, +1, m] Pushes a traceback of thread L1 from call level level up, after
   msg and a newline when msg is not NULL. A deep stack is shown by its first
   10 and last 11 levels. */
KOR_API void korL_traceback(kor_State *L, kor_State *L1, const char *msg, int level);

/* [-0, +1, e] Calls openf with modname and stores its result in the loaded
   modules (registry "_LOADED", package.loaded) under modname, and as the
   global modname when glb is nonzero; the result stays on the stack. */
KOR_API void korL_requiref(kor_State *L, const char *modname, kor_CFunction openf, int glb);

/* Convenience macros. */
#define korL_newlibtable(L, l) kor_createtable(L, 0, sizeof(l) / sizeof((l)[0]) - 1)
#define korL_newlib(L, l)      (korL_newlibtable(L, l), korL_setfuncs(L, l, 0))
#define korL_argcheck(L, cond, numarg, extramsg)                                                   \
  ((void)((cond) || korL_argerror(L, (numarg), (extramsg))))
#define korL_checkstring(L, n)       (korL_checklstring(L, (n), NULL))
#define korL_optstring(L, n, d)      (korL_optlstring(L, (n), (d), NULL))
#define korL_checkint(L, n)          ((int)korL_checkinteger(L, (n)))
#define korL_optint(L, n, d)         ((int)korL_optinteger(L, (n), (d)))
#define korL_checklong(L, n)         ((long)korL_checkinteger(L, (n)))
#define korL_optlong(L, n, d)        ((long)korL_optinteger(L, (n), (d)))
#define korL_typename(L, i)          kor_typename(L, kor_type(L, (i)))
#define korL_dofile(L, fn)           (korL_loadfile(L, fn) || kor_pcall(L, 0, KOR_MULTRET, 0))
#define korL_dostring(L, s)          (korL_loadstring(L, s) || kor_pcall(L, 0, KOR_MULTRET, 0))
#define korL_getmetatable(L, n)      (kor_getfield(L, KOR_REGISTRYINDEX, (n)))
#define korL_opt(L, f, n, d)         (kor_isnoneornil(L, (n)) ? (d) : f(L, (n)))
#define korL_loadbuffer(L, s, sz, n) korL_loadbufferx(L, s, sz, n, NULL)

/* String buffer. */
#define KORL_BUFFERSIZE 1024

typedef struct korL_Buffer {
  char *chars;
  size_t capacity;
  size_t length;
  kor_State *state;
  char initial_space[KORL_BUFFERSIZE];
} korL_Buffer;

#define korL_addchar(B, c)                                                                         \
  ((void)((B)->length < (B)->capacity || korL_prepbuffsize((B), 1)),                               \
   ((B)->chars[(B)->length++] = (c)))
#define korL_addsize(B, s) ((B)->length += (s))
#define korL_buffsub(B, s) ((B)->length -= (s))

/* [-0, +0, -] Starts B on L. The buffer takes no stack slot until it outgrows
   its KORL_BUFFERSIZE bytes; from then on its storage is a userdata on the
   top: between buffer calls, leave the stack as the last one left it. */
KOR_API void korL_buffinit(kor_State *L, korL_Buffer *B);
/* [-?, +?, m] Space for sz more bytes at the end of B, valid until the next
   buffer call: write there, then korL_addsize. May move B onto the stack. */
KOR_API char *korL_prepbuffsize(korL_Buffer *B, size_t sz);
/* [-?, +?, m] Appends s[0..l) to B. */
KOR_API void korL_addlstring(korL_Buffer *B, const char *s, size_t l);
/* [-?, +?, m] Appends the zero-terminated s to B. */
KOR_API void korL_addstring(korL_Buffer *B, const char *s);
/* [-1, +?, m] Appends the string or number on the top to B and pops it: the
   one buffer call that takes a value pushed above the buffer. */
KOR_API void korL_addvalue(korL_Buffer *B);
/* [-?, +1, m] Ends B: pushes its contents as a string, in the place its
   storage had on the stack. */
KOR_API void korL_pushresult(korL_Buffer *B);
/* [-?, +1, m] korL_addsize(B, sz), then korL_pushresult. */
KOR_API void korL_pushresultsize(korL_Buffer *B, size_t sz);
/* [-?, +?, m] korL_buffinit, then korL_prepbuffsize(B, sz). */
KOR_API char *korL_buffinitsize(kor_State *L, korL_Buffer *B, size_t sz);

#define korL_prepbuffer(B) korL_prepbuffsize(B, KORL_BUFFERSIZE)

/* Name of the userdata type of files, shared by the io library and hosts. */
#define KOR_FILEHANDLE "FILE*"

/* The block of every io library file (a userdata with the metatable
 * KOR_FILEHANDLE), so that a host or a module given a file reaches its
 * stream. A null closef marks a closed file, whose stream must not be used;
 * the stream itself may be null while the file is being opened. */
typedef struct korL_StreamHandle {
  FILE *f;
  kor_CFunction closef;
} korL_StreamHandle;

#ifdef __cplusplus
}
#endif

#endif
