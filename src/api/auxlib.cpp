// auxlib.cpp -- the auxiliary library: argument checks, errors, metatables
// of userdata types, string buffers, references, loading from files and
// memory, tracebacks, registration and state creation.
//
// Written only against kor.h: nothing here touches the core's records, so
// the library could live outside the core unchanged.
#include "korauxlib.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>

#ifdef KOR_USE_MIMALLOC
#  include <mimalloc.h>
#endif

// ---- traceback ---------------------------------------------------------------

// Levels listed before the elision mark, and after it.
static constexpr int LEVELS1 = 12;
static constexpr int LEVELS2 = 11;

// Searches the table at t for a string key whose value is raw-equal to the
// value at fn. On success the key is pushed and 1 is returned; otherwise the
// stack is unchanged. Keys are tested by type before any conversion, so the
// traversal never sees a key it changed.
static int findkey(kor_State *L, int fn, int t) {
  kor_pushnil(L);
  while (kor_next(L, t)) {
    if (kor_type(L, -2) == KOR_TSTRING && kor_rawequal(L, -1, fn)) {
      kor_pop(L, 1); // the value; the key is the name
      return 1;
    }
    kor_pop(L, 1);
  }
  return 0;
}

static bool iskey_G(kor_State *L, int idx) {
  size_t len;
  const char *s = kor_tolstring(L, idx, &len);
  return len == 2 && s[0] == '_' && s[1] == 'G';
}

// Names the function of ar by where the globals hold it: a direct entry
// first ("print"), then a field of a global table ("string.format"). The
// globals' own alias "_G" is never used as a table name, so the answer does
// not depend on the traversal order of the run. ar describes a call of L1,
// which is asked for its function: only L1 knows where a suspended frame
// keeps it; the name is left on L.
static int pushglobalfuncname(kor_State *L, kor_State *L1, kor_Debug *ar) {
  int top = kor_gettop(L);
  if (L1 != L && !kor_checkstack(L1, 1)) return 0;
  kor_getinfo(L1, "f", ar); // the function, at top + 1
  if (L1 != L) kor_xmove(L1, L, 1);
  kor_pushglobaltable(L); // at top + 2
  int fn = top + 1, gt = top + 2;
  // A script can replace the registry's globals entry with a non-table.
  if (!kor_istable(L, gt)) {
    kor_settop(L, top);
    return 0;
  }
  if (findkey(L, fn, gt)) { // the name, at top + 3
    kor_copy(L, -1, fn);
    kor_settop(L, fn);
    return 1;
  }
  kor_pushnil(L);
  while (kor_next(L, gt)) { // key at top + 3, value at top + 4
    if (kor_type(L, -2) == KOR_TSTRING && kor_type(L, -1) == KOR_TTABLE &&
        !kor_rawequal(L, -1, gt) && !iskey_G(L, -2) && findkey(L, fn, top + 4)) {
      kor_pushvalue(L, top + 3);
      kor_pushliteral(L, ".");
      kor_pushvalue(L, top + 5);
      kor_concat(L, 3);
      kor_copy(L, -1, fn);
      kor_settop(L, fn);
      return 1;
    }
    kor_pop(L, 1);
  }
  kor_settop(L, top);
  return 0;
}

static void pushfuncname(kor_State *L, kor_State *L1, kor_Debug *ar) {
  if (*ar->namewhat != '\0') { // named from the calling instruction
    kor_pushfstring(L, "function '%s'", ar->name);
  } else if (*ar->what == 'm') {
    kor_pushliteral(L, "main chunk");
  } else if (*ar->what == 'C') {
    if (pushglobalfuncname(L, L1, ar)) {
      kor_pushfstring(L, "function '%s'", kor_tostring(L, -1));
      kor_remove(L, -2);
    } else {
      kor_pushliteral(L, "?");
    }
  } else {
    kor_pushfstring(L, "function <%s:%d>", ar->short_src, ar->linedefined);
  }
}

// The highest call level of L that exists (0 when only level 0 or none does).
static int countlevels(kor_State *L) {
  kor_Debug ar;
  int li = 1, le = 1;
  // Upper bound by doubling, then a binary search for the first missing level.
  while (kor_getstack(L, le, &ar)) {
    li = le;
    if (le > INT_MAX / 2) break;
    le *= 2;
  }
  while (li < le) {
    int m = li + (le - li) / 2;
    if (kor_getstack(L, m, &ar))
      li = m + 1;
    else
      le = m;
  }
  return le - 1;
}

void korL_traceback(kor_State *L, kor_State *L1, const char *msg, int level) {
  kor_Debug ar;
  int top = kor_gettop(L);
  int numlevels = countlevels(L1);
  int mark = (numlevels > LEVELS1 + LEVELS2 - 1) ? LEVELS1 : -1;
  if (msg != nullptr) kor_pushfstring(L, "%s\n", msg);
  kor_pushliteral(L, "stack traceback:");
  while (kor_getstack(L1, level++, &ar)) {
    if (level == mark) { // the level just fetched is the first one elided
      kor_pushliteral(L, "\n\t...");
      level = numlevels - LEVELS2 + 1; // the last LEVELS2 levels follow
    } else {
      kor_getinfo(L1, "Slnt", &ar);
      kor_pushfstring(L, "\n\t%s:", ar.short_src);
      if (ar.currentline > 0) kor_pushfstring(L, "%d:", ar.currentline);
      kor_pushliteral(L, " in ");
      pushfuncname(L, L1, &ar);
      if (ar.istailcall) kor_pushliteral(L, "\n\t(...tail calls...)");
      kor_concat(L, kor_gettop(L) - top);
    }
  }
  kor_concat(L, kor_gettop(L) - top);
}

// ---- errors -----------------------------------------------------------------

void korL_where(kor_State *L, int level) {
  kor_Debug ar;
  if (kor_getstack(L, level, &ar)) {
    kor_getinfo(L, "Sl", &ar);
    if (ar.currentline > 0) { // a Kor function with line information
      kor_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
      return;
    }
  }
  kor_pushliteral(L, "");
}

int korL_error(kor_State *L, const char *fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  korL_where(L, 1);
  kor_pushvfstring(L, fmt, argp);
  va_end(argp);
  kor_concat(L, 2);
  return kor_error(L);
}

int korL_argerror(kor_State *L, int narg, const char *extramsg) {
  kor_Debug ar;
  if (!kor_getstack(L, 0, &ar)) // no call information
    return korL_error(L, "bad argument #%d (%s)", narg, extramsg);
  kor_getinfo(L, "n", &ar);
  if (std::strcmp(ar.namewhat, "method") == 0) {
    narg--; // the receiver does not count
    if (narg == 0) return korL_error(L, "calling '%s' on bad self (%s)", ar.name, extramsg);
  }
  if (ar.name == nullptr) ar.name = pushglobalfuncname(L, L, &ar) ? kor_tostring(L, -1) : "?";
  return korL_error(L, "bad argument #%d to '%s' (%s)", narg, ar.name, extramsg);
}

static int typeerror(kor_State *L, int narg, const char *tname) {
  const char *msg = kor_pushfstring(L, "%s expected, got %s", tname, korL_typename(L, narg));
  return korL_argerror(L, narg, msg);
}

static void tag_error(kor_State *L, int narg, int tag) { typeerror(L, narg, kor_typename(L, tag)); }

int korL_fileresult(kor_State *L, int stat, const char *fname) {
  int en = errno; // before any call that could change it
  if (stat) {
    kor_pushboolean(L, 1);
    return 1;
  }
  kor_pushnil(L);
  if (fname != nullptr)
    kor_pushfstring(L, "%s: %s", fname, std::strerror(en));
  else
    kor_pushstring(L, std::strerror(en));
  kor_pushinteger(L, en);
  return 3;
}

int korL_execresult(kor_State *L, int stat) {
  if (stat == -1) return korL_fileresult(L, 0, nullptr); // the run itself failed
  const char *what = "exit";
  if (WIFEXITED(stat)) {
    stat = WEXITSTATUS(stat);
  } else if (WIFSIGNALED(stat)) {
    stat = WTERMSIG(stat);
    what = "signal";
  }
  if (*what == 'e' && stat == 0)
    kor_pushboolean(L, 1);
  else
    kor_pushnil(L);
  kor_pushstring(L, what);
  kor_pushinteger(L, stat);
  return 3;
}

// ---- metatables of userdata types ---------------------------------------------

int korL_newmetatable(kor_State *L, const char *tname) {
  korL_getmetatable(L, tname);
  if (!kor_isnil(L, -1)) return 0; // the name is taken: leave its value
  kor_pop(L, 1);
  kor_newtable(L);
  kor_pushvalue(L, -1);
  kor_setfield(L, KOR_REGISTRYINDEX, tname);
  return 1;
}

void korL_setmetatable(kor_State *L, const char *tname) {
  korL_getmetatable(L, tname);
  // A script can replace the registry entry; anything but a table sets none.
  if (!kor_istable(L, -1)) {
    kor_pop(L, 1);
    kor_pushnil(L);
  }
  kor_setmetatable(L, -2);
}

void *korL_testudata(kor_State *L, int ud, const char *tname) {
  // Only a full userdata owns a metatable; a light one shares its type's and
  // its pointer is no block of the registered type.
  if (kor_type(L, ud) != KOR_TUSERDATA) return nullptr;
  void *p = kor_touserdata(L, ud);
  if (!kor_getmetatable(L, ud)) return nullptr;
  korL_getmetatable(L, tname);
  if (!kor_rawequal(L, -1, -2)) p = nullptr;
  kor_pop(L, 2);
  return p;
}

void *korL_checkudata(kor_State *L, int ud, const char *tname) {
  void *p = korL_testudata(L, ud, tname);
  if (p == nullptr) typeerror(L, ud, tname);
  return p;
}

// ---- argument checks -----------------------------------------------------------

int korL_checkoption(kor_State *L, int narg, const char *def, const char *const lst[]) {
  const char *name = (def != nullptr) ? korL_optstring(L, narg, def) : korL_checkstring(L, narg);
  for (int i = 0; lst[i] != nullptr; i++)
    if (std::strcmp(lst[i], name) == 0) return i;
  return korL_argerror(L, narg, kor_pushfstring(L, "invalid option '%s'", name));
}

void korL_checkstack(kor_State *L, int space, const char *msg) {
  // Keep KOR_MINSTACK slots beyond the request for the error routines.
  if (space > INT_MAX - KOR_MINSTACK || !kor_checkstack(L, space + KOR_MINSTACK)) {
    if (msg != nullptr)
      korL_error(L, "stack overflow (%s)", msg);
    else
      korL_error(L, "stack overflow");
  }
}

void korL_checktype(kor_State *L, int narg, int t) {
  if (kor_type(L, narg) != t) tag_error(L, narg, t);
}

void korL_checkany(kor_State *L, int narg) {
  if (kor_type(L, narg) == KOR_TNONE) korL_argerror(L, narg, "value expected");
}

const char *korL_checklstring(kor_State *L, int narg, size_t *len) {
  const char *s = kor_tolstring(L, narg, len);
  if (s == nullptr) tag_error(L, narg, KOR_TSTRING);
  return s;
}

const char *korL_optlstring(kor_State *L, int narg, const char *def, size_t *len) {
  if (kor_isnoneornil(L, narg)) {
    if (len != nullptr) *len = (def != nullptr) ? std::strlen(def) : 0;
    return def;
  }
  return korL_checklstring(L, narg, len);
}

kor_Number korL_checknumber(kor_State *L, int narg) {
  int isnum;
  kor_Number d = kor_tonumberx(L, narg, &isnum);
  if (!isnum) tag_error(L, narg, KOR_TNUMBER);
  return d;
}

kor_Number korL_optnumber(kor_State *L, int narg, kor_Number def) {
  return korL_opt(L, korL_checknumber, narg, def);
}

kor_Integer korL_checkinteger(kor_State *L, int narg) {
  int isnum;
  kor_Integer d = kor_tointegerx(L, narg, &isnum);
  if (!isnum) tag_error(L, narg, KOR_TNUMBER);
  return d;
}

kor_Integer korL_optinteger(kor_State *L, int narg, kor_Integer def) {
  return korL_opt(L, korL_checkinteger, narg, def);
}

kor_Unsigned korL_checkunsigned(kor_State *L, int narg) {
  int isnum;
  kor_Unsigned d = kor_tounsignedx(L, narg, &isnum);
  if (!isnum) tag_error(L, narg, KOR_TNUMBER);
  return d;
}

kor_Unsigned korL_optunsigned(kor_State *L, int narg, kor_Unsigned def) {
  return korL_opt(L, korL_checkunsigned, narg, def);
}

// ---- string buffers ---------------------------------------------------------------

// Once grown, the storage is the block of a userdata on the top of the stack.
static inline bool buffonstack(const korL_Buffer *B) { return B->chars != B->initial_space; }

char *korL_prepbuffsize(korL_Buffer *B, size_t sz) {
  kor_State *L = B->state;
  if (B->capacity - B->length >= sz) return B->chars + B->length;
  size_t newsize = (B->capacity > SIZE_MAX / 2) ? SIZE_MAX : B->capacity * 2;
  if (newsize - B->length < sz) newsize = B->length + sz;
  if (newsize < B->length || newsize - B->length < sz) korL_error(L, "buffer too large");
  char *newbuff = static_cast<char *>(kor_newuserdata(L, newsize));
  if (B->length > 0) std::memcpy(newbuff, B->chars, B->length);
  if (buffonstack(B)) kor_remove(L, -2); // the old block, just below the new one
  B->chars = newbuff;
  B->capacity = newsize;
  return B->chars + B->length;
}

void korL_addlstring(korL_Buffer *B, const char *s, size_t l) {
  if (l == 0) return;
  std::memcpy(korL_prepbuffsize(B, l), s, l);
  korL_addsize(B, l);
}

void korL_addstring(korL_Buffer *B, const char *s) { korL_addlstring(B, s, std::strlen(s)); }

void korL_pushresult(korL_Buffer *B) {
  kor_State *L = B->state;
  kor_pushlstring(L, B->chars, B->length);
  if (buffonstack(B)) kor_remove(L, -2); // the string takes the block's place
}

void korL_pushresultsize(korL_Buffer *B, size_t sz) {
  korL_addsize(B, sz);
  korL_pushresult(B);
}

void korL_addvalue(korL_Buffer *B) {
  kor_State *L = B->state;
  size_t l = 0;
  const char *s = kor_tolstring(L, -1, &l);
  // The value must stay on the stack (its bytes are read from it) but not on
  // top of a stack buffer, which has to be the top value when it grows.
  if (buffonstack(B)) kor_insert(L, -2);
  korL_addlstring(B, s, l);
  kor_remove(L, buffonstack(B) ? -2 : -1);
}

void korL_buffinit(kor_State *L, korL_Buffer *B) {
  B->state = L;
  B->chars = B->initial_space;
  B->length = 0;
  B->capacity = KORL_BUFFERSIZE;
}

char *korL_buffinitsize(kor_State *L, korL_Buffer *B, size_t sz) {
  korL_buffinit(L, B);
  return korL_prepbuffsize(B, sz);
}

// ---- references ----------------------------------------------------------------

// Slot 0 of a reference table heads the list of freed references.
static constexpr int freelist = 0;

int korL_ref(kor_State *L, int t) {
  if (kor_isnil(L, -1)) {
    kor_pop(L, 1);
    return KOR_REFNIL;
  }
  t = kor_absindex(L, t);
  kor_rawgeti(L, t, freelist);
  int ref = static_cast<int>(kor_tointeger(L, -1)); // nil reads as 0: no free one
  kor_pop(L, 1);
  if (ref != 0) { // reuse it; its slot holds the next free one
    kor_rawgeti(L, t, ref);
    kor_rawseti(L, t, freelist);
  } else {
    ref = static_cast<int>(kor_rawlen(L, t)) + 1;
  }
  kor_rawseti(L, t, ref);
  return ref;
}

void korL_unref(kor_State *L, int t, int ref) {
  if (ref < 0) return;
  t = kor_absindex(L, t);
  kor_rawgeti(L, t, freelist);
  kor_rawseti(L, t, ref); // t[ref] = the previous head
  kor_pushinteger(L, ref);
  kor_rawseti(L, t, freelist); // t[0] = ref
}

// ---- loading -----------------------------------------------------------------------

struct FileReader {
  int pending; // bytes read ahead, waiting in buffer
  FILE *file;
  int read_errno; // errno of the first failed read, 0 while none failed
  char buffer[KORL_BUFFERSIZE];
};

static void noteerror(FileReader *lf) {
  if (lf->read_errno == 0 && std::ferror(lf->file)) lf->read_errno = (errno != 0) ? errno : EIO;
}

static int readbyte(FileReader *lf) {
  int c = std::getc(lf->file);
  if (c == EOF) noteerror(lf);
  return c;
}

static const char *getF(kor_State *L, void *ud, size_t *size) {
  (void)L;
  FileReader *lf = static_cast<FileReader *>(ud);
  if (lf->pending > 0) { // hand out the bytes read ahead
    *size = static_cast<size_t>(lf->pending);
    lf->pending = 0;
  } else {
    // An earlier short read may have hit the end already; asking again would
    // block an interactive stream for nothing.
    if (std::feof(lf->file)) return nullptr;
    *size = std::fread(lf->buffer, 1, sizeof(lf->buffer), lf->file);
    if (*size < sizeof(lf->buffer)) noteerror(lf);
  }
  return lf->buffer;
}

static int errfile(kor_State *L, const char *what, int fnameindex, int en) {
  const char *filename = kor_tostring(L, fnameindex) + 1; // without '@' or '='
  kor_pushfstring(L, "cannot %s %s: %s", what, filename, std::strerror(en));
  kor_remove(L, fnameindex);
  return KOR_ERRFILE;
}

// Skips a UTF-8 byte-order mark; bytes of a partial match stay pending.
static int skipBOM(FileReader *lf) {
  static const unsigned char bom[] = {0xEF, 0xBB, 0xBF};
  lf->pending = 0;
  for (unsigned char b : bom) {
    int c = readbyte(lf);
    if (c == EOF || c != b) return c;
    lf->buffer[lf->pending++] = static_cast<char>(c);
  }
  lf->pending = 0; // a whole mark: drop it
  return readbyte(lf);
}

// Skips a first line starting with '#'; *cp receives the first byte after
// it (or the first byte of the stream). Returns whether a line was skipped.
static bool skipcomment(FileReader *lf, int *cp) {
  int c = *cp = skipBOM(lf);
  if (c != '#') return false;
  do {
    c = readbyte(lf);
  } while (c != EOF && c != '\n');
  *cp = readbyte(lf);
  return true;
}

int korL_loadfilex(kor_State *L, const char *filename, const char *mode) {
  FileReader lf;
  lf.read_errno = 0;
  int fnameindex = kor_gettop(L) + 1; // where the chunk name goes
  if (filename == nullptr) {
    kor_pushliteral(L, "=stdin");
    lf.file = stdin;
  } else {
    kor_pushfstring(L, "@%s", filename);
    errno = 0;
    lf.file = std::fopen(filename, "r");
    if (lf.file == nullptr) return errfile(L, "open", fnameindex, errno);
  }
  int c;
  bool comment = skipcomment(&lf, &c);
  // A precompiled chunk is read as the same bytes: streams here make no
  // text-mode translation, so the stream already opened serves as is (the
  // file loaded is always the file opened, and standard input works too).
  // Only the newline that keeps line numbers of source text must not enter
  // a binary chunk.
  if (comment && c != KOR_SIGNATURE[0]) lf.buffer[lf.pending++] = '\n';
  if (c != EOF) lf.buffer[lf.pending++] = static_cast<char>(c);
  int status = kor_load(L, getF, &lf, kor_tostring(L, -1), mode);
  noteerror(&lf);
  int readerr = lf.read_errno;
  if (filename != nullptr) std::fclose(lf.file);
  if (readerr != 0) {
    kor_settop(L, fnameindex); // a failed read overrides what kor_load said
    return errfile(L, "read", fnameindex, readerr);
  }
  kor_remove(L, fnameindex);
  return status;
}

struct StringReader {
  const char *text;
  size_t size; // bytes not yet handed out
};

static const char *getS(kor_State *L, void *ud, size_t *size) {
  (void)L;
  StringReader *ls = static_cast<StringReader *>(ud);
  if (ls->size == 0) return nullptr;
  *size = ls->size;
  ls->size = 0;
  return ls->text;
}

int korL_loadbufferx(kor_State *L, const char *buff, size_t size, const char *name,
                     const char *mode) {
  StringReader ls;
  ls.text = buff;
  ls.size = size;
  return kor_load(L, getS, &ls, name, mode);
}

int korL_loadstring(kor_State *L, const char *s) {
  return korL_loadbuffer(L, s, std::strlen(s), s);
}

// ---- length and string conversion ---------------------------------------------------

int korL_getmetafield(kor_State *L, int obj, const char *event) {
  if (!kor_getmetatable(L, obj)) return 0;
  kor_pushstring(L, event);
  kor_rawget(L, -2);
  if (kor_isnil(L, -1)) {
    kor_pop(L, 2); // the field and the metatable
    return 0;
  }
  kor_remove(L, -2);
  return 1;
}

int korL_callmeta(kor_State *L, int obj, const char *event) {
  obj = kor_absindex(L, obj);
  if (!korL_getmetafield(L, obj, event)) return 0;
  kor_pushvalue(L, obj);
  kor_call(L, 1, 1);
  return 1;
}

int korL_len(kor_State *L, int idx) {
  int isnum;
  kor_len(L, idx);
  kor_Integer l = kor_tointegerx(L, -1, &isnum);
  if (!isnum) korL_error(L, "object length is not a number");
  kor_pop(L, 1);
  if (l > INT_MAX) return INT_MAX;
  if (l < INT_MIN) return INT_MIN;
  return static_cast<int>(l);
}

const char *korL_tolstring(kor_State *L, int idx, size_t *len) {
  // A __tostring result that is neither a string nor a number gives a null
  // pointer; callers that need text raise their own error for it.
  if (!korL_callmeta(L, idx, "__tostring")) {
    switch (kor_type(L, idx)) {
    case KOR_TNUMBER:
    case KOR_TSTRING:
      kor_pushvalue(L, idx);
      break;
    case KOR_TBOOLEAN:
      kor_pushstring(L, kor_toboolean(L, idx) ? "true" : "false");
      break;
    case KOR_TNIL:
      kor_pushliteral(L, "nil");
      break;
    default:
      kor_pushfstring(L, "%s: %p", korL_typename(L, idx), kor_topointer(L, idx));
      break;
    }
  }
  return kor_tolstring(L, -1, len);
}

// ---- registration and modules -------------------------------------------------------

void korL_setfuncs(kor_State *L, const korL_Reg *l, int nup) {
  korL_checkversion(L);
  korL_checkstack(L, nup, "too many upvalues");
  for (; l->name != nullptr; l++) {
    for (int i = 0; i < nup; i++)
      kor_pushvalue(L, -nup); // copy the upvalues
    kor_pushcclosure(L, l->func, nup);
    kor_setfield(L, -(nup + 2), l->name);
  }
  kor_pop(L, nup);
}

int korL_getsubtable(kor_State *L, int idx, const char *fname) {
  kor_getfield(L, idx, fname);
  if (kor_istable(L, -1)) return 1;
  kor_pop(L, 1);
  idx = kor_absindex(L, idx);
  kor_newtable(L);
  kor_pushvalue(L, -1);
  kor_setfield(L, idx, fname);
  return 0;
}

void korL_requiref(kor_State *L, const char *modname, kor_CFunction openf, int glb) {
  kor_pushcfunction(L, openf);
  kor_pushstring(L, modname);
  kor_call(L, 1, 1);
  korL_getsubtable(L, KOR_REGISTRYINDEX, "_LOADED");
  kor_pushvalue(L, -2);
  kor_setfield(L, -2, modname); // _LOADED[modname] = module
  kor_pop(L, 1);
  if (glb) {
    kor_pushvalue(L, -1);
    kor_setglobal(L, modname);
  }
}

const char *korL_gsub(kor_State *L, const char *s, const char *p, const char *r) {
  size_t l = std::strlen(p);
  korL_Buffer b;
  korL_buffinit(L, &b);
  // An empty pattern would match everywhere without advancing: no match.
  if (l > 0) {
    const char *wild;
    while ((wild = std::strstr(s, p)) != nullptr) {
      korL_addlstring(&b, s, static_cast<size_t>(wild - s));
      korL_addstring(&b, r);
      s = wild + l;
    }
  }
  korL_addstring(&b, s);
  korL_pushresult(&b);
  return kor_tostring(L, -1);
}

// ---- state ---------------------------------------------------------------------------

// The standard allocator: mimalloc when the build found it (its small-block
// pages keep up with the bursts of frees a sweep makes), else the C library.
#ifdef KOR_USE_MIMALLOC
#  define kor_sysmalloc  mi_malloc
#  define kor_sysrealloc mi_realloc
#  define kor_sysfree    mi_free
#else
#  define kor_sysmalloc  std::malloc
#  define kor_sysrealloc std::realloc
#  define kor_sysfree    std::free
#endif

static void *l_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  (void)ud;
  if (nsize == 0) {
    kor_sysfree(ptr);
    return nullptr;
  }
  // realloc of no block is malloc; calling it directly skips realloc's
  // own dispatch on the most common request, a new object.
  void *block = (ptr == nullptr) ? kor_sysmalloc(nsize) : kor_sysrealloc(ptr, nsize);
  // A shrinking request must not fail: the old block is big enough.
  if (block == nullptr && ptr != nullptr && nsize <= osize) return ptr;
  return block;
}

static int panic(kor_State *L) {
  const char *msg = kor_isstring(L, -1) ? kor_tostring(L, -1) : nullptr;
  if (msg == nullptr) msg = "(error object is not a string)";
  std::fprintf(stderr, "PANIC: unprotected error in call to Kor API (%s)\n", msg);
  std::fflush(stderr);
  return 0; // the core aborts the program
}

kor_State *korL_newstate(void) {
  kor_State *L = kor_newstate(l_alloc, nullptr);
  if (L != nullptr) kor_atpanic(L, &panic);
  return L;
}

void korL_checkversion_(kor_State *L, kor_Number ver) {
  const kor_Number *v = kor_version(L);
  if (v != kor_version(nullptr))
    korL_error(L, "multiple Kor VMs detected");
  else if (*v != ver)
    korL_error(L, "version mismatch: app. needs %f, Kor core provides %f", ver, *v);
  // The integer conversions must work as the libraries expect.
  kor_pushnumber(L, -static_cast<kor_Number>(0x1234));
  if (kor_tointeger(L, -1) != -0x1234 ||
      kor_tounsigned(L, -1) != static_cast<kor_Unsigned>(-0x1234))
    korL_error(L, "bad conversion number->int; must recompile Kor with proper settings");
  kor_pop(L, 1);
}
