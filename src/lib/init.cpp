// init.cpp -- the library set: korL_openlibs opens every standard library in
// a fixed order and fills the preload table.
//
// Owns:   the two lists of libraries below.
// Never:  touches core structures; kor.h, korauxlib.h and korlib.h only.
// Called: by hosts (the kor program) once, after creating the universe.
#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

// Opened, stored in "_LOADED" and set as globals, in this order.
static const korL_Reg loadedlibs[] = {
    {"_G", koropen_base},
    {KOR_LOADLIBNAME, koropen_package},
    {KOR_COLIBNAME, koropen_coroutine},
    {KOR_TABLIBNAME, koropen_table},
    {KOR_IOLIBNAME, koropen_io},
    {KOR_OSLIBNAME, koropen_os},
    {KOR_STRLIBNAME, koropen_string},
    {KOR_BITLIBNAME, koropen_bit32},
    {KOR_MATHLIBNAME, koropen_math},
    {KOR_DBLIBNAME, koropen_debug},
    {nullptr, nullptr},
};

// Only made available to require, not opened. None in this build.
static const korL_Reg preloadedlibs[] = {
    {nullptr, nullptr},
};

void korL_openlibs(kor_State *L) {
  for (const korL_Reg *lib = loadedlibs; lib->func != nullptr; lib++) {
    korL_requiref(L, lib->name, lib->func, 1);
    kor_pop(L, 1);
  }
  korL_getsubtable(L, KOR_REGISTRYINDEX, "_PRELOAD");
  for (const korL_Reg *lib = preloadedlibs; lib->func != nullptr; lib++) {
    kor_pushcfunction(L, lib->func);
    kor_setfield(L, -2, lib->name);
  }
  kor_pop(L, 1);
}
