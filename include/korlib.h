/* korlib.h -- openers of the standard libraries. */
#ifndef KORLIB_H
#define KORLIB_H

#include "kor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* [-0, +1, e] Each opener builds its library and pushes it (the base library
   fills the globals table and pushes that); call it through korL_requiref,
   which passes the name and records the result. Raises only on a failed
   version check or when out of memory. */
KOR_API int koropen_base(kor_State *L);
#define KOR_COLIBNAME "coroutine"
/* [-0, +1, e] The coroutine library. */
KOR_API int koropen_coroutine(kor_State *L);
#define KOR_TABLIBNAME "table"
/* [-0, +1, e] The table library. */
KOR_API int koropen_table(kor_State *L);
#define KOR_IOLIBNAME "io"
/* [-0, +1, e] The io library, its file type "FILE*" and io.stdin, io.stdout,
   io.stderr. */
KOR_API int koropen_io(kor_State *L);
#define KOR_OSLIBNAME "os"
/* [-0, +1, e] The os library. */
KOR_API int koropen_os(kor_State *L);
#define KOR_STRLIBNAME "string"
/* [-0, +1, e] The string library; sets it as __index of the string metatable. */
KOR_API int koropen_string(kor_State *L);
#define KOR_BITLIBNAME "bit32"
/* [-0, +1, e] The bit32 library. */
KOR_API int koropen_bit32(kor_State *L);
#define KOR_MATHLIBNAME "math"
/* [-0, +1, e] The math library. */
KOR_API int koropen_math(kor_State *L);
#define KOR_DBLIBNAME "debug"
/* [-0, +1, e] The debug library. */
KOR_API int koropen_debug(kor_State *L);
#define KOR_LOADLIBNAME "package"
/* [-0, +1, e] The package library; sets the global require. Reads the module
   paths from KOR_PATH_5_2 / KOR_PATH and KOR_CPATH_5_2 / KOR_CPATH unless the
   registry field "KOR_NOENV" is true. */
KOR_API int koropen_package(kor_State *L);

/* Opens every standard library into the state. */
/* [-0, +0, e] Opens every standard library as a global and a loaded module:
   base, package, coroutine, table, io, os, string, bit32, math, debug. */
KOR_API void korL_openlibs(kor_State *L);

#ifdef __cplusplus
}
#endif

#endif
