// dblib.cpp -- the debug library: frames, locals, upvalues, hooks, metatables
// and user values without protections, the registry, tracebacks and the
// debug() prompt. Written only against the C API and the auxiliary library.
#include <cstdio>
#include <cstring>

#include "korauxlib.h"
#include "korlib.h"

#define HOOKKEY "_HKEY"

static int db_getregistry(kor_State *L) {
  kor_pushvalue(L, KOR_REGISTRYINDEX);
  return 1;
}

static int db_getmetatable(kor_State *L) {
  korL_checkany(L, 1);
  if (!kor_getmetatable(L, 1)) kor_pushnil(L); // no metatable
  return 1;
}

static int db_setmetatable(kor_State *L) {
  int t = kor_type(L, 2);
  korL_argcheck(L, t == KOR_TNIL || t == KOR_TTABLE, 2, "nil or table expected");
  kor_settop(L, 2);
  kor_setmetatable(L, 1);
  return 1; // return 1st argument
}

static int db_getuservalue(kor_State *L) {
  if (kor_type(L, 1) != KOR_TUSERDATA)
    kor_pushnil(L);
  else
    kor_getuservalue(L, 1);
  return 1;
}

static int db_setuservalue(kor_State *L) {
  if (kor_type(L, 1) == KOR_TLIGHTUSERDATA)
    korL_argerror(L, 1, "full userdata expected, got light userdata");
  korL_checktype(L, 1, KOR_TUSERDATA);
  if (!kor_isnoneornil(L, 2)) korL_checktype(L, 2, KOR_TTABLE);
  kor_settop(L, 2);
  kor_setuservalue(L, 1);
  return 1;
}

// The thread argument, if any; *arg is 1 when one was given.
static kor_State *getthread(kor_State *L, int *arg) {
  if (kor_isthread(L, 1)) {
    *arg = 1;
    return kor_tothread(L, 1);
  }
  *arg = 0;
  return L;
}

// Makes room on another thread's stack before pushing onto it.
static void checkstack_on(kor_State *L, kor_State *L1, int n) {
  if (L != L1 && !kor_checkstack(L1, n)) korL_error(L, "stack overflow");
}

static void settabss(kor_State *L, const char *i, const char *v) {
  kor_pushstring(L, v);
  kor_setfield(L, -2, i);
}

static void settabsi(kor_State *L, const char *i, int v) {
  kor_pushinteger(L, v);
  kor_setfield(L, -2, i);
}

static void settabsb(kor_State *L, const char *i, int v) {
  kor_pushboolean(L, v);
  kor_setfield(L, -2, i);
}

// Moves the value on top of L1 into the table on top of L under fname.
static void treatstackoption(kor_State *L, kor_State *L1, const char *fname) {
  if (L == L1) {
    kor_pushvalue(L, -2);
    kor_remove(L, -3);
  } else
    kor_xmove(L1, L, 1);
  kor_setfield(L, -2, fname);
}

static int db_getinfo(kor_State *L) {
  kor_Debug ar;
  int arg;
  kor_State *L1 = getthread(L, &arg);
  const char *options = korL_optstring(L, arg + 2, "flnStu");
  checkstack_on(L, L1, 3);
  if (kor_isnumber(L, arg + 1)) {
    // A '>' option takes the function from the stack: meaningless with a level.
    if (options[0] == '>') return korL_argerror(L, arg + 2, "invalid option");
    if (!kor_getstack(L1, (int)kor_tointeger(L, arg + 1), &ar)) {
      kor_pushnil(L); // level out of range
      return 1;
    }
  } else if (kor_isfunction(L, arg + 1)) {
    kor_pushfstring(L, ">%s", options);
    options = kor_tostring(L, -1);
    kor_pushvalue(L, arg + 1);
    kor_xmove(L, L1, 1);
  } else
    return korL_argerror(L, arg + 1, "function or level expected");
  if (!kor_getinfo(L1, options, &ar)) return korL_argerror(L, arg + 2, "invalid option");
  kor_createtable(L, 0, 2);
  if (std::strchr(options, 'S')) {
    settabss(L, "source", ar.source);
    settabss(L, "short_src", ar.short_src);
    settabsi(L, "linedefined", ar.linedefined);
    settabsi(L, "lastlinedefined", ar.lastlinedefined);
    settabss(L, "what", ar.what);
  }
  if (std::strchr(options, 'l')) settabsi(L, "currentline", ar.currentline);
  if (std::strchr(options, 'u')) {
    settabsi(L, "nups", ar.nups);
    settabsi(L, "nparams", ar.nparams);
    settabsb(L, "isvararg", ar.isvararg);
  }
  if (std::strchr(options, 'n')) {
    settabss(L, "name", ar.name);
    settabss(L, "namewhat", ar.namewhat);
  }
  if (std::strchr(options, 't')) settabsb(L, "istailcall", ar.istailcall);
  if (std::strchr(options, 'L')) treatstackoption(L, L1, "activelines");
  if (std::strchr(options, 'f')) treatstackoption(L, L1, "func");
  return 1; // return table
}

static int db_getlocal(kor_State *L) {
  int arg;
  kor_State *L1 = getthread(L, &arg);
  kor_Debug ar;
  int nvar = korL_checkint(L, arg + 2); // local-variable index
  checkstack_on(L, L1, 2);
  if (kor_isfunction(L, arg + 1)) {                    // function argument?
    kor_pushvalue(L, arg + 1);                         // push function
    kor_pushstring(L, kor_getlocal(L, nullptr, nvar)); // push local name
    return 1;
  }
  // stack-level argument
  if (!kor_getstack(L1, korL_checkint(L, arg + 1), &ar)) // out of range?
    return korL_argerror(L, arg + 1, "level out of range");
  const char *name = kor_getlocal(L1, &ar, nvar);
  if (name) {
    kor_xmove(L1, L, 1);     // push local value
    kor_pushstring(L, name); // push name
    kor_pushvalue(L, -2);    // re-order
    return 2;
  }
  kor_pushnil(L); // no name (nor value)
  return 1;
}

static int db_setlocal(kor_State *L) {
  int arg;
  kor_State *L1 = getthread(L, &arg);
  kor_Debug ar;
  if (!kor_getstack(L1, korL_checkint(L, arg + 1), &ar)) // out of range?
    return korL_argerror(L, arg + 1, "level out of range");
  korL_checkany(L, arg + 3);
  kor_settop(L, arg + 3);
  int n = korL_checkint(L, arg + 2);
  // Temporaries are the working registers of a Kor function and the
  // arguments and stack of a C function, whose code relies on the types it
  // has checked there: a script may read them but not replace them.
  checkstack_on(L, L1, 1);
  const char *name = kor_getlocal(L1, &ar, n);
  if (name == nullptr || std::strcmp(name, "(*temporary)") == 0) {
    if (name != nullptr) kor_pop(L1, 1);
    kor_pushnil(L);
    return 1;
  }
  kor_pop(L1, 1);
  kor_xmove(L, L1, 1);
  kor_pushstring(L, kor_setlocal(L1, &ar, n));
  return 1;
}

static int auxupvalue(kor_State *L, int get) {
  int n = korL_checkint(L, 2);
  korL_checktype(L, 1, KOR_TFUNCTION);
  const char *name = get ? kor_getupvalue(L, 1, n) : kor_setupvalue(L, 1, n);
  if (name == nullptr) return 0;
  kor_pushstring(L, name);
  kor_insert(L, -(get + 1));
  return get + 1;
}

static int db_getupvalue(kor_State *L) { return auxupvalue(L, 1); }

static int db_setupvalue(kor_State *L) {
  korL_checkany(L, 3);
  // The upvalues of a C function are its private state (an iterator's
  // subject, a wrapped coroutine), read back with the types it stored:
  // they cannot be replaced from a script.
  korL_checktype(L, 1, KOR_TFUNCTION);
  if (kor_iscfunction(L, 1)) return 0;
  return auxupvalue(L, 0);
}

static int checkupval(kor_State *L, int argf, int argnup) {
  kor_Debug ar;
  int nup = korL_checkint(L, argnup);
  korL_checktype(L, argf, KOR_TFUNCTION);
  kor_pushvalue(L, argf);
  kor_getinfo(L, ">u", &ar);
  korL_argcheck(L, 1 <= nup && nup <= ar.nups, argnup, "invalid upvalue index");
  return nup;
}

static int db_upvalueid(kor_State *L) {
  int n = checkupval(L, 1, 2);
  kor_pushlightuserdata(L, kor_upvalueid(L, 1, n));
  return 1;
}

static int db_upvaluejoin(kor_State *L) {
  int n1 = checkupval(L, 1, 2);
  int n2 = checkupval(L, 3, 4);
  korL_argcheck(L, !kor_iscfunction(L, 1), 1, "Kor function expected");
  korL_argcheck(L, !kor_iscfunction(L, 3), 3, "Kor function expected");
  kor_upvaluejoin(L, 1, n1, 3, n2);
  return 0;
}

static void gethooktable(kor_State *L) { korL_getsubtable(L, KOR_REGISTRYINDEX, HOOKKEY); }

static void hookf(kor_State *L, kor_Debug *ar) {
  static const char *const hooknames[] = {"call", "return", "line", "count", "tail call"};
  gethooktable(L);
  kor_pushthread(L);
  kor_rawget(L, -2);
  if (kor_isfunction(L, -1)) {
    kor_pushstring(L, hooknames[ar->event]);
    if (ar->currentline >= 0)
      kor_pushinteger(L, ar->currentline);
    else
      kor_pushnil(L);
    kor_call(L, 2, 0);
  }
}

static int makemask(const char *smask, int count) {
  int mask = 0;
  if (std::strchr(smask, 'c')) mask |= KOR_MASKCALL;
  if (std::strchr(smask, 'r')) mask |= KOR_MASKRET;
  if (std::strchr(smask, 'l')) mask |= KOR_MASKLINE;
  if (count > 0) mask |= KOR_MASKCOUNT;
  return mask;
}

static char *unmakemask(int mask, char *smask) {
  int i = 0;
  if (mask & KOR_MASKCALL) smask[i++] = 'c';
  if (mask & KOR_MASKRET) smask[i++] = 'r';
  if (mask & KOR_MASKLINE) smask[i++] = 'l';
  smask[i] = '\0';
  return smask;
}

static int db_sethook(kor_State *L) {
  int arg, mask, count;
  kor_Hook func;
  kor_State *L1 = getthread(L, &arg);
  if (kor_isnoneornil(L, arg + 1)) {
    kor_settop(L, arg + 1);
    func = nullptr;
    mask = 0;
    count = 0; // turn off hooks
  } else {
    const char *smask = korL_checkstring(L, arg + 2);
    korL_checktype(L, arg + 1, KOR_TFUNCTION);
    count = korL_optint(L, arg + 3, 0);
    func = hookf;
    mask = makemask(smask, count);
  }
  if (korL_getsubtable(L, KOR_REGISTRYINDEX, HOOKKEY) == 0) {
    kor_pushstring(L, "k");
    kor_setfield(L, -2, "__mode"); // hooktable.__mode = "k"
    kor_pushvalue(L, -1);
    kor_setmetatable(L, -2); // setmetatable(hooktable) = hooktable
  }
  checkstack_on(L, L1, 1);
  kor_pushthread(L1);
  kor_xmove(L1, L, 1);
  kor_pushvalue(L, arg + 1);
  kor_rawset(L, -3); // set new hook
  kor_sethook(L1, func, mask, count);
  return 0;
}

static int db_gethook(kor_State *L) {
  int arg;
  kor_State *L1 = getthread(L, &arg);
  char buff[5];
  int mask = kor_gethookmask(L1);
  kor_Hook hook = kor_gethook(L1);
  if (hook != nullptr && hook != hookf) // external hook?
    kor_pushliteral(L, "external hook");
  else {
    gethooktable(L);
    checkstack_on(L, L1, 1);
    kor_pushthread(L1);
    kor_xmove(L1, L, 1);
    kor_rawget(L, -2); // get hook
    kor_remove(L, -2); // remove hook table
  }
  kor_pushstring(L, unmakemask(mask, buff));
  kor_pushinteger(L, kor_gethookcount(L1));
  return 3;
}

static int db_debug(kor_State *L) {
  for (;;) {
    char buffer[250];
    std::fprintf(stderr, "%s", "kor_debug> ");
    std::fflush(stderr);
    if (std::fgets(buffer, sizeof(buffer), stdin) == nullptr || std::strcmp(buffer, "cont\n") == 0)
      return 0;
    if (korL_loadbuffer(L, buffer, std::strlen(buffer), "=(debug command)") ||
        kor_pcall(L, 0, 0, 0)) {
      const char *msg = kor_tostring(L, -1);
      std::fprintf(stderr, "%s\n", msg ? msg : "(error object is not a string)");
      std::fflush(stderr);
    }
    kor_settop(L, 0); // remove eventual returns
  }
}

static int db_traceback(kor_State *L) {
  int arg;
  kor_State *L1 = getthread(L, &arg);
  const char *msg = kor_tostring(L, arg + 1);
  if (msg == nullptr && !kor_isnoneornil(L, arg + 1)) // non-string 'msg'?
    kor_pushvalue(L, arg + 1);                        // return it untouched
  else {
    int level = korL_optint(L, arg + 2, (L == L1) ? 1 : 0);
    korL_traceback(L, L1, msg, level);
  }
  return 1;
}

static const korL_Reg dblib[] = {{"debug", db_debug},
                                 {"getuservalue", db_getuservalue},
                                 {"gethook", db_gethook},
                                 {"getinfo", db_getinfo},
                                 {"getlocal", db_getlocal},
                                 {"getregistry", db_getregistry},
                                 {"getmetatable", db_getmetatable},
                                 {"getupvalue", db_getupvalue},
                                 {"upvaluejoin", db_upvaluejoin},
                                 {"upvalueid", db_upvalueid},
                                 {"setuservalue", db_setuservalue},
                                 {"sethook", db_sethook},
                                 {"setlocal", db_setlocal},
                                 {"setmetatable", db_setmetatable},
                                 {"setupvalue", db_setupvalue},
                                 {"traceback", db_traceback},
                                 {nullptr, nullptr}};

int koropen_debug(kor_State *L) {
  korL_newlib(L, dblib);
  return 1;
}
