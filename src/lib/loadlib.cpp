// loadlib.cpp -- the package library: require, the searchers and the paths.
//
// Kor modules are found as source or precompiled files along package.path, C
// libraries (native modules) along package.cpath. A build with
// KOR_DYNAMIC_MODULES loads those with dlopen, keeps each one open in the
// registry table _CLIBS and closes them when that table is collected, at the
// latest when the state closes; without it, a C library always fails to load
// with one fixed message.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef KOR_DYNAMIC_MODULES
#  include <dlfcn.h>
#endif

#include "korauxlib.h"
#include "korlib.h"

#define KOR_PATH_VAR     "KOR_PATH"
#define KOR_CPATH_VAR    "KOR_CPATH"
#define KOR_PATHSUFFIX   "_5_2"
#define KOR_PATHVERSION  KOR_PATH_VAR KOR_PATHSUFFIX
#define KOR_CPATHVERSION KOR_CPATH_VAR KOR_PATHSUFFIX

#define KOR_ROOT "/usr/local/"
#define KOR_LDIR KOR_ROOT "share/kor/5.2/"
#define KOR_CDIR KOR_ROOT "lib/kor/5.2/"
#define KOR_PATH_DEFAULT                                                                           \
  KOR_LDIR "?.kor;" KOR_LDIR "?/init.kor;" KOR_CDIR "?.kor;" KOR_CDIR "?/init.kor;"                \
           "./?.kor"
#define KOR_CPATH_DEFAULT                                                                          \
  KOR_CDIR "?.so;" KOR_CDIR "loadall.so;"                                                          \
           "./?.so"

#define KOR_DIRSEP    "/"
#define KOR_PATH_SEP  ";"
#define KOR_PATH_MARK "?"
#define KOR_EXEC_DIR  "!"
#define KOR_IGMARK    "-"

#define KOR_OFSEP "_"
#define KOR_POF   "koropen_"

#define LIB_FAIL "absent"
#define DLMSG    "dynamic libraries not enabled; check your Kor installation"

#define ERRLIB  1
#define ERRFUNC 2

#define CLIBS "_CLIBS"

#ifdef KOR_DYNAMIC_MODULES
// ---- dynamic loading with dlopen ---------------------------------------------
// A failure leaves the loader's message on the stack.
static void pushdlerror(kor_State *L) {
  const char *msg = dlerror();
  kor_pushstring(L, msg != nullptr ? msg : "unknown dynamic loading error");
}

static void ll_unloadlib(void *lib) {
  if (lib != nullptr) dlclose(lib);
}

// Every symbol is bound at once, so a module that needs a missing one fails
// here with the loader's message instead of later in the middle of a call.
// A library loaded for its symbols alone ("*") offers them to later ones.
static void *ll_load(kor_State *L, const char *path, int seeglb) {
  void *lib = dlopen(path, RTLD_NOW | (seeglb ? RTLD_GLOBAL : RTLD_LOCAL));
  if (lib == nullptr) pushdlerror(L);
  return lib;
}

static kor_CFunction ll_sym(kor_State *L, void *lib, const char *sym) {
  dlerror(); // a null symbol is told from a missing one by the error state
  void *f = dlsym(lib, sym);
  if (f == nullptr) {
    pushdlerror(L);
    return nullptr;
  }
  return reinterpret_cast<kor_CFunction>(f);
}
#else
// ---- no dynamic loading in this build ----------------------------------------
static void ll_unloadlib(void *) {}
static void *ll_load(kor_State *L, const char *, int) {
  kor_pushliteral(L, DLMSG);
  return nullptr;
}
static kor_CFunction ll_sym(kor_State *L, void *, const char *) {
  kor_pushliteral(L, DLMSG);
  return nullptr;
}
#endif

static void *checkclib(kor_State *L, const char *path) {
  kor_getfield(L, KOR_REGISTRYINDEX, CLIBS);
  kor_getfield(L, -1, path);
  void *plib = kor_touserdata(L, -1); // plib = CLIBS[path]
  kor_pop(L, 2);
  return plib;
}

static void addtoclib(kor_State *L, const char *path, void *plib) {
  kor_getfield(L, KOR_REGISTRYINDEX, CLIBS);
  kor_pushlightuserdata(L, plib);
  kor_pushvalue(L, -1);
  kor_setfield(L, -3, path);                    // CLIBS[path] = plib
  kor_rawseti(L, -2, (int)korL_len(L, -2) + 1); // CLIBS[#CLIBS + 1] = plib
  kor_pop(L, 1);
}

// Unloads the libraries in reverse order of loading.
static int gctm(kor_State *L) {
  int n = korL_len(L, 1);
  for (; n >= 1; n--) {
    kor_rawgeti(L, 1, n);
    ll_unloadlib(kor_touserdata(L, -1));
    kor_pop(L, 1);
  }
  return 0;
}

static int ll_loadfunc(kor_State *L, const char *path, const char *sym) {
  void *reg = checkclib(L, path);
  if (reg == nullptr) {
    reg = ll_load(L, path, *sym == '*');
    if (reg == nullptr) return ERRLIB; // unable to load library
    addtoclib(L, path, reg);
  }
  if (*sym == '*') { // loading only the library?
    kor_pushboolean(L, 1);
    return 0;
  }
  kor_CFunction f = ll_sym(L, reg, sym);
  if (f == nullptr) return ERRFUNC; // unable to find function
  kor_pushcfunction(L, f);
  return 0;
}

static int ll_loadlib(kor_State *L) {
  const char *path = korL_checkstring(L, 1);
  const char *init = korL_checkstring(L, 2);
  int stat = ll_loadfunc(L, path, init);
  if (stat == 0) return 1; // the function (or true)
  kor_pushnil(L);
  kor_insert(L, -2);
  kor_pushstring(L, (stat == ERRLIB) ? LIB_FAIL : "init");
  return 3; // nil, message, where
}

// ---- searching along a path ----------------------------------------------------
static int readable(const char *filename) {
  FILE *f = std::fopen(filename, "r");
  if (f == nullptr) return 0;
  std::fclose(f);
  return 1;
}

static const char *pushnexttemplate(kor_State *L, const char *path) {
  while (*path == *KOR_PATH_SEP)
    path++;                          // skip separators
  if (*path == '\0') return nullptr; // no more templates
  const char *l = std::strchr(path, *KOR_PATH_SEP);
  if (l == nullptr) l = path + std::strlen(path);
  kor_pushlstring(L, path, (size_t)(l - path)); // template
  return l;
}

static const char *searchpath(kor_State *L, const char *name, const char *path, const char *sep,
                              const char *dirsep) {
  korL_Buffer msg;
  korL_buffinit(L, &msg);
  if (*sep != '\0' && std::strchr(name, *sep) != nullptr)
    name = korL_gsub(L, name, sep, dirsep); // replace it by 'dirsep'
  while ((path = pushnexttemplate(L, path)) != nullptr) {
    const char *filename = korL_gsub(L, kor_tostring(L, -1), KOR_PATH_MARK, name);
    kor_remove(L, -2); // remove path template
    if (readable(filename)) return filename;
    kor_pushfstring(L, "\n\tno file '%s'", filename);
    kor_remove(L, -2); // remove file name
    korL_addvalue(&msg);
  }
  korL_pushresult(&msg);
  return nullptr; // not found
}

// A name with an embedded zero byte would be searched as a shorter name.
static const char *checkcleanname(kor_State *L, int arg) {
  size_t l;
  const char *s = korL_checklstring(L, arg, &l);
  korL_argcheck(L, std::strlen(s) == l, arg, "string contains zeros");
  return s;
}

static int ll_searchpath(kor_State *L) {
  const char *f = searchpath(L, checkcleanname(L, 1), checkcleanname(L, 2),
                             korL_optstring(L, 3, "."), korL_optstring(L, 4, KOR_DIRSEP));
  if (f != nullptr) return 1;
  kor_pushnil(L); // error message is on top of the stack
  kor_insert(L, -2);
  return 2; // nil, error message
}

static const char *findfile(kor_State *L, const char *name, const char *pname, const char *dirsep) {
  kor_getfield(L, kor_upvalueindex(1), pname);
  const char *path = kor_tostring(L, -1);
  if (path == nullptr) korL_error(L, "'package.%s' must be a string", pname);
  return searchpath(L, name, path, ".", dirsep);
}

static int checkload(kor_State *L, int stat, const char *filename) {
  if (stat) {                    // module loaded successfully?
    kor_pushstring(L, filename); // second argument to the loader
    return 2;                    // return open function and file name
  }
  return korL_error(L, "error loading module '%s' from file '%s':\n\t%s", kor_tostring(L, 1),
                    filename, kor_tostring(L, -1));
}

static int searcher_Kor(kor_State *L) {
  const char *name = korL_checkstring(L, 1);
  const char *filename = findfile(L, name, "path", KOR_DIRSEP);
  if (filename == nullptr) return 1; // module not found in this path
  return checkload(L, (korL_loadfile(L, filename) == KOR_OK), filename);
}

static int loadfunc(kor_State *L, const char *filename, const char *modname) {
  modname = korL_gsub(L, modname, ".", KOR_OFSEP);
  const char *mark = std::strchr(modname, *KOR_IGMARK);
  if (mark) {
    const char *openfunc = kor_pushlstring(L, modname, (size_t)(mark - modname));
    openfunc = kor_pushfstring(L, KOR_POF "%s", openfunc);
    int stat = ll_loadfunc(L, filename, openfunc);
    if (stat != ERRFUNC) return stat;
    modname = mark + 1; // else go ahead and try the old-style name
  }
  const char *openfunc = kor_pushfstring(L, KOR_POF "%s", modname);
  return ll_loadfunc(L, filename, openfunc);
}

static int searcher_C(kor_State *L) {
  const char *name = korL_checkstring(L, 1);
  const char *filename = findfile(L, name, "cpath", KOR_DIRSEP);
  if (filename == nullptr) return 1; // not found in this path
  return checkload(L, (loadfunc(L, filename, name) == 0), filename);
}

static int searcher_Croot(kor_State *L) {
  const char *name = korL_checkstring(L, 1);
  const char *p = std::strchr(name, '.');
  if (p == nullptr) return 0; // is root
  kor_pushlstring(L, name, (size_t)(p - name));
  const char *filename = findfile(L, kor_tostring(L, -1), "cpath", KOR_DIRSEP);
  if (filename == nullptr) return 1; // root not found
  int stat = loadfunc(L, filename, name);
  if (stat != 0) {
    if (stat != ERRFUNC) return checkload(L, 0, filename); // real error
    kor_pushfstring(L, "\n\tno module '%s' in file '%s'", name, filename);
    return 1;
  }
  kor_pushstring(L, filename); // second argument to the loader
  return 2;
}

static int searcher_preload(kor_State *L) {
  const char *name = korL_checkstring(L, 1);
  kor_getfield(L, KOR_REGISTRYINDEX, "_PRELOAD");
  kor_getfield(L, -1, name);
  if (kor_isnil(L, -1)) // not found?
    kor_pushfstring(L, "\n\tno field package.preload['%s']", name);
  return 1;
}

static void findloader(kor_State *L, const char *name) {
  korL_Buffer msg;
  korL_buffinit(L, &msg);
  kor_getfield(L, kor_upvalueindex(1), "searchers");
  if (!kor_istable(L, 3)) korL_error(L, "'package.searchers' must be a table");
  // iterate over the available searchers to find a loader
  for (int i = 1;; i++) {
    kor_rawgeti(L, 3, i);
    if (kor_isnil(L, -1)) { // no more searchers?
      kor_pop(L, 1);
      korL_pushresult(&msg);
      korL_error(L, "module '%s' not found:%s", name, kor_tostring(L, -1));
    }
    kor_pushstring(L, name);
    kor_call(L, 1, 2);         // call it
    if (kor_isfunction(L, -2)) // did it find a loader?
      return;
    else if (kor_isstring(L, -2)) { // searcher returned error message?
      kor_pop(L, 1);
      korL_addvalue(&msg);
    } else
      kor_pop(L, 2); // remove both returns
  }
}

static int ll_require(kor_State *L) {
  const char *name = checkcleanname(L, 1);
  kor_settop(L, 1); // _LOADED table will be at index 2
  kor_getfield(L, KOR_REGISTRYINDEX, "_LOADED");
  kor_getfield(L, 2, name);           // _LOADED[name]
  if (kor_toboolean(L, -1)) return 1; // package is already loaded
  kor_pop(L, 1);
  findloader(L, name);
  kor_pushstring(L, name);    // pass name as argument to module loader
  kor_insert(L, -2);          // name is 1st argument (before search data)
  kor_call(L, 2, 1);          // run loader to load module
  if (!kor_isnil(L, -1))      // non-nil return?
    kor_setfield(L, 2, name); // _LOADED[name] = returned value
  kor_getfield(L, 2, name);
  if (kor_isnil(L, -1)) { // module did not set a value?
    kor_pushboolean(L, 1);
    kor_pushvalue(L, -1);     // extra copy to be returned
    kor_setfield(L, 2, name); // _LOADED[name] = true
  }
  return 1;
}

// Is the registry flag "KOR_NOENV" set?
static int noenv(kor_State *L) {
  kor_getfield(L, KOR_REGISTRYINDEX, "KOR_NOENV");
  int b = kor_toboolean(L, -1);
  kor_pop(L, 1);
  return b;
}

static void setpath(kor_State *L, const char *fieldname, const char *envname1, const char *envname2,
                    const char *def) {
  const char *path = std::getenv(envname1);
  if (path == nullptr) path = std::getenv(envname2); // try the unversioned name
  if (path == nullptr || noenv(L))                   // no environment variable?
    kor_pushstring(L, def);                          // use default
  else {
    // replace ";;" by ";AUXMARK;" and then AUXMARK by the default path
    path = korL_gsub(L, path, KOR_PATH_SEP KOR_PATH_SEP, KOR_PATH_SEP "\1" KOR_PATH_SEP);
    korL_gsub(L, path, "\1", def);
    kor_remove(L, -2);
  }
  kor_setfield(L, -2, fieldname);
}

static const korL_Reg pk_funcs[] = {
    {"loadlib", ll_loadlib}, {"searchpath", ll_searchpath}, {nullptr, nullptr}};

static const korL_Reg ll_funcs[] = {{"require", ll_require}, {nullptr, nullptr}};

static void createsearcherstable(kor_State *L) {
  static const kor_CFunction searchers[] = {searcher_preload, searcher_Kor, searcher_C,
                                            searcher_Croot, nullptr};
  kor_createtable(L, sizeof(searchers) / sizeof(searchers[0]) - 1, 0);
  for (int i = 0; searchers[i] != nullptr; i++) {
    kor_pushvalue(L, -2); // set 'package' as upvalue for all searchers
    kor_pushcclosure(L, searchers[i], 1);
    kor_rawseti(L, -2, i + 1);
  }
}

int koropen_package(kor_State *L) {
  // create table CLIBS to keep track of loaded C libraries
  korL_getsubtable(L, KOR_REGISTRYINDEX, CLIBS);
  kor_createtable(L, 0, 1); // metatable for CLIBS
  kor_pushcfunction(L, gctm);
  kor_setfield(L, -2, "__gc");
  kor_setmetatable(L, -2);
  kor_pop(L, 1);
  korL_newlib(L, pk_funcs); // create 'package' table
  createsearcherstable(L);
  kor_setfield(L, -2, "searchers");
  setpath(L, "path", KOR_PATHVERSION, KOR_PATH_VAR, KOR_PATH_DEFAULT);
  setpath(L, "cpath", KOR_CPATHVERSION, KOR_CPATH_VAR, KOR_CPATH_DEFAULT);
  kor_pushliteral(L, KOR_DIRSEP "\n" KOR_PATH_SEP "\n" KOR_PATH_MARK "\n" KOR_EXEC_DIR
                                "\n" KOR_IGMARK "\n");
  kor_setfield(L, -2, "config");
  korL_getsubtable(L, KOR_REGISTRYINDEX, "_LOADED");
  kor_setfield(L, -2, "loaded");
  korL_getsubtable(L, KOR_REGISTRYINDEX, "_PRELOAD");
  kor_setfield(L, -2, "preload");
  kor_pushglobaltable(L);
  kor_pushvalue(L, -2); // set 'package' as upvalue for next lib
  korL_setfuncs(L, ll_funcs, 1);
  kor_pop(L, 1); // pop global table
  return 1;      // return 'package' table
}
