// alloc_test.cpp -- the allocation path seen from a host's allocator: every
// byte given back on close, sizes reported consistently, failures at any
// point of opening a universe handled without leaks or crashes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mem.h"
#include "core/state.h"
#include "exec/do.h"
#include "kor.h"

#include "test_host.h"

namespace {

// Tracks every live block with the size the core says it has, and can fail
// on request.
struct CountingAlloc : kortest::BlockLedger {
  long calls = 0;    // every call
  long requests = 0; // calls asking for memory (new size > 0)
  long fail_at = -1; // fail the request with this number (1-based)
  bool fail_all = false;
  bool refuse_shrink = false;
  bool fail_once = false; // fail the next request only
  // Indexed by the osize that comes with a null block, which is a kind code and not a size.
  // Counting happens before the failure checks, so refused requests are included.
  long kinds[16] = {};

  // Allocator callback handed to kor_newstate. ud is the CountingAlloc itself, so that object must
  // outlive the universe, closing included.
  static void *fn(void *ud, void *block, size_t osize, size_t nsize) {
    return static_cast<CountingAlloc *>(ud)->call(block, osize, nsize);
  }

  void *call(void *block, size_t osize, size_t nsize) {
    calls++;
    if (block == nullptr && osize < 16) kinds[osize]++;
    check(block, osize);
    // Frees leave here, before the request count and the failure checks: they are not refused and
    // do not shift the numbering fail_at relies on.
    if (nsize == 0) return resize(block, 0);
    requests++;
    bool fail = fail_all || requests == fail_at || fail_once;
    // The flag is spent by the request it refuses, so a retry straight after it can succeed.
    if (fail_once) fail_once = false;
    // A refused shrink leaves the ledger's entry at the old size while the core goes on with the
    // smaller one. Tests that set refuse_shrink therefore do not check mismatches.
    if (block && nsize <= osize && refuse_shrink) fail = true;
    if (fail) return nullptr;
    return resize(block, nsize);
  }
};

// Leaves one table on top of the stack, holding everything made here, so a single kor_settop makes
// it all collectable.
void fill(kor_State *L) {
  kor_createtable(L, 0, 0);
  for (int i = 1; i <= 300; i++) {
    std::string s = "string number " + std::to_string(i);
    if (i % 3 == 0) s += std::string(60, 'x'); // long strings too
    kor_pushstring(L, s.c_str());
    kor_rawseti(L, -2, i);
    // Runs for 10, 20, ... 300. At multiples of 30 the text was also lengthened above, so the
    // subtable gets a long string as both key and value.
    if (i % 10 == 0) {
      kor_createtable(L, 2, 2);
      kor_pushnumber(L, i);
      kor_setfield(L, -2, "n");
      kor_pushstring(L, s.c_str());
      kor_setfield(L, -2, s.c_str());
      kor_setfield(L, -2, ("sub" + std::to_string(i)).c_str());
    }
  }
  kor_newuserdata(L, 100);
  kor_setfield(L, -2, "ud");
  kor_newthread(L);
  kor_setfield(L, -2, "co");
}

TEST(Alloc, CloseReturnsEveryByte) {
  CountingAlloc a;
  kor_State *L = kor_newstate(CountingAlloc::fn, &a);
  ASSERT_NE(nullptr, L);
  fill(L);
  // Compared while the universe is open, because G(L) is gone after kor_close.
  EXPECT_EQ(a.bytes, gettotalbytes(G(L))) << "the core's count matches the allocator's";
  kor_close(L);
  EXPECT_EQ(0u, a.bytes);
  EXPECT_TRUE(a.live.empty());
  EXPECT_EQ(0, a.mismatches) << "every old size passed is the block's real size";
}

TEST(Alloc, KindCodesOfNewBlocks) {
  CountingAlloc a;
  kor_State *L = kor_newstate(CountingAlloc::fn, &a);
  ASSERT_NE(nullptr, L);
  EXPECT_EQ(1, a.kinds[KOR_TTHREAD]) << "the main block is asked for as a thread";
  EXPECT_GT(a.kinds[KOR_TTABLE], 0) << "registry and globals";
  EXPECT_GT(a.kinds[KOR_TSTRING], 0) << "event names and reserved words";
  EXPECT_GT(a.kinds[0], 0) << "stack, buckets, vectors";
  long threads = a.kinds[KOR_TTHREAD];
  kor_newthread(L);
  EXPECT_EQ(threads + 1, a.kinds[KOR_TTHREAD]);
  kor_close(L);
}

TEST(Alloc, CloseThroughACoroutine) {
  CountingAlloc a;
  kor_State *L = kor_newstate(CountingAlloc::fn, &a);
  ASSERT_NE(nullptr, L);
  kor_State *co = kor_newthread(L);
  kor_pushstring(co, "on the coroutine");
  kor_close(co); // closes the whole universe
  EXPECT_EQ(0u, a.bytes);
}

TEST(Alloc, AlwaysFailingAllocator) {
  CountingAlloc a;
  a.fail_all = true;
  EXPECT_EQ(nullptr, kor_newstate(CountingAlloc::fn, &a));
  // calls counts frees too, so 1 also rules out a retry and a release of the block that was not
  // granted.
  EXPECT_EQ(1, a.calls) << "nothing but the one allocator call";
}

TEST(Alloc, FailureAtEveryStepOfOpening) {
  CountingAlloc probe;
  kor_State *L = kor_newstate(CountingAlloc::fn, &probe);
  ASSERT_NE(nullptr, L);
  // Opening makes the same requests each time, so this count gives the loop every position at
  // which one can fail.
  long needed = probe.requests;
  kor_close(L);
  ASSERT_GT(needed, 1);
  for (long n = 1; n <= needed; n++) {
    CountingAlloc a;
    a.fail_at = n;
    kor_State *L1 = kor_newstate(CountingAlloc::fn, &a);
    // One refusal is enough to abandon the opening; unlike in an open universe, no retry hides it.
    EXPECT_EQ(nullptr, L1) << "failing request " << n << " of " << needed;
    if (L1) kor_close(L1);
    EXPECT_EQ(0u, a.bytes) << "nothing leaks when request " << n << " fails";
    EXPECT_EQ(0, a.mismatches) << n;
  }
  // One request past the count: the opening completes.
  CountingAlloc a;
  a.fail_at = needed + 1;
  kor_State *L2 = kor_newstate(CountingAlloc::fn, &a);
  EXPECT_NE(nullptr, L2);
  if (L2) kor_close(L2);
  EXPECT_EQ(0u, a.bytes);
}

TEST(Alloc, OneFailureIsAbsorbedByTheRetry) {
  CountingAlloc a;
  kor_State *L = kor_newstate(CountingAlloc::fn, &a);
  ASSERT_NE(nullptr, L);
  a.fail_once = true;
  // The text must be new: a string already interned could be found without a request, leaving
  // fail_once set.
  kor_pushstring(L, "a string that is new to this universe");
  EXPECT_STREQ("a string that is new to this universe", kor_tostring(L, -1));
  EXPECT_FALSE(a.fail_once);
  kor_close(L);
  EXPECT_EQ(0u, a.bytes);
}

struct PushJob {
  const char *text;
};
void push_text(kor_State *L, void *ud) { kor_pushstring(L, static_cast<PushJob *>(ud)->text); }

TEST(Alloc, PersistentFailureRaisesMemoryError) {
  CountingAlloc a;
  kor_State *L = kor_newstate(CountingAlloc::fn, &a);
  ASSERT_NE(nullptr, L);
  int top = kor_gettop(L);
  a.fail_all = true;
  PushJob job{"yet another string nobody made before"};
  // fail_all stays on through the retry, so the error is raised. The protected call is used
  // directly, and the saved top drops whatever the interrupted function left on the stack.
  EXPECT_EQ(KOR_ERRMEM, korD_rawrunprotected(L, push_text, &job));
  a.fail_all = false;
  kor_settop(L, top);
  // The universe is still usable.
  kor_pushstring(L, job.text);
  EXPECT_STREQ(job.text, kor_tostring(L, -1));
  kor_close(L);
  EXPECT_EQ(0u, a.bytes);
}

struct TableJob {
  int n;
};
// Expects the table at index 1. Its whole-number keys cannot collide with the test's 1.5, 2.5, ...
// 100.5, so insertions made before the failure overwrite nothing that is checked later.
void grow_table(kor_State *L, void *ud) {
  TableJob *j = static_cast<TableJob *>(ud);
  for (int i = 1; i <= j->n; i++) {
    kor_pushnumber(L, i);
    kor_pushnumber(L, i * 2);
    kor_rawset(L, 1);
  }
}

TEST(Alloc, FailedTableGrowthLosesNoEntry) {
  CountingAlloc a;
  kor_State *L = kor_newstate(CountingAlloc::fn, &a);
  ASSERT_NE(nullptr, L);
  kor_createtable(L, 0, 0);
  for (int i = 1; i <= 100; i++) {
    kor_pushnumber(L, i + 0.5);
    kor_pushnumber(L, i);
    kor_rawset(L, 1);
  }
  // Every further request fails: the insertions that need a rehash raise.
  a.fail_all = true;
  // Far more keys than the room left by 100 entries, so some insertion has to grow the table.
  TableJob job{1000};
  EXPECT_EQ(KOR_ERRMEM, korD_rawrunprotected(L, grow_table, &job));
  a.fail_all = false;
  // Drops any key and value left by the interrupted insertion, keeping only the table for the
  // lookups below.
  kor_settop(L, 1);
  for (int i = 1; i <= 100; i++) {
    kor_pushnumber(L, i + 0.5);
    kor_rawget(L, 1);
    EXPECT_EQ(i, kor_tonumber(L, -1)) << i;
    kor_pop(L, 1);
  }
  kor_close(L);
  EXPECT_EQ(0u, a.bytes);
}

TEST(Alloc, RefusedShrinksKeepTheOldBlock) {
  CountingAlloc a;
  // Set before opening, so shrinks made while the universe is being built are refused as well.
  a.refuse_shrink = true;
  kor_State *L = kor_newstate(CountingAlloc::fn, &a);
  ASSERT_NE(nullptr, L);
  // Growing and then emptying tables and stacks makes the core shrink blocks.
  fill(L);
  // Removes the only reference to what fill made, so the collections can free it.
  kor_settop(L, 0);
  kor_gc(L, KOR_GCCOLLECT, 0);
  kor_gc(L, KOR_GCCOLLECT, 0);
  kor_close(L);
  EXPECT_TRUE(a.live.empty()) << "every block is freed even when shrinks were refused";
}

TEST(Alloc, ReallocAccounting) {
  CountingAlloc a;
  kor_State *L = kor_newstate(CountingAlloc::fn, &a);
  ASSERT_NE(nullptr, L);
  GlobalState *g = G(L);
  ptrdiff_t debt = g->gc_debt;
  void *p = korM_realloc_(L, nullptr, KOR_TSTRING, 100);
  // Had the code been taken as an old size, the debt would have grown by 100 minus KOR_TSTRING.
  EXPECT_EQ(debt + 100, g->gc_debt) << "a kind code is not an old size";
  p = korM_realloc_(L, p, 100, 300);
  EXPECT_EQ(debt + 300, g->gc_debt);
  a.refuse_shrink = true;
  void *q = korM_realloc_(L, p, 300, 50);
  EXPECT_EQ(p, q) << "a refused shrink keeps the block";
  // The debt moves by 50 - 300 = -250, from 300 to 50 above the start, although the allocator
  // still holds 300 bytes.
  EXPECT_EQ(debt + 50, g->gc_debt) << "and counts as done";
  a.refuse_shrink = false;
  // Freed with the size the core now counts, 50, which brings the debt back to its start.
  korM_realloc_(L, q, 50, 0);
  EXPECT_EQ(debt, g->gc_debt);
  kor_close(L);
}

} // namespace
