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

typedef struct korL_Reg {
  const char *name;
  kor_CFunction func;
} korL_Reg;

KOR_API void korL_checkversion_(kor_State *L, kor_Number ver);
#define korL_checkversion(L) korL_checkversion_(L, KOR_VERSION_NUM)

KOR_API int korL_getmetafield(kor_State *L, int obj, const char *e);
KOR_API int korL_callmeta(kor_State *L, int obj, const char *e);
KOR_API const char *korL_tolstring(kor_State *L, int idx, size_t *len);
KOR_API int korL_argerror(kor_State *L, int numarg, const char *extramsg);
KOR_API const char *korL_checklstring(kor_State *L, int numArg, size_t *l);
KOR_API const char *korL_optlstring(kor_State *L, int numArg, const char *def, size_t *l);
KOR_API kor_Number korL_checknumber(kor_State *L, int numArg);
KOR_API kor_Number korL_optnumber(kor_State *L, int nArg, kor_Number def);
KOR_API kor_Integer korL_checkinteger(kor_State *L, int numArg);
KOR_API kor_Integer korL_optinteger(kor_State *L, int nArg, kor_Integer def);
KOR_API kor_Unsigned korL_checkunsigned(kor_State *L, int numArg);
KOR_API kor_Unsigned korL_optunsigned(kor_State *L, int numArg, kor_Unsigned def);

KOR_API void korL_checkstack(kor_State *L, int sz, const char *msg);
KOR_API void korL_checktype(kor_State *L, int narg, int t);
KOR_API void korL_checkany(kor_State *L, int narg);

KOR_API int korL_newmetatable(kor_State *L, const char *tname);
KOR_API void korL_setmetatable(kor_State *L, const char *tname);
KOR_API void *korL_testudata(kor_State *L, int ud, const char *tname);
KOR_API void *korL_checkudata(kor_State *L, int ud, const char *tname);

KOR_API void korL_where(kor_State *L, int lvl);
KOR_API int korL_error(kor_State *L, const char *fmt, ...);

KOR_API int korL_checkoption(kor_State *L, int narg, const char *def, const char *const lst[]);

KOR_API int korL_fileresult(kor_State *L, int stat, const char *fname);
KOR_API int korL_execresult(kor_State *L, int stat);

/* Predefined references. */
#define KOR_NOREF (-2)
#define KOR_REFNIL (-1)

KOR_API int korL_ref(kor_State *L, int t);
KOR_API void korL_unref(kor_State *L, int t, int ref);

KOR_API int korL_loadfilex(kor_State *L, const char *filename, const char *mode);
#define korL_loadfile(L, f) korL_loadfilex(L, f, NULL)

KOR_API int korL_loadbufferx(kor_State *L, const char *buff, size_t sz, const char *name,
                             const char *mode);
KOR_API int korL_loadstring(kor_State *L, const char *s);

KOR_API kor_State *korL_newstate(void);

KOR_API int korL_len(kor_State *L, int idx);

KOR_API const char *korL_gsub(kor_State *L, const char *s, const char *p, const char *r);

KOR_API void korL_setfuncs(kor_State *L, const korL_Reg *l, int nup);

KOR_API int korL_getsubtable(kor_State *L, int idx, const char *fname);

KOR_API void korL_traceback(kor_State *L, kor_State *L1, const char *msg, int level);

KOR_API void korL_requiref(kor_State *L, const char *modname, kor_CFunction openf, int glb);

/* Convenience macros. */
#define korL_newlibtable(L, l) kor_createtable(L, 0, sizeof(l) / sizeof((l)[0]) - 1)
#define korL_newlib(L, l) (korL_newlibtable(L, l), korL_setfuncs(L, l, 0))
#define korL_argcheck(L, cond, numarg, extramsg) \
  ((void)((cond) || korL_argerror(L, (numarg), (extramsg))))
#define korL_checkstring(L, n) (korL_checklstring(L, (n), NULL))
#define korL_optstring(L, n, d) (korL_optlstring(L, (n), (d), NULL))
#define korL_checkint(L, n) ((int)korL_checkinteger(L, (n)))
#define korL_optint(L, n, d) ((int)korL_optinteger(L, (n), (d)))
#define korL_checklong(L, n) ((long)korL_checkinteger(L, (n)))
#define korL_optlong(L, n, d) ((long)korL_optinteger(L, (n), (d)))
#define korL_typename(L, i) kor_typename(L, kor_type(L, (i)))
#define korL_dofile(L, fn) (korL_loadfile(L, fn) || kor_pcall(L, 0, KOR_MULTRET, 0))
#define korL_dostring(L, s) (korL_loadstring(L, s) || kor_pcall(L, 0, KOR_MULTRET, 0))
#define korL_getmetatable(L, n) (kor_getfield(L, KOR_REGISTRYINDEX, (n)))
#define korL_opt(L, f, n, d) (kor_isnoneornil(L, (n)) ? (d) : f(L, (n)))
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

#define korL_addchar(B, c)                                                     \
  ((void)((B)->length < (B)->capacity || korL_prepbuffsize((B), 1)),           \
   ((B)->chars[(B)->length++] = (c)))
#define korL_addsize(B, s) ((B)->length += (s))
#define korL_buffsub(B, s) ((B)->length -= (s))

KOR_API void korL_buffinit(kor_State *L, korL_Buffer *B);
KOR_API char *korL_prepbuffsize(korL_Buffer *B, size_t sz);
KOR_API void korL_addlstring(korL_Buffer *B, const char *s, size_t l);
KOR_API void korL_addstring(korL_Buffer *B, const char *s);
KOR_API void korL_addvalue(korL_Buffer *B);
KOR_API void korL_pushresult(korL_Buffer *B);
KOR_API void korL_pushresultsize(korL_Buffer *B, size_t sz);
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
