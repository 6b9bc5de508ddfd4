// debugswitch.h -- the build's debug switches, all off by default.
//
// KOR_ASSERT       check internal invariants with kor_assert; a failure is a bug
//                  in Kor itself, never in the script or the host.
// KOR_API_CHECK    check the host's use of the C API (indices, stack room,
//                  element counts) and abort on misuse.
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
