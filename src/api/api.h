// api.h -- the kor_ interface of the core: stack indices, values, tables,
// calls, loading and control, as seen by hosts and C libraries.
//
// Owns:   the translation of API indices (positive, negative, the registry and
//         the upvalue pseudo-indices) into value slots, and every kor_ function
//         of kor.h except the state ones (core/state), resume/yield (exec/do)
//         and the debug ones (exec/debug).
// Never:  checks the caller's indices, counts or types: the API trusts its
//         caller; the auxiliary library does the checking. The api_check
//         checks (core/debugswitch.h) are compiled in only with KOR_API_CHECK.
// Called: by hosts, the auxiliary library and every C library function.
#pragma once

#include "core/object.h"
#include "core/state.h"

// Pushes the slot just written at L->top; the frame's limit must allow it.
inline void api_incr_top(kor_State *L) {
  L->top++;
  api_check(L, L->top <= L->frame->top, "stack overflow");
}

// After a call wanting all results, the results may reach past the frame's
// limit: extend the frame so that they belong to it.
inline void adjustresults(kor_State *L, int nres) {
  if (nres == KOR_MULTRET && L->frame->top < L->top) L->frame->top = L->top;
}

// The window of the current call holds at least n values.
#define api_checknelems(L, n) api_check(L, (n) < (L->top - L->frame->func), "not enough elements")
