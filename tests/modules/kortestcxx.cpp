// kortestcxx.cpp -- a native module written in C++ for the package library's
// tests. Its opener is found only if KORMOD_API gives it C linkage: without
// that its symbol would be a mangled name.
#include "korauxlib.h"

namespace {

int twice(kor_State *L) {
  kor_pushinteger(L, 2 * korL_checkinteger(L, 1));
  return 1;
}

const korL_Reg funcs[] = {{"twice", twice}, {nullptr, nullptr}};

} // namespace

KORMOD_API int koropen_kortestcxx(kor_State *L) {
  korL_newlib(L, funcs);
  return 1;
}
