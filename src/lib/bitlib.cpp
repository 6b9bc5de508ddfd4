// bitlib.cpp -- the bit32 library: bitwise operations on 32-bit unsigned
// integers.
//
// Owns:   nothing.
// Never:  touches core structures; kor.h and korauxlib.h only.
// Called: koropen_bit32 from the library set or any host.
//
// Operands are reduced to 32 bits by korL_checkunsigned (rounded, modulo
// 2^32); results are pushed unsigned, so they lie in 0 .. 2^32 - 1.
// Displacements, fields and widths are taken as 64-bit integers and compared
// before any shift, so no shift by 32 or more, and no overflowing sum or
// negation, ever happens.
#include <cstdint>

#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

typedef kor_Unsigned b_uint;

constexpr int NBITS = 32;
constexpr b_uint ALLONES = 0xFFFFFFFFu;
static_assert(sizeof(b_uint) * 8 == NBITS);

// The low n bits set, for 1 <= n <= 32; split in two shifts so n = 32 works.
static inline b_uint mask(int n) { return ~((ALLONES << (n - 1)) << 1); }

// Any displacement of 32 or more clears everything; clamping keeps later
// negations in range.
static inline kor_Integer clampdisp(kor_Integer d) {
  return d < -NBITS ? -NBITS : (d > NBITS ? NBITS : d);
}

static b_uint andaux(kor_State *L) {
  int n = kor_gettop(L);
  b_uint r = ALLONES;
  for (int i = 1; i <= n; i++)
    r &= korL_checkunsigned(L, i);
  return r;
}

static int b_and(kor_State *L) {
  kor_pushunsigned(L, andaux(L));
  return 1;
}

static int b_test(kor_State *L) {
  kor_pushboolean(L, andaux(L) != 0);
  return 1;
}

static int b_or(kor_State *L) {
  int n = kor_gettop(L);
  b_uint r = 0;
  for (int i = 1; i <= n; i++)
    r |= korL_checkunsigned(L, i);
  kor_pushunsigned(L, r);
  return 1;
}

static int b_xor(kor_State *L) {
  int n = kor_gettop(L);
  b_uint r = 0;
  for (int i = 1; i <= n; i++)
    r ^= korL_checkunsigned(L, i);
  kor_pushunsigned(L, r);
  return 1;
}

static int b_not(kor_State *L) {
  b_uint r = ~korL_checkunsigned(L, 1);
  kor_pushunsigned(L, r);
  return 1;
}

// Logical shift: left for d >= 0, right for d < 0; d is already clamped.
static int b_shift(kor_State *L, b_uint r, kor_Integer d) {
  if (d < 0) {
    r = (d <= -NBITS) ? 0 : r >> static_cast<int>(-d);
  } else {
    r = (d >= NBITS) ? 0 : r << static_cast<int>(d);
  }
  kor_pushunsigned(L, r);
  return 1;
}

static int b_lshift(kor_State *L) {
  b_uint r = korL_checkunsigned(L, 1);
  return b_shift(L, r, clampdisp(korL_checkinteger(L, 2)));
}

static int b_rshift(kor_State *L) {
  b_uint r = korL_checkunsigned(L, 1);
  return b_shift(L, r, -clampdisp(korL_checkinteger(L, 2)));
}

static int b_arshift(kor_State *L) {
  b_uint r = korL_checkunsigned(L, 1);
  kor_Integer d = clampdisp(korL_checkinteger(L, 2));
  if (d < 0 || !(r & (static_cast<b_uint>(1) << (NBITS - 1)))) return b_shift(L, r, -d);
  if (d >= NBITS)
    r = ALLONES;
  else
    r = (r >> d) | ~(ALLONES >> d); // fill the vacated top bits with ones
  kor_pushunsigned(L, r);
  return 1;
}

// Rotation left by d mod 32 (the low five bits of d).
static int b_rot(kor_State *L, unsigned d) {
  b_uint r = korL_checkunsigned(L, 1);
  d &= NBITS - 1;
  if (d != 0) r = (r << d) | (r >> (NBITS - d));
  kor_pushunsigned(L, r);
  return 1;
}

static int b_lrot(kor_State *L) {
  uint64_t d = static_cast<uint64_t>(korL_checkinteger(L, 2));
  return b_rot(L, static_cast<unsigned>(d & (NBITS - 1)));
}

static int b_rrot(kor_State *L) {
  // Unsigned negation: a right rotation by d is a left rotation by -d mod 32.
  uint64_t d = 0 - static_cast<uint64_t>(korL_checkinteger(L, 2));
  return b_rot(L, static_cast<unsigned>(d & (NBITS - 1)));
}

// Reads the field at farg and the optional width after it; returns the field
// and stores the width. Afterwards 0 <= field, 1 <= width, field + width <= 32.
static int fieldargs(kor_State *L, int farg, int *width) {
  kor_Integer f = korL_checkinteger(L, farg);
  kor_Integer w = korL_optinteger(L, farg + 1, 1);
  korL_argcheck(L, 0 <= f, farg, "field cannot be negative");
  korL_argcheck(L, 0 < w, farg + 1, "width must be positive");
  // Written as a difference: f + w could overflow.
  if (f > NBITS - w) korL_error(L, "trying to access non-existent bits");
  *width = static_cast<int>(w);
  return static_cast<int>(f);
}

static int b_extract(kor_State *L) {
  int w;
  b_uint r = korL_checkunsigned(L, 1);
  int f = fieldargs(L, 2, &w);
  r = (r >> f) & mask(w);
  kor_pushunsigned(L, r);
  return 1;
}

static int b_replace(kor_State *L) {
  int w;
  b_uint r = korL_checkunsigned(L, 1);
  b_uint v = korL_checkunsigned(L, 2);
  int f = fieldargs(L, 3, &w);
  b_uint m = mask(w);
  v &= m;
  r = (r & ~(m << f)) | (v << f);
  kor_pushunsigned(L, r);
  return 1;
}

static const korL_Reg bitlib[] = {
    {"arshift", b_arshift}, {"band", b_and},        {"bnot", b_not},        {"bor", b_or},
    {"bxor", b_xor},        {"btest", b_test},      {"extract", b_extract}, {"lrotate", b_lrot},
    {"lshift", b_lshift},   {"replace", b_replace}, {"rrotate", b_rrot},    {"rshift", b_rshift},
    {nullptr, nullptr},
};

int koropen_bit32(kor_State *L) {
  korL_newlib(L, bitlib);
  return 1;
}
