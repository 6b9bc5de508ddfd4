// baselib.cpp -- the base library: the global functions every program sees
// (print, pairs, pcall, load, ...) and the globals _G and _VERSION.
//
// Owns:   nothing but its registration list; all state lives in the universe.
// Never:  touches a core structure; it is a host of kor.h and korauxlib.h only.
// Called: koropen_base from the library set (korL_openlibs) or any host.
//
// pcall, xpcall and dofile call through continuations, so a coroutine may
// yield inside the function they run and be resumed later.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

static int korB_print(kor_State *L) {
  int n = kor_gettop(L);
  // One lookup before the loop: a script that replaces tostring while printing
  // does not change the conversion of the remaining arguments.
  kor_getglobal(L, "tostring");
  for (int i = 1; i <= n; i++) {
    kor_pushvalue(L, -1);
    kor_pushvalue(L, i);
    kor_call(L, 1, 1);
    size_t l;
    const char *s = kor_tolstring(L, -1, &l);
    if (s == nullptr) return korL_error(L, "'tostring' must return a string to 'print'");
    if (i > 1) std::fputc('\t', stdout);
    std::fwrite(s, 1, l, stdout);
    kor_pop(L, 1);
  }
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

// The whitespace set of numerals written in an explicit base.
static const char SPACECHARS[] = " \f\n\r\t\v";

static int korB_tonumber(kor_State *L) {
  if (kor_isnoneornil(L, 2)) {
    int isnum;
    kor_Number n = kor_tonumberx(L, 1, &isnum);
    if (isnum) {
      kor_pushnumber(L, n);
      return 1;
    }
    korL_checkany(L, 1);
  } else {
    size_t l;
    const char *s = korL_checklstring(L, 1, &l);
    const char *e = s + l;
    kor_Integer base = korL_checkinteger(L, 2);
    korL_argcheck(L, 2 <= base && base <= 36, 2, "base out of range");
    int neg = 0;
    s += std::strspn(s, SPACECHARS);
    if (*s == '-') {
      s++;
      neg = 1;
    } else if (*s == '+') {
      s++;
    }
    if (std::isalnum(static_cast<unsigned char>(*s))) {
      kor_Number n = 0;
      do {
        unsigned char c = static_cast<unsigned char>(*s);
        int digit = std::isdigit(c) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (digit < 0 || digit >= base) break;
        n = n * static_cast<kor_Number>(base) + digit;
        s++;
      } while (std::isalnum(static_cast<unsigned char>(*s)));
      s += std::strspn(s, SPACECHARS);
      // Reaching the full length, not the first zero byte, is the test: an
      // embedded zero makes the text invalid.
      if (s == e) {
        kor_pushnumber(L, neg ? -n : n);
        return 1;
      }
    }
  }
  kor_pushnil(L);
  return 1;
}

static int korB_error(kor_State *L) {
  kor_Integer lv = korL_optinteger(L, 2, 1);
  // Levels beyond any real stack depth simply find no frame.
  int level = lv > INT_MAX ? INT_MAX : static_cast<int>(lv < 0 ? 0 : lv);
  kor_settop(L, 1);
  if (kor_isstring(L, 1) && level > 0) {
    korL_where(L, level);
    kor_pushvalue(L, 1);
    kor_concat(L, 2);
  }
  return kor_error(L);
}

static int korB_getmetatable(kor_State *L) {
  korL_checkany(L, 1);
  if (!kor_getmetatable(L, 1)) {
    kor_pushnil(L);
    return 1;
  }
  // A protecting field, when present, is pushed above the metatable and answers.
  korL_getmetafield(L, 1, "__metatable");
  return 1;
}

static int korB_setmetatable(kor_State *L) {
  int t = kor_type(L, 2);
  korL_checktype(L, 1, KOR_TTABLE);
  korL_argcheck(L, t == KOR_TNIL || t == KOR_TTABLE, 2, "nil or table expected");
  if (korL_getmetafield(L, 1, "__metatable"))
    return korL_error(L, "cannot change a protected metatable");
  kor_settop(L, 2);
  kor_setmetatable(L, 1);
  return 1;
}

static int korB_rawequal(kor_State *L) {
  korL_checkany(L, 1);
  korL_checkany(L, 2);
  kor_pushboolean(L, kor_rawequal(L, 1, 2));
  return 1;
}

static int korB_rawlen(kor_State *L) {
  int t = kor_type(L, 1);
  korL_argcheck(L, t == KOR_TTABLE || t == KOR_TSTRING, 1, "table or string expected");
  kor_pushinteger(L, static_cast<kor_Integer>(kor_rawlen(L, 1)));
  return 1;
}

static int korB_rawget(kor_State *L) {
  korL_checktype(L, 1, KOR_TTABLE);
  korL_checkany(L, 2);
  kor_settop(L, 2);
  kor_rawget(L, 1);
  return 1;
}

static int korB_rawset(kor_State *L) {
  korL_checktype(L, 1, KOR_TTABLE);
  korL_checkany(L, 2);
  korL_checkany(L, 3);
  kor_settop(L, 3);
  kor_rawset(L, 1);
  return 1;
}

static int korB_collectgarbage(kor_State *L) {
  static const char *const opts[] = {"stop",      "restart",      "collect",     "count",
                                     "step",      "setpause",     "setstepmul",  "setmajorinc",
                                     "isrunning", "generational", "incremental", nullptr};
  static const int optsnum[] = {
      KOR_GCSTOP,       KOR_GCRESTART,     KOR_GCCOLLECT,   KOR_GCCOUNT, KOR_GCSTEP, KOR_GCSETPAUSE,
      KOR_GCSETSTEPMUL, KOR_GCSETMAJORINC, KOR_GCISRUNNING, KOR_GCGEN,   KOR_GCINC};
  static_assert(sizeof(opts) / sizeof(opts[0]) == sizeof(optsnum) / sizeof(optsnum[0]) + 1);
  int o = optsnum[korL_checkoption(L, 1, "collect", opts)];
  // The collector's parameter is a 32-bit int: larger values keep their low bits.
  int ex = static_cast<int>(static_cast<uint32_t>(korL_optinteger(L, 2, 0)));
  int res = kor_gc(L, o, ex);
  switch (o) {
  case KOR_GCCOUNT: {
    int b = kor_gc(L, KOR_GCCOUNTB, 0);
    kor_pushnumber(L, res + (static_cast<kor_Number>(b) / 1024));
    kor_pushinteger(L, b);
    return 2;
  }
  case KOR_GCSTEP:
  case KOR_GCISRUNNING:
    kor_pushboolean(L, res);
    return 1;
  default:
    kor_pushinteger(L, res);
    return 1;
  }
}

static int korB_type(kor_State *L) {
  korL_checkany(L, 1);
  kor_pushstring(L, korL_typename(L, 1));
  return 1;
}

// Shared by pairs and ipairs: a metamethod of the argument takes over the whole
// call, so non-tables with one are iterable too.
static int pairsmeta(kor_State *L, const char *method, int iszero, kor_CFunction iter) {
  if (!korL_getmetafield(L, 1, method)) {
    korL_checktype(L, 1, KOR_TTABLE);
    kor_pushcfunction(L, iter);
    kor_pushvalue(L, 1);
    if (iszero)
      kor_pushinteger(L, 0);
    else
      kor_pushnil(L);
  } else {
    kor_pushvalue(L, 1);
    kor_call(L, 1, 3);
  }
  return 3;
}

static int korB_next(kor_State *L) {
  korL_checktype(L, 1, KOR_TTABLE);
  kor_settop(L, 2);
  if (kor_next(L, 1)) return 2;
  kor_pushnil(L);
  return 1;
}

static int korB_pairs(kor_State *L) { return pairsmeta(L, "__pairs", 0, korB_next); }

static int ipairsaux(kor_State *L) {
  kor_Integer i = korL_checkinteger(L, 2);
  korL_checktype(L, 1, KOR_TTABLE);
  // The successor of the largest integer has no exact key: the iteration ends.
  if (i == INT64_MAX) {
    kor_pushnil(L);
    return 1;
  }
  i++;
  kor_pushinteger(L, i);
  if (INT_MIN <= i && i <= INT_MAX) {
    kor_rawgeti(L, 1, static_cast<int>(i));
  } else {
    kor_pushnumber(L, static_cast<kor_Number>(i));
    kor_rawget(L, 1);
  }
  return kor_isnil(L, -1) ? 1 : 2;
}

static int korB_ipairs(kor_State *L) { return pairsmeta(L, "__ipairs", 1, ipairsaux); }

static int load_aux(kor_State *L, int status, int envidx) {
  if (status == KOR_ERRINTR) return kor_error(L); // from a reader function or the allocator
  if (status == KOR_OK) {
    if (envidx != 0) {
      kor_pushvalue(L, envidx);
      // A function without upvalues has no environment to set: drop the value.
      if (!kor_setupvalue(L, -2, 1)) kor_pop(L, 1);
    }
    return 1;
  }
  kor_pushnil(L);
  kor_insert(L, -2);
  return 2;
}

// Loads the file named by argument 1 (standard input when absent). A name with
// an embedded zero byte would open a different, shorter name: it fails as a
// file that cannot be opened, with the system's text for an invalid argument.
static int loadfile_checked(kor_State *L, const char *mode) {
  size_t l = 0;
  const char *fname = korL_optlstring(L, 1, nullptr, &l);
  if (fname != nullptr && std::strlen(fname) != l) {
    kor_pushfstring(L, "cannot open %s: %s", fname, std::strerror(EINVAL));
    return KOR_ERRFILE;
  }
  return korL_loadfilex(L, fname, mode);
}

static int korB_loadfile(kor_State *L) {
  const char *mode = korL_optstring(L, 2, nullptr);
  int env = !kor_isnone(L, 3) ? 3 : 0;
  int status = loadfile_checked(L, mode);
  return load_aux(L, status, env);
}

// Slot of the load call that keeps the reader's last piece alive while the
// compiler reads its bytes.
constexpr int RESERVEDSLOT = 5;

static const char *generic_reader(kor_State *L, void *, size_t *size) {
  korL_checkstack(L, 2, "too many nested functions");
  kor_pushvalue(L, 1);
  kor_call(L, 0, 1);
  if (kor_isnil(L, -1)) {
    kor_pop(L, 1);
    *size = 0;
    return nullptr;
  }
  if (!kor_isstring(L, -1)) korL_error(L, "reader function must return a string");
  kor_replace(L, RESERVEDSLOT);
  return kor_tolstring(L, RESERVEDSLOT, size);
}

static int korB_load(kor_State *L) {
  size_t l;
  const char *s = kor_tolstring(L, 1, &l);
  const char *mode = korL_optstring(L, 3, "bt");
  // An explicit nil counts as given: it becomes the environment.
  int env = !kor_isnone(L, 4) ? 4 : 0;
  int status;
  if (s != nullptr) {
    const char *chunkname = korL_optstring(L, 2, s);
    status = korL_loadbufferx(L, s, l, chunkname, mode);
  } else {
    const char *chunkname = korL_optstring(L, 2, "=(load)");
    korL_checktype(L, 1, KOR_TFUNCTION);
    kor_settop(L, RESERVEDSLOT);
    status = kor_load(L, generic_reader, nullptr, chunkname, mode);
  }
  return load_aux(L, status, env);
}

static int dofilecont(kor_State *L) { return kor_gettop(L) - 1; }

static int korB_dofile(kor_State *L) {
  korL_optstring(L, 1, nullptr);
  kor_settop(L, 1);
  if (loadfile_checked(L, nullptr) != KOR_OK) return kor_error(L);
  kor_callk(L, 0, KOR_MULTRET, 0, dofilecont);
  return dofilecont(L);
}

static int korB_assert(kor_State *L) {
  if (!kor_toboolean(L, 1)) return korL_error(L, "%s", korL_optstring(L, 2, "assertion failed!"));
  return kor_gettop(L);
}

static int korB_select(kor_State *L) {
  int n = kor_gettop(L);
  if (kor_type(L, 1) == KOR_TSTRING && *kor_tostring(L, 1) == '#') {
    kor_pushinteger(L, n - 1);
    return 1;
  }
  kor_Integer i = korL_checkinteger(L, 1);
  if (i < 0)
    i = n + i;
  else if (i > n)
    i = n;
  korL_argcheck(L, 1 <= i, 1, "index out of range");
  return n - static_cast<int>(i);
}

// Slot 1 holds the placeholder (pcall) or the handler (xpcall); the status
// boolean replaces it. The host's interrupt is not caught: it passes on.
static int finishpcall(kor_State *L, int status, int ok) {
  if (status == KOR_ERRINTR) return kor_error(L);
  if (!kor_checkstack(L, 1)) {
    kor_settop(L, 0);
    kor_pushboolean(L, 0);
    kor_pushstring(L, "stack overflow");
    return 2;
  }
  kor_pushboolean(L, ok);
  kor_replace(L, 1);
  return kor_gettop(L);
}

// After a yield a failure arrives as an error status, a success as the yield
// status itself.
static int pcallcont(kor_State *L) {
  int status = kor_getctx(L, nullptr);
  return finishpcall(L, status, status == KOR_YIELD);
}

static int korB_pcall(kor_State *L) {
  korL_checkany(L, 1);
  kor_pushnil(L);
  kor_insert(L, 1);
  int status = kor_pcallk(L, kor_gettop(L) - 2, KOR_MULTRET, 0, 0, pcallcont);
  return finishpcall(L, status, status == KOR_OK);
}

static int korB_xpcall(kor_State *L) {
  int n = kor_gettop(L);
  korL_argcheck(L, n >= 2, 2, "value expected");
  kor_pushvalue(L, 1);
  kor_copy(L, 2, 1);
  kor_replace(L, 2);
  int status = kor_pcallk(L, n - 2, KOR_MULTRET, 1, 0, pcallcont);
  return finishpcall(L, status, status == KOR_OK);
}

static int korB_tostring(kor_State *L) {
  korL_checkany(L, 1);
  korL_tolstring(L, 1, nullptr);
  return 1;
}

static const korL_Reg base_funcs[] = {
    {"assert", korB_assert},
    {"collectgarbage", korB_collectgarbage},
    {"dofile", korB_dofile},
    {"error", korB_error},
    {"getmetatable", korB_getmetatable},
    {"ipairs", korB_ipairs},
    {"loadfile", korB_loadfile},
    {"load", korB_load},
    {"next", korB_next},
    {"pairs", korB_pairs},
    {"pcall", korB_pcall},
    {"print", korB_print},
    {"rawequal", korB_rawequal},
    {"rawlen", korB_rawlen},
    {"rawget", korB_rawget},
    {"rawset", korB_rawset},
    {"select", korB_select},
    {"setmetatable", korB_setmetatable},
    {"tonumber", korB_tonumber},
    {"tostring", korB_tostring},
    {"type", korB_type},
    {"xpcall", korB_xpcall},
    {nullptr, nullptr},
};

int koropen_base(kor_State *L) {
  kor_pushglobaltable(L);
  kor_pushglobaltable(L);
  kor_setfield(L, -2, "_G");
  korL_setfuncs(L, base_funcs, 0);
  kor_pushliteral(L, KOR_VERSION);
  kor_setfield(L, -2, "_VERSION");
  return 1;
}
