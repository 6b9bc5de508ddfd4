/* korlib.h -- openers of the standard libraries. */
#ifndef KORLIB_H
#define KORLIB_H

#include "kor.h"

#ifdef __cplusplus
extern "C" {
#endif

KOR_API int koropen_base(kor_State *L);
#define KOR_COLIBNAME "coroutine"
KOR_API int koropen_coroutine(kor_State *L);
#define KOR_TABLIBNAME "table"
KOR_API int koropen_table(kor_State *L);
#define KOR_IOLIBNAME "io"
KOR_API int koropen_io(kor_State *L);
#define KOR_OSLIBNAME "os"
KOR_API int koropen_os(kor_State *L);
#define KOR_STRLIBNAME "string"
KOR_API int koropen_string(kor_State *L);
#define KOR_BITLIBNAME "bit32"
KOR_API int koropen_bit32(kor_State *L);
#define KOR_MATHLIBNAME "math"
KOR_API int koropen_math(kor_State *L);
#define KOR_DBLIBNAME "debug"
KOR_API int koropen_debug(kor_State *L);
#define KOR_LOADLIBNAME "package"
KOR_API int koropen_package(kor_State *L);

/* Opens every standard library into the state. */
KOR_API void korL_openlibs(kor_State *L);

#ifdef __cplusplus
}
#endif

#endif
