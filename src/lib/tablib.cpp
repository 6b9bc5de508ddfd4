// tablib.cpp -- the table library: list operations on tables used as
// sequences (concat, insert, remove, pack, unpack, sort).
//
// Owns:   nothing; every element access is raw, the length comes from the
//         length operator with "__len" (korL_len).
// Never:  touches a table's internals; kor.h and korauxlib.h only.
// Called: koropen_table from the library set or any host.
//
// Positions are computed in 64 bits, so index arithmetic near the ends of the
// integer range never overflows; keys outside the int range are reached
// through number keys.
#include <climits>
#include <cstdint>
#include <cstring>

#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

static inline bool fitsint(kor_Integer i) { return INT_MIN <= i && i <= INT_MAX; }

// Pushes the raw t[i] of the table at the absolute index t.
static inline void geti(kor_State *L, int t, kor_Integer i) {
  if (fitsint(i)) {
    kor_rawgeti(L, t, static_cast<int>(i));
  } else {
    kor_pushnumber(L, static_cast<kor_Number>(i));
    kor_rawget(L, t);
  }
}

// Raw t[i] = top value of the table at the absolute index t; pops the value.
static inline void seti(kor_State *L, int t, kor_Integer i) {
  if (fitsint(i)) {
    kor_rawseti(L, t, static_cast<int>(i));
  } else {
    kor_pushnumber(L, static_cast<kor_Number>(i));
    kor_insert(L, -2);
    kor_rawset(L, t);
  }
}

// Loops over many elements count them as work for the host's interrupt, one
// batch at a time so that a short loop pays nothing.
#define WORKBATCH 1024
// Counts one element; left is the loop's own countdown, from WORKBATCH.
static inline void countwork(kor_State *L, int *left) {
  if (--*left == 0) {
    kor_checkinterrupt(L, WORKBATCH);
    *left = WORKBATCH;
  }
}

static int tinsert(kor_State *L) {
  korL_checktype(L, 1, KOR_TTABLE);
  kor_Integer e = static_cast<kor_Integer>(korL_len(L, 1)) + 1; // first empty element
  kor_Integer pos;
  switch (kor_gettop(L)) {
  case 2:
    pos = e;
    break;
  case 3: {
    pos = korL_checkinteger(L, 2);
    korL_argcheck(L, 1 <= pos && pos <= e, 2, "position out of bounds");
    int left = WORKBATCH;
    for (kor_Integer i = e; i > pos; i--) {
      countwork(L, &left);
      geti(L, 1, i - 1);
      seti(L, 1, i);
    }
    break;
  }
  default:
    return korL_error(L, "wrong number of arguments to 'insert'");
  }
  seti(L, 1, pos);
  return 0;
}

static int tremove(kor_State *L) {
  korL_checktype(L, 1, KOR_TTABLE);
  kor_Integer size = korL_len(L, 1);
  kor_Integer pos = korL_optinteger(L, 2, size);
  // size + 1 cannot overflow: korL_len gives an int.
  if (pos != size) korL_argcheck(L, 1 <= pos && pos <= size + 1, 1, "position out of bounds");
  geti(L, 1, pos);
  int left = WORKBATCH;
  for (; pos < size; pos++) {
    countwork(L, &left);
    geti(L, 1, pos + 1);
    seti(L, 1, pos);
  }
  kor_pushnil(L);
  seti(L, 1, pos);
  return 1;
}

// Raises the error for a non-text element at index i (value on the top).
static int invalidvalue(kor_State *L, kor_Integer i) {
  if (fitsint(i))
    return korL_error(L, "invalid value (%s) at index %d in table for 'concat'",
                      korL_typename(L, -1), static_cast<int>(i));
  return korL_error(L, "invalid value (%s) at index %f in table for 'concat'", korL_typename(L, -1),
                    static_cast<kor_Number>(i));
}

// Appends the piece s[0..l) to the buffer. Only a piece that does not fit
// makes the buffer grow, and only then can code run (a collector step with
// finalizers); the piece itself stays valid, being the top value or an
// argument.
static inline void addpiece(korL_Buffer *b, const char *s, size_t l, bool ontop) {
  if (b->capacity - b->length >= l) {
    std::memcpy(b->chars + b->length, s, l);
    korL_addsize(b, l);
    if (ontop) kor_pop(b->state, 1);
  } else if (ontop) {
    korL_addvalue(b); // moves the value below a grown block and pops it
  } else {
    korL_addlstring(b, s, l);
  }
}

// Copies n bytes. The short pieces most joins are made of are copied with a
// few fixed-size moves, two of them overlapping, in place of a call.
static inline void copypiece(char *d, const char *s, size_t n) {
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(d, s, 2);
    std::memcpy(d + n - 2, s + n - 2, 2);
  } else if (n == 1) {
    *d = *s;
  }
}

// Writes t[i..last] joined by sep into out[0..size) and returns true when
// that fills it exactly. Elements are read raw, without a push, so no code
// runs meanwhile and every piece stays valid while it is copied. False when
// an element is no text or the sizes differ: the table is no longer the one
// the sizes were taken from.
static bool writejoined(kor_State *L, kor_Integer i, kor_Integer last, const char *sep, size_t lsep,
                        char *out, size_t size) {
  char text[KOR_NUMBERTEXTSIZE];
  char *p = out;
  size_t room = size;
  for (kor_Integer k = i;; k++) {
    size_t l;
    const char *s = kor_rawgetitext(L, 1, k, text, &l);
    if (s == nullptr || l > room) return false;
    copypiece(p, s, l);
    p += l;
    room -= l;
    if (k == last) break;
    if (lsep > room) return false;
    if (lsep == 1) // the usual separator, one byte
      *p = *sep;
    else
      copypiece(p, sep, lsep);
    p += lsep;
    room -= lsep;
  }
  return room == 0;
}

// Builds the join in a buffer that grows as needed, each element pushed and
// checked as it is written; growing the buffer may run finalizers again, so
// no size is taken for granted. For a table that changed under tconcat.
static int concatbybuffer(kor_State *L, kor_Integer i, kor_Integer last, const char *sep,
                          size_t lsep, size_t sizehint) {
  char text[KOR_NUMBERTEXTSIZE];
  korL_Buffer b;
  korL_buffinitsize(L, &b, sizehint);
  for (kor_Integer k = i;; k++) {
    geti(L, 1, k);
    size_t l;
    int t = kor_type(L, -1);
    if (t == KOR_TNUMBER) {
      l = kor_numbertext(kor_tonumber(L, -1), text);
      kor_pop(L, 1); // a growing buffer has to be the top value
      addpiece(&b, text, l, false);
    } else if (t == KOR_TSTRING) {
      const char *s = kor_tolstring(L, -1, &l);
      addpiece(&b, s, l, true);
    } else {
      return invalidvalue(L, k);
    }
    if (k == last) break;
    addpiece(&b, sep, lsep, false);
  }
  korL_pushresult(&b);
  return 1;
}

// Results up to this size are written on the C stack and copied into the
// string: short strings are interned, so they cannot be written in place.
#define SMALLJOIN 64

// A first pass checks every element and adds up the exact size; the result
// is then one string of that size, written in place. Making it may run
// finalizers, which can change the table: the writing pass checks every
// element and size again and, when they no longer hold, the string is
// dropped and the join built again from the table as it is then.
static int tconcat(kor_State *L) {
  size_t lsep;
  const char *sep = korL_optlstring(L, 2, "", &lsep);
  korL_checktype(L, 1, KOR_TTABLE);
  kor_Integer i = korL_optinteger(L, 3, 1);
  kor_Integer last = kor_isnoneornil(L, 4) ? korL_len(L, 1) : korL_checkinteger(L, 4);
  if (i > last) {
    kor_pushliteral(L, "");
    return 1;
  }
  char text[KOR_NUMBERTEXTSIZE];
  size_t total = 0;
  int left = WORKBATCH; // the first pass counts the work of both
  for (kor_Integer k = i;; k++) {
    countwork(L, &left);
    size_t l;
    if (kor_rawgetitext(L, 1, k, text, &l) == nullptr) {
      geti(L, 1, k);
      return invalidvalue(L, k);
    }
    if (l > SIZE_MAX - total) korL_error(L, "buffer too large");
    total += l;
    if (k == last) break;
    if (lsep > SIZE_MAX - total) korL_error(L, "buffer too large");
    total += lsep;
  }
  if (total <= SMALLJOIN) {
    char small[SMALLJOIN];
    // Nothing ran since the first pass: the sizes hold.
    writejoined(L, i, last, sep, lsep, small, total);
    kor_pushlstring(L, small, total);
    return 1;
  }
  char *out = kor_beginstring(L, total);
  if (writejoined(L, i, last, sep, lsep, out, total)) {
    kor_endstring(L);
    return 1;
  }
  kor_pop(L, 1); // never finished, never seen
  return concatbybuffer(L, i, last, sep, lsep, total);
}

static int pack(kor_State *L) {
  int n = kor_gettop(L);
  kor_checkinterrupt(L, n);
  kor_createtable(L, n, 1);
  kor_pushinteger(L, n);
  kor_setfield(L, -2, "n");
  if (n > 0) {
    kor_pushvalue(L, 1);
    kor_rawseti(L, -2, 1);
    kor_replace(L, 1);
    for (int i = n; i >= 2; i--)
      kor_rawseti(L, 1, i);
  }
  return 1;
}

static int unpack(kor_State *L) {
  korL_checktype(L, 1, KOR_TTABLE);
  kor_Integer i = korL_optinteger(L, 2, 1);
  kor_Integer e = kor_isnoneornil(L, 3) ? korL_len(L, 1) : korL_checkinteger(L, 3);
  if (i > e) return 0;
  // With i <= e the unsigned difference is exact, whatever the signs.
  uint64_t n = static_cast<uint64_t>(e) - static_cast<uint64_t>(i);
  if (n >= static_cast<uint64_t>(INT_MAX) || !kor_checkstack(L, static_cast<int>(n + 1)))
    return korL_error(L, "too many results to unpack");
  kor_checkinterrupt(L, static_cast<int>(n));
  for (; i < e; i++)
    geti(L, 1, i);
  geti(L, 1, e);
  return static_cast<int>(n + 1);
}

// Stores the top value at t[i] and the one below it at t[j].
static void set2(kor_State *L, kor_Integer i, kor_Integer j) {
  seti(L, 1, i);
  seti(L, 1, j);
}

// True when the value at a is less than the value at b (both negative indices).
static int sort_comp(kor_State *L, int a, int b) {
  if (!kor_isnil(L, 2)) {
    kor_pushvalue(L, 2);
    kor_pushvalue(L, a - 1); // a and b moved down by the pushed function
    kor_pushvalue(L, b - 2);
    kor_call(L, 2, 1);
    int res = kor_toboolean(L, -1);
    kor_pop(L, 1);
    return res;
  }
  return kor_compare(L, a, b, KOR_OPLT);
}

// Quicksort of t[l..u] with a median-of-three pivot. The smaller part is the
// recursive one, so the depth stays logarithmic and each level holds at most
// three values on the stack besides a comparison call.
static void auxsort(kor_State *L, kor_Integer l, kor_Integer u) {
  while (l < u) {
    // A partition is work for the interrupt; the small ones are paid for by
    // the larger ones they come from.
    if (u - l >= WORKBATCH)
      kor_checkinterrupt(L, u - l > INT_MAX ? INT_MAX : static_cast<int>(u - l));
    geti(L, 1, l);
    geti(L, 1, u);
    if (sort_comp(L, -1, -2)) // t[u] < t[l]?
      set2(L, l, u);
    else
      kor_pop(L, 2);
    if (u - l == 1) break;
    kor_Integer m = l + (u - l) / 2;
    geti(L, 1, m);
    geti(L, 1, l);
    if (sort_comp(L, -2, -1)) { // t[m] < t[l]?
      set2(L, m, l);
    } else {
      kor_pop(L, 1);
      geti(L, 1, u);
      if (sort_comp(L, -1, -2)) // t[u] < t[m]?
        set2(L, m, u);
      else
        kor_pop(L, 2);
    }
    if (u - l == 2) break;
    geti(L, 1, m); // the pivot, kept on the stack during the partition
    kor_pushvalue(L, -1);
    geti(L, 1, u - 1);
    set2(L, m, u - 1);
    // Invariant: t[l..i] <= P <= t[j..u]. Each round moves i up and j down,
    // so the loop ends even under an inconsistent order; the bound checks keep
    // both inside l..u.
    kor_Integer i = l;
    kor_Integer j = u - 1;
    for (;;) {
      geti(L, 1, ++i);
      while (sort_comp(L, -1, -2)) {
        if (i >= u) korL_error(L, "invalid order function for sorting");
        kor_pop(L, 1);
        geti(L, 1, ++i);
      }
      geti(L, 1, --j);
      while (sort_comp(L, -3, -1)) {
        if (j <= l) korL_error(L, "invalid order function for sorting");
        kor_pop(L, 1);
        geti(L, 1, --j);
      }
      if (j < i) {
        kor_pop(L, 3); // pivot, t[i], t[j]
        break;
      }
      set2(L, i, j);
    }
    geti(L, 1, u - 1);
    geti(L, 1, i);
    set2(L, u - 1, i);
    if (i - l < u - i) {
      auxsort(L, l, i - 1);
      l = i + 1;
    } else {
      auxsort(L, i + 1, u);
      u = i - 1;
    }
  }
}

static int sort(kor_State *L) {
  korL_checktype(L, 1, KOR_TTABLE);
  int n = korL_len(L, 1);
  korL_checkstack(L, 40, "");
  if (!kor_isnoneornil(L, 2)) korL_checktype(L, 2, KOR_TFUNCTION);
  kor_settop(L, 2);
  auxsort(L, 1, n);
  return 0;
}

static const korL_Reg tab_funcs[] = {
    {"concat", tconcat}, {"insert", tinsert}, {"pack", pack},     {"unpack", unpack},
    {"remove", tremove}, {"sort", sort},      {nullptr, nullptr},
};

int koropen_table(kor_State *L) {
  korL_newlib(L, tab_funcs);
  return 1;
}
