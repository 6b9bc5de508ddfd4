// border_test.cpp -- the length of tables with holes: korH_getn must give
// exactly the border that the binary search over the array part and the
// doubling-then-binary search over the hash part find, not just any border.

#include <gtest/gtest.h>

#include <cstdint>

#include "core/object.h"
#include "core/state.h"
#include "core/table.h"
#include "korauxlib.h"

namespace {

// The two searches written out plainly, as the reference.
int reference_border(Table *t) {
  unsigned int j = static_cast<unsigned int>(t->array_size);
  if (j > 0 && ttisnil(&t->array[j - 1])) {
    unsigned int i = 0;
    while (j - i > 1) {
      unsigned int m = (i + j) / 2;
      if (ttisnil(&t->array[m - 1]))
        j = m;
      else
        i = m;
    }
    return static_cast<int>(i);
  }
  if (isdummy(t)) return static_cast<int>(j);
  unsigned int i = j;
  j++;
  while (!ttisnil(korH_getint(t, static_cast<int>(j)))) {
    i = j;
    j *= 2;
    if (j > 2147483645u) {
      int k = 1;
      while (!ttisnil(korH_getint(t, k)))
        k++;
      return k - 1;
    }
  }
  while (j - i > 1) {
    unsigned int m = (i + j) / 2;
    if (ttisnil(korH_getint(t, static_cast<int>(m))))
      j = m;
    else
      i = m;
  }
  return static_cast<int>(i);
}

uint32_t next_random(uint32_t &s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

struct Shape {
  const char *rule;
  int asize, hsize; // preallocated parts
  int span;         // keys are drawn from 1..span
  int fill;         // percent of the keys present
};

TEST(Border, SameBorderAsTheSpecifiedSearches) {
  const Shape shapes[] = {
      {"sparse array part", 1024, 0, 1024, 30},
      {"dense array part with a few holes", 1000, 0, 1000, 95},
      {"half-filled array part", 4096, 0, 4096, 50},
      {"array part full, holes in the hash part", 64, 512, 600, 80},
      {"hash part only", 0, 1024, 900, 70},
      {"odd array size", 777, 16, 800, 60},
  };
  kor_State *L = korL_newstate();
  ASSERT_NE(L, nullptr);
  uint32_t seed = 12345;
  for (const Shape &s : shapes) {
    for (int round = 0; round < 40; round++) {
      kor_createtable(L, s.asize, s.hsize);
      Table *t = hvalue(L->top - 1);
      if (s.asize > 0 && round % 2 == 0) {
        // Fill the array part completely first: its last slot is then set,
        // so the search continues in the hash part.
        for (int k = 1; k <= s.asize; k++) {
          kor_pushinteger(L, k);
          kor_rawseti(L, -2, k);
        }
      }
      for (int k = 1; k <= s.span; k++) {
        if (static_cast<int>(next_random(seed) % 100) < s.fill) {
          kor_pushinteger(L, k);
          kor_rawseti(L, -2, k);
        }
      }
      // Punch holes, some of them near the end of the array part.
      for (int h = 0; h < 8; h++) {
        int k = 1 + static_cast<int>(next_random(seed) % static_cast<uint32_t>(s.span));
        kor_pushnil(L);
        kor_rawseti(L, -2, k);
      }
      EXPECT_EQ(reference_border(t), korH_getn(t)) << s.rule << ", round " << round;
      kor_pop(L, 1);
    }
  }
  kor_close(L);
}

// Borders found while a sequence grows and shrinks one element at a time,
// as list insertion and removal do.
TEST(Border, GrowingAndShrinkingSequence) {
  kor_State *L = korL_newstate();
  ASSERT_NE(L, nullptr);
  kor_newtable(L);
  Table *t = hvalue(L->top - 1);
  for (int k = 1; k <= 5000; k++) {
    kor_pushinteger(L, k);
    kor_rawseti(L, -2, k);
    ASSERT_EQ(k, korH_getn(t));
  }
  for (int k = 5000; k >= 1; k--) {
    kor_pushnil(L);
    kor_rawseti(L, -2, k);
    ASSERT_EQ(k - 1, korH_getn(t));
    ASSERT_EQ(reference_border(t), korH_getn(t));
  }
  kor_close(L);
}

} // namespace
