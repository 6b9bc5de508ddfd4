// corolib.cpp -- the coroutine library: threads and their resume/yield
// machinery as the table "coroutine".
//
// Owns:   nothing; a coroutine is a thread object of the universe.
// Never:  looks inside a thread: states and stacks are read through kor.h only.
// Called: koropen_coroutine from the library set or any host.
//
// The library only moves values between the resumer's stack and the
// coroutine's stack and turns the core's status codes into results and errors.
// The core runs most calls of resume, yield and wrapped coroutines itself, to
// the same effect (kor_setcoroutinefuncs); these functions answer the others.
#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

static kor_State *getco(kor_State *L) {
  kor_State *co = kor_tothread(L, 1);
  korL_argcheck(L, co != nullptr, 1, "coroutine expected");
  return co;
}

// Moves narg values from L's top into co and resumes it. Returns the number of
// results now on L's top, or -1 with the error value on L's top.
static int auxresume(kor_State *L, kor_State *co, int narg) {
  if (!kor_checkstack(co, narg)) {
    kor_pushliteral(L, "too many arguments to resume");
    return -1;
  }
  // A body that returned leaves the thread OK, with no active call and nothing
  // on its stack. A running or normal thread is OK too and its visible stack
  // (the frame of its current C call) may be empty: it has an active call, and
  // the resume below refuses it as non-suspended.
  kor_Debug ar;
  if (kor_status(co) == KOR_OK && kor_gettop(co) == 0 && kor_getstack(co, 0, &ar) == 0) {
    kor_pushliteral(L, "cannot resume dead coroutine");
    return -1;
  }
  kor_xmove(L, co, narg);
  int status = kor_resume(co, L, narg);
  if (status == KOR_OK || status == KOR_YIELD) {
    int nres = kor_gettop(co);
    if (!kor_checkstack(L, nres + 1)) {
      kor_pop(co, nres);
      kor_pushliteral(L, "too many results to resume");
      return -1;
    }
    kor_xmove(co, L, nres);
    return nres;
  }
  kor_xmove(co, L, 1);
  if (status == KOR_ERRINTR) kor_error(L); // the host's interrupt passes on
  return -1;
}

static int korB_coresume(kor_State *L) {
  kor_State *co = getco(L);
  int r = auxresume(L, co, kor_gettop(L) - 1);
  if (r < 0) {
    kor_pushboolean(L, 0);
    kor_insert(L, -2);
    return 2;
  }
  kor_pushboolean(L, 1);
  kor_insert(L, -(r + 1));
  return r + 1;
}

static int korB_auxwrap(kor_State *L) {
  kor_State *co = kor_tothread(L, kor_upvalueindex(1));
  int r = auxresume(L, co, kor_gettop(L));
  if (r < 0) {
    // Text errors gain the caller's position; other values travel unchanged.
    if (kor_isstring(L, -1)) {
      korL_where(L, 1);
      kor_insert(L, -2);
      kor_concat(L, 2);
    }
    return kor_error(L);
  }
  return r;
}

static int korB_cocreate(kor_State *L) {
  korL_checktype(L, 1, KOR_TFUNCTION);
  kor_State *nl = kor_newthread(L);
  kor_pushvalue(L, 1);
  kor_xmove(L, nl, 1);
  return 1;
}

static int korB_cowrap(kor_State *L) {
  korB_cocreate(L);
  kor_pushcclosure(L, korB_auxwrap, 1);
  return 1;
}

static int korB_yield(kor_State *L) { return kor_yield(L, kor_gettop(L)); }

static int korB_costatus(kor_State *L) {
  kor_State *co = getco(L);
  if (L == co) {
    kor_pushliteral(L, "running");
    return 1;
  }
  switch (kor_status(co)) {
  case KOR_YIELD:
    kor_pushliteral(L, "suspended");
    break;
  case KOR_OK: {
    kor_Debug ar;
    if (kor_getstack(co, 0, &ar) > 0)
      kor_pushliteral(L, "normal"); // it has resumed another coroutine
    else if (kor_gettop(co) == 0)
      kor_pushliteral(L, "dead");
    else
      kor_pushliteral(L, "suspended"); // not started yet
    break;
  }
  default:
    kor_pushliteral(L, "dead");
    break;
  }
  return 1;
}

static int korB_corunning(kor_State *L) {
  int ismain = kor_pushthread(L);
  kor_pushboolean(L, ismain);
  return 2;
}

static const korL_Reg co_funcs[] = {
    {"create", korB_cocreate}, {"resume", korB_coresume}, {"running", korB_corunning},
    {"status", korB_costatus}, {"wrap", korB_cowrap},     {"yield", korB_yield},
    {nullptr, nullptr},
};

int koropen_coroutine(kor_State *L) {
  korL_newlib(L, co_funcs);
  // Kor code calls these in the hot loops of generators and pipelines: the
  // core runs such calls itself, to the same effect as the functions here.
  kor_setcoroutinefuncs(L, korB_coresume, korB_yield, korB_auxwrap);
  return 1;
}
