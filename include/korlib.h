/* korlib.h -- openers of the standard libraries. */
#ifndef KORLIB_H
#define KORLIB_H

#include "kor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The openers share the kor_CFunction signature, so they can be pushed as C functions or given to
   korL_requiref, with the name macro above each as the module name. This one has no such macro. */
int koropen_base(kor_State *L);
#define KOR_COLIBNAME "coroutine"
int koropen_coroutine(kor_State *L);
#define KOR_TABLIBNAME "table"
int koropen_table(kor_State *L);
#define KOR_IOLIBNAME "io"
int koropen_io(kor_State *L);
#define KOR_OSLIBNAME "os"
int koropen_os(kor_State *L);
#define KOR_STRLIBNAME "string"
int koropen_string(kor_State *L);
#define KOR_BITLIBNAME "bit32"
int koropen_bit32(kor_State *L);
#define KOR_MATHLIBNAME "math"
int koropen_math(kor_State *L);
#define KOR_DBLIBNAME "debug"
int koropen_debug(kor_State *L);
#define KOR_LOADLIBNAME "package"
int koropen_package(kor_State *L);

/* Opens every standard library into the state. */
void korL_openlibs(kor_State *L);

#ifdef __cplusplus
}
#endif

#endif
