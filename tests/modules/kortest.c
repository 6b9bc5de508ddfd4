/* kortest.c -- a native module for the package library's tests.
 *
 * Built as a shared object that links no Kor library: its kor_ and korL_ calls
 * bind, when it is loaded, to the core of the program that loads it. Its
 * openers give the tests of the opener-name rules something to find:
 * koropen_kortest (module "kortest") and koropen_kortest_sub ("kortest.sub").
 * Only the openers are exported; everything else is hidden. */
#include <stdio.h>
#include <string.h>

#include "korauxlib.h"

#define KT_TOKEN "kortest.Token"

/* add(a, b) -> a + b, through the argument checks of the loading core. */
static int kt_add(kor_State *L) {
  kor_pushnumber(L, korL_checknumber(L, 1) + korL_checknumber(L, 2));
  return 1;
}

/* token(name) -> a userdata whose finalizer prints its name, so a test sees
 * that the module's code is still there when the state closes. */
static int kt_token(kor_State *L) {
  size_t len;
  const char *name = korL_checklstring(L, 1, &len);
  char *block = (char *)kor_newuserdata(L, len + 1);
  memcpy(block, name, len + 1);
  korL_setmetatable(L, KT_TOKEN);
  return 1;
}

static int kt_token_gc(kor_State *L) {
  const char *name = (const char *)korL_checkudata(L, 1, KT_TOKEN);
  printf("kortest: token %s finalized\n", name);
  fflush(stdout);
  return 0;
}

/* write(file, text) -> true: writes text to an io library file through the
 * stream of its public record, as a module that needs a file's stream does. */
static int kt_write(kor_State *L) {
  korL_StreamHandle *h = (korL_StreamHandle *)korL_checkudata(L, 1, KOR_FILEHANDLE);
  const char *text = korL_checkstring(L, 2);
  if (h->closef == NULL) return korL_error(L, "kortest: the file is closed");
  return korL_fileresult(L, fputs(text, h->f) >= 0, NULL);
}

static const korL_Reg kt_funcs[] = {
    {"add", kt_add}, {"token", kt_token}, {"write", kt_write}, {NULL, NULL}};

/* Each opener's table tells the name it was opened by and the arguments of
 * the loader (the module name and the file name). INT_MAX comes from
 * <limits.h>, which kor.h includes. */
static int opentable(kor_State *L, const char *opener) {
  kor_settop(L, 2);
  korL_newlib(L, kt_funcs);
  kor_pushstring(L, opener);
  kor_setfield(L, -2, "opener");
  kor_pushvalue(L, 1);
  kor_setfield(L, -2, "modname");
  kor_pushvalue(L, 2);
  kor_setfield(L, -2, "filename");
  kor_pushinteger(L, INT_MAX);
  kor_setfield(L, -2, "intmax");
  if (korL_newmetatable(L, KT_TOKEN)) {
    kor_pushcfunction(L, kt_token_gc);
    kor_setfield(L, -2, "__gc");
  }
  kor_pop(L, 1);
  return 1;
}

KORMOD_API int koropen_kortest(kor_State *L) { return opentable(L, "koropen_kortest"); }

KORMOD_API int koropen_kortest_sub(kor_State *L) { return opentable(L, "koropen_kortest_sub"); }
