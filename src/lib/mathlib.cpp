// mathlib.cpp -- the math library: the C mathematics functions for the number
// type, random numbers, min and max, and the constants pi and huge.
//
// Owns:   nothing; random and randomseed share the C library's generator.
// Never:  touches core structures; kor.h and korauxlib.h only.
// Called: koropen_math from the library set or any host.
#include <cmath>
#include <cstdlib>

#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

constexpr kor_Number PI = 3.141592653589793238462643383279502884;
constexpr kor_Number RADIANS_PER_DEGREE = PI / 180.0;

static int math_abs(kor_State *L) {
  kor_pushnumber(L, std::fabs(korL_checknumber(L, 1)));
  return 1;
}

static int math_sin(kor_State *L) {
  kor_pushnumber(L, std::sin(korL_checknumber(L, 1)));
  return 1;
}

static int math_sinh(kor_State *L) {
  kor_pushnumber(L, std::sinh(korL_checknumber(L, 1)));
  return 1;
}

static int math_cos(kor_State *L) {
  kor_pushnumber(L, std::cos(korL_checknumber(L, 1)));
  return 1;
}

static int math_cosh(kor_State *L) {
  kor_pushnumber(L, std::cosh(korL_checknumber(L, 1)));
  return 1;
}

static int math_tan(kor_State *L) {
  kor_pushnumber(L, std::tan(korL_checknumber(L, 1)));
  return 1;
}

static int math_tanh(kor_State *L) {
  kor_pushnumber(L, std::tanh(korL_checknumber(L, 1)));
  return 1;
}

static int math_asin(kor_State *L) {
  kor_pushnumber(L, std::asin(korL_checknumber(L, 1)));
  return 1;
}

static int math_acos(kor_State *L) {
  kor_pushnumber(L, std::acos(korL_checknumber(L, 1)));
  return 1;
}

static int math_atan(kor_State *L) {
  kor_pushnumber(L, std::atan(korL_checknumber(L, 1)));
  return 1;
}

static int math_atan2(kor_State *L) {
  kor_Number y = korL_checknumber(L, 1);
  kor_Number x = korL_checknumber(L, 2);
  kor_pushnumber(L, std::atan2(y, x));
  return 1;
}

static int math_ceil(kor_State *L) {
  kor_pushnumber(L, std::ceil(korL_checknumber(L, 1)));
  return 1;
}

static int math_floor(kor_State *L) {
  kor_pushnumber(L, std::floor(korL_checknumber(L, 1)));
  return 1;
}

static int math_fmod(kor_State *L) {
  kor_Number a = korL_checknumber(L, 1);
  kor_Number b = korL_checknumber(L, 2);
  kor_pushnumber(L, std::fmod(a, b));
  return 1;
}

static int math_modf(kor_State *L) {
  kor_Number ip;
  kor_Number fp = std::modf(korL_checknumber(L, 1), &ip);
  kor_pushnumber(L, ip);
  kor_pushnumber(L, fp);
  return 2;
}

static int math_sqrt(kor_State *L) {
  kor_pushnumber(L, std::sqrt(korL_checknumber(L, 1)));
  return 1;
}

static int math_pow(kor_State *L) {
  kor_Number x = korL_checknumber(L, 1);
  kor_Number y = korL_checknumber(L, 2);
  kor_pushnumber(L, std::pow(x, y));
  return 1;
}

static int math_log(kor_State *L) {
  kor_Number x = korL_checknumber(L, 1);
  kor_Number res;
  if (kor_isnoneornil(L, 2)) {
    res = std::log(x);
  } else {
    kor_Number base = korL_checknumber(L, 2);
    // The base-10 function is exact on powers of ten where the quotient is not.
    if (base == 10.0)
      res = std::log10(x);
    else
      res = std::log(x) / std::log(base);
  }
  kor_pushnumber(L, res);
  return 1;
}

static int math_exp(kor_State *L) {
  kor_pushnumber(L, std::exp(korL_checknumber(L, 1)));
  return 1;
}

static int math_deg(kor_State *L) {
  kor_pushnumber(L, korL_checknumber(L, 1) / RADIANS_PER_DEGREE);
  return 1;
}

static int math_rad(kor_State *L) {
  kor_pushnumber(L, korL_checknumber(L, 1) * RADIANS_PER_DEGREE);
  return 1;
}

static int math_frexp(kor_State *L) {
  int e;
  kor_pushnumber(L, std::frexp(korL_checknumber(L, 1), &e));
  kor_pushinteger(L, e);
  return 2;
}

static int math_ldexp(kor_State *L) {
  kor_Number x = korL_checknumber(L, 1);
  // The exponent keeps its low 32 bits, as an int.
  int e = static_cast<int>(static_cast<uint32_t>(korL_checkinteger(L, 2)));
  kor_pushnumber(L, std::ldexp(x, e));
  return 1;
}

// A NaN after the first argument never replaces the running value: it
// compares neither less nor greater.
static int math_min(kor_State *L) {
  int n = kor_gettop(L);
  kor_Number dmin = korL_checknumber(L, 1);
  for (int i = 2; i <= n; i++) {
    kor_Number d = korL_checknumber(L, i);
    if (d < dmin) dmin = d;
  }
  kor_pushnumber(L, dmin);
  return 1;
}

static int math_max(kor_State *L) {
  int n = kor_gettop(L);
  kor_Number dmax = korL_checknumber(L, 1);
  for (int i = 2; i <= n; i++) {
    kor_Number d = korL_checknumber(L, i);
    if (d > dmax) dmax = d;
  }
  kor_pushnumber(L, dmax);
  return 1;
}

static int math_random(kor_State *L) {
  // Scaled by the generator's own range, so every value of a wide interval is
  // reachable; r lies in [0, 1).
  kor_Number r =
      static_cast<kor_Number>(std::rand() % RAND_MAX) / static_cast<kor_Number>(RAND_MAX);
  switch (kor_gettop(L)) {
  case 0:
    kor_pushnumber(L, r);
    break;
  case 1: {
    kor_Number u = korL_checknumber(L, 1);
    korL_argcheck(L, 1.0 <= u, 1, "interval is empty");
    kor_pushnumber(L, std::floor(r * u) + 1.0);
    break;
  }
  case 2: {
    kor_Number l = korL_checknumber(L, 1);
    kor_Number u = korL_checknumber(L, 2);
    korL_argcheck(L, l <= u, 2, "interval is empty");
    kor_pushnumber(L, std::floor(r * (u - l + 1)) + l);
    break;
  }
  default:
    return korL_error(L, "wrong number of arguments");
  }
  return 1;
}

static int math_randomseed(kor_State *L) {
  std::srand(korL_checkunsigned(L, 1));
  // The first value after seeding is poorly mixed on some generators.
  (void)std::rand();
  return 0;
}

static const korL_Reg mathlib[] = {
    {"abs", math_abs},       {"acos", math_acos},
    {"asin", math_asin},     {"atan2", math_atan2},
    {"atan", math_atan},     {"ceil", math_ceil},
    {"cosh", math_cosh},     {"cos", math_cos},
    {"deg", math_deg},       {"exp", math_exp},
    {"floor", math_floor},   {"fmod", math_fmod},
    {"frexp", math_frexp},   {"ldexp", math_ldexp},
    {"log", math_log},       {"max", math_max},
    {"min", math_min},       {"modf", math_modf},
    {"pow", math_pow},       {"rad", math_rad},
    {"random", math_random}, {"randomseed", math_randomseed},
    {"sinh", math_sinh},     {"sin", math_sin},
    {"sqrt", math_sqrt},     {"tanh", math_tanh},
    {"tan", math_tan},       {nullptr, nullptr},
};

int koropen_math(kor_State *L) {
  korL_newlib(L, mathlib);
  kor_pushnumber(L, PI);
  kor_setfield(L, -2, "pi");
  kor_pushnumber(L, HUGE_VAL);
  kor_setfield(L, -2, "huge");
  return 1;
}
