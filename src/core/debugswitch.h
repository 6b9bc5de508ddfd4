// debugswitch.h -- the build's debug switches, all off by default.
//
// KOR_ASSERT       check internal invariants with kor_assert; a failure is a bug
//                  in Kor itself, never in the script or the host.
// KOR_API_CHECK    check the host's use of the C API (indices, stack room,
//                  element counts, results of C functions) in any build type,
//                  NDEBUG or not: a failed check is reported on standard error
//                  with its message, then the process aborts.
// KOR_GC_STRESS    run a full collection at every collector check point.
// KOR_GC_VERIFY    after each atomic phase and around each minor collection,
//                  check that no black object points to a white one and that
//                  every gray object is on exactly one gray list.
#pragma once

#include <cassert>

#ifdef KOR_ASSERT
#  define kor_assert(c) assert(c)
#else
#  define kor_assert(c) ((void)0)
#endif

// api_check(L, e, msg): the host's side of the contract. The API trusts its
// callers, so without KOR_API_CHECK nothing is checked; these are a debugging
// aid for hosts, not Kor's own invariants.
#ifdef KOR_API_CHECK
#  include <cstdio>
#  include <cstdlib>
[[noreturn]] inline void kor_apifailure(const char *check, const char *msg) {
  std::fprintf(stderr, "kor: API check failed: %s (%s)\n", msg, check);
  std::fflush(stderr);
  std::abort();
}
#  define api_check(L, e, msg) ((void)(L), (e) ? (void)0 : kor_apifailure(#  e, (msg)))
#else
#  define api_check(L, e, msg) ((void)(L), (void)0)
#endif
