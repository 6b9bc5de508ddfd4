// object.cpp -- primitives shared by every part of the core: raw equality,
// numerals, floating-point bytes, the ceiling logarithm, raw arithmetic,
// formatted messages on the stack and printable chunk ids.

#include "core/object.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "core/mem.h"
#include "core/state.h"
#include "core/string.h"
#include "exec/debug.h"
#include "exec/do.h"
#include "exec/vm.h"

const Value korO_nilobject_ = {{nullptr}, KOR_TNIL};

// ---- floating-point bytes --------------------------------------------------

int korO_int2fb(unsigned int x) {
  if (x < 8) return static_cast<int>(x);
  int e = 0;
  while (x >= 0x10) {
    // Halve rounding upwards; written so that x = UINT_MAX cannot wrap.
    x = (x >> 1) + (x & 1u);
    e++;
  }
  return ((e + 1) << 3) | (static_cast<int>(x) - 8);
}

int korO_fb2int(int x) {
  int e = (x >> 3) & 0x1f;
  if (e == 0) return x;
  // A byte may decode past the int range (exponents up to 31): saturate
  // instead of overflowing; no valid size is that large anyway.
  unsigned long long v = static_cast<unsigned long long>((x & 7) + 8) << (e - 1);
  return v > static_cast<unsigned long long>(MAX_INT) ? MAX_INT : static_cast<int>(v);
}

// ---- ceiling logarithm -----------------------------------------------------

static constexpr std::array<kor_byte, 256> make_bitlengths() {
  std::array<kor_byte, 256> t{};
  for (int i = 1; i < 256; i++)
    t[i] = static_cast<kor_byte>(t[i / 2] + 1);
  return t;
}
static constexpr std::array<kor_byte, 256> bitlength = make_bitlengths();

int korO_ceillog2(unsigned int x) {
  int l = 0;
  x--;
  while (x >= 256) {
    l += 8;
    x >>= 8;
  }
  return l + bitlength[x];
}

// ---- raw arithmetic ----------------------------------------------------------

kor_Number korO_arith(int op, kor_Number v1, kor_Number v2) {
  switch (op) {
  case KOR_OPADD:
    return v1 + v2;
  case KOR_OPSUB:
    return v1 - v2;
  case KOR_OPMUL:
    return v1 * v2;
  case KOR_OPDIV:
    return v1 / v2;
  case KOR_OPMOD:
    return v1 - std::floor(v1 / v2) * v2;
  case KOR_OPPOW:
    return std::pow(v1, v2);
  case KOR_OPUNM:
    return -v1;
  default:
    return 0;
  }
}

// ---- raw equality ------------------------------------------------------------

int korO_rawequalObj(const Value *t1, const Value *t2) {
  if (rawtt(t1) != rawtt(t2)) return 0;
  switch (ttype(t1)) {
  case KOR_TNIL:
    return 1;
  case KOR_TBOOLEAN:
    return bvalue(t1) == bvalue(t2);
  case KOR_TNUMBER:
    return nvalue(t1) == nvalue(t2);
  case KOR_TLIGHTUSERDATA:
    return pvalue(t1) == pvalue(t2);
  case KOR_TLIGHTCFUNC:
    return fvalue(t1) == fvalue(t2);
  case KOR_TLONGSTR:
    return korS_eqlngstr(rawtsvalue(t1), rawtsvalue(t2));
  default:
    return gcvalue(t1) == gcvalue(t2);
  }
}

// ---- numerals ----------------------------------------------------------------

// The lexer's space class: blank, \t, \n, \v, \f, \r.
static inline bool kisspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
static inline bool kisdigit(int c) { return c >= '0' && c <= '9'; }
static inline bool kisxdigit(int c) {
  return kisdigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

int korO_hexavalue(int c) {
  if (kisdigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

static bool isneg(const char **s) {
  if (**s == '-') {
    (*s)++;
    return true;
  }
  if (**s == '+') (*s)++;
  return false;
}

static kor_Number readhexa(const char **s, kor_Number r, long long *count) {
  for (; kisxdigit(static_cast<unsigned char>(**s)); (*s)++) {
    r = r * 16.0 + static_cast<kor_Number>(korO_hexavalue(static_cast<unsigned char>(**s)));
    (*count)++;
  }
  return r;
}

// Decimal exponent digits stop accumulating past this bound, far beyond any
// exponent with a finite nonzero result, so the sum can never overflow.
static constexpr long long KOR_MAXEXPACCUM = 1LL << 40;

kor_Number kor_strx2number(const char *s, char **endptr) {
  kor_Number r = 0.0;
  long long e = 0, i = 0;
  *endptr = const_cast<char *>(s); // nothing is valid yet
  while (kisspace(static_cast<unsigned char>(*s)))
    s++;
  bool neg = isneg(&s);
  if (!(s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))) return 0.0;
  s += 2;
  r = readhexa(&s, r, &i);
  if (*s == '.') {
    s++;
    r = readhexa(&s, r, &e);
  }
  if (i == 0 && e == 0) return 0.0; // no digit at all
  e *= -4;                          // each fractional digit is 4 bits
  *endptr = const_cast<char *>(s);
  if (*s == 'p' || *s == 'P') {
    long long exp1 = 0;
    s++;
    bool neg1 = isneg(&s);
    if (kisdigit(static_cast<unsigned char>(*s))) {
      // The exponent saturates instead of wrapping: 0x1p4294967300 is inf.
      while (kisdigit(static_cast<unsigned char>(*s))) {
        if (exp1 < KOR_MAXEXPACCUM) exp1 = exp1 * 10 + (*s - '0');
        s++;
      }
      e += neg1 ? -exp1 : exp1;
      *endptr = const_cast<char *>(s);
    }
  }
  if (neg) r = -r;
  // ldexp takes an int; past +-2^20 every mantissa already gives 0 or inf.
  if (e > (1 << 20)) e = 1 << 20;
  if (e < -(1 << 20)) e = -(1 << 20);
  return std::ldexp(r, static_cast<int>(e));
}

int korO_str2d(const char *s, size_t len, kor_Number *result) {
  char *endptr;
  // Reject the infinity and not-a-number spellings the C library accepts.
  if (std::memchr(s, 'n', len) || std::memchr(s, 'N', len)) return 0;
  if (std::memchr(s, 'x', len) || std::memchr(s, 'X', len))
    *result = kor_strx2number(s, &endptr);
  else
    *result = std::strtod(s, &endptr);
  if (endptr == s) return 0;
  while (kisspace(static_cast<unsigned char>(*endptr)))
    endptr++;
  return endptr == s + len;
}

// ---- formatted messages --------------------------------------------------------

static void pushstr(kor_State *L, const char *str, size_t l) {
  // Create first, then occupy the slot: the collector may run in between.
  StringObject *ts = korS_newlstr(L, str, l);
  setsvalue(L, L->top, ts);
  L->top++;
}

const char *korO_pushvfstring(kor_State *L, const char *fmt, va_list argp) {
  int n = 0;
  for (;;) {
    const char *e = std::strchr(fmt, '%');
    if (e == nullptr) break;
    korD_checkstack(L, 2); // literal text + directive value
    pushstr(L, fmt, static_cast<size_t>(e - fmt));
    switch (e[1]) {
    case 's': {
      const char *s = va_arg(argp, char *);
      if (s == nullptr) s = "(null)";
      pushstr(L, s, std::strlen(s));
      break;
    }
    case 'c': {
      char buff = static_cast<char>(va_arg(argp, int));
      pushstr(L, &buff, 1);
      break;
    }
    case 'd': {
      setnvalue(L->top, static_cast<kor_Number>(va_arg(argp, int)));
      L->top++;
      break;
    }
    case 'f': {
      setnvalue(L->top, static_cast<kor_Number>(va_arg(argp, kor_Number)));
      L->top++;
      break;
    }
    case 'p': {
      char buff[4 * sizeof(void *) + 8];
      int l = std::snprintf(buff, sizeof buff, "%p", va_arg(argp, void *));
      pushstr(L, buff, static_cast<size_t>(l));
      break;
    }
    case '%': {
      pushstr(L, "%", 1);
      break;
    }
    default:
      korG_runerror(L, "invalid option '%%%c' to 'kor_pushfstring'", e[1]);
    }
    n += 2;
    fmt = e + 2;
  }
  korD_checkstack(L, 1);
  pushstr(L, fmt, std::strlen(fmt));
  if (n > 0) korV_concat(L, n + 1);
  return svalue(L->top - 1);
}

const char *korO_pushfstring(kor_State *L, const char *fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  const char *msg = korO_pushvfstring(L, fmt, argp);
  va_end(argp);
  return msg;
}

// ---- chunk ids -------------------------------------------------------------------

#define RETS  "..."
#define PRE   "[string \""
#define POS   "\"]"
#define LL(x) (sizeof(x) / sizeof(char) - 1)

static inline char *addstr(char *out, const char *s, size_t l) {
  std::memcpy(out, s, l);
  return out + l;
}

void korO_chunkid(char *out, const char *source, size_t bufflen) {
  size_t l = std::strlen(source);
  if (*source == '=') { // used literally
    if (l <= bufflen) {
      std::memcpy(out, source + 1, l); // the terminator comes along
    } else {
      out = addstr(out, source + 1, bufflen - 1);
      *out = '\0';
    }
  } else if (*source == '@') { // a file name: keep its end
    if (l <= bufflen) {
      std::memcpy(out, source + 1, l);
    } else {
      out = addstr(out, RETS, LL(RETS));
      bufflen -= LL(RETS);
      std::memcpy(out, source + 1 + l - bufflen, bufflen);
    }
  } else { // source text: first line, quoted
    const char *nl = std::strchr(source, '\n');
    out = addstr(out, PRE, LL(PRE));
    bufflen -= LL(PRE RETS POS) + 1; // room for prefix, suffix and terminator
    if (l < bufflen && nl == nullptr) {
      out = addstr(out, source, l);
    } else {
      if (nl != nullptr) l = static_cast<size_t>(nl - source);
      if (l > bufflen) l = bufflen;
      out = addstr(out, source, l);
      out = addstr(out, RETS, LL(RETS));
    }
    std::memcpy(out, POS, LL(POS) + 1);
  }
}

// Writes n as the number format "%.14g" does. Integral values of at most 14
// digits, the usual case, print as plain integers in that format, so they are
// written directly; -0 and everything else go through the format.
int korO_number2text(char *s, kor_Number n) {
  if (n > -1e14 && n < 1e14) {
    long long v = static_cast<long long>(n); // in range, so defined
    if (static_cast<kor_Number>(v) == n && !(v == 0 && std::signbit(n))) {
      unsigned long long u =
          (v < 0) ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
      char digits[16];
      int nd = 0;
      do {
        digits[nd++] = static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
      } while (u != 0);
      int len = 0;
      if (v < 0) s[len++] = '-';
      while (nd > 0)
        s[len++] = digits[--nd];
      s[len] = '\0';
      return len;
    }
  }
  return kor_number2str(s, n);
}
