// iolib.cpp -- the I/O library: file handles over C streams, the default input
// and output, reading formats, writing, seeking and line iteration.
//
// A file is a full userdata (StreamHandle, the public korL_StreamHandle of
// korauxlib.h, so modules reach the stream too) with the metatable "FILE*". A
// handle whose close function is null is closed. Files a script leaves open are
// closed by their finalizer. io.popen runs commands through pipes in a build
// with KOR_PIPES and is not supported otherwise.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korauxlib.h"
#include "korlib.h"

using StreamHandle = korL_StreamHandle;

#define IO_PREFIX     "_IO_"
#define IO_INPUT      (IO_PREFIX "input")
#define IO_OUTPUT     (IO_PREFIX "output")
#define KOR_IOBUFSIZE 1024

static StreamHandle *tolstream(kor_State *L) {
  return (StreamHandle *)korL_checkudata(L, 1, KOR_FILEHANDLE);
}

static int isclosed(StreamHandle *p) { return p->closef == nullptr; }

// A file name with an embedded zero byte would name a different, shorter file.
static int hasembeddedzero(const char *s, size_t l) { return std::strlen(s) != l; }

static int io_type(kor_State *L) {
  korL_checkany(L, 1);
  StreamHandle *p = (StreamHandle *)korL_testudata(L, 1, KOR_FILEHANDLE);
  if (p == nullptr)
    kor_pushnil(L); // not a file
  else if (isclosed(p))
    kor_pushliteral(L, "closed file");
  else
    kor_pushliteral(L, "file");
  return 1;
}

static int f_tostring(kor_State *L) {
  StreamHandle *p = tolstream(L);
  if (isclosed(p))
    kor_pushliteral(L, "file (closed)");
  else
    kor_pushfstring(L, "file (%p)", (void *)p->f);
  return 1;
}

static FILE *tofile(kor_State *L) {
  StreamHandle *p = tolstream(L);
  if (isclosed(p)) korL_error(L, "attempt to use a closed file");
  return p->f;
}

// A new handle, closed until a stream and a close function are set.
static StreamHandle *newprefile(kor_State *L) {
  StreamHandle *p = (StreamHandle *)kor_newuserdata(L, sizeof(StreamHandle));
  p->f = nullptr;
  p->closef = nullptr;
  korL_setmetatable(L, KOR_FILEHANDLE);
  return p;
}

static int aux_close(kor_State *L) {
  StreamHandle *p = tolstream(L);
  kor_CFunction cf = p->closef;
  p->closef = nullptr; // mark stream as closed
  return (*cf)(L);     // close it
}

static int io_close(kor_State *L) {
  if (kor_isnone(L, 1))                            // no argument?
    kor_getfield(L, KOR_REGISTRYINDEX, IO_OUTPUT); // use standard output
  tofile(L);                                       // make sure argument is an open stream
  return aux_close(L);
}

static int f_gc(kor_State *L) {
  StreamHandle *p = tolstream(L);
  if (!isclosed(p) && p->f != nullptr) aux_close(L); // ignore closed and incomplete files
  return 0;
}

static int io_fclose(kor_State *L) {
  StreamHandle *p = tolstream(L);
  int res = std::fclose(p->f);
  return korL_fileresult(L, (res == 0), nullptr);
}

static StreamHandle *newfile(kor_State *L) {
  StreamHandle *p = newprefile(L);
  p->f = nullptr;
  p->closef = &io_fclose;
  return p;
}

static void opencheck(kor_State *L, const char *fname, const char *mode) {
  StreamHandle *p = newfile(L);
  p->f = std::fopen(fname, mode);
  if (p->f == nullptr) korL_error(L, "cannot open file '%s' (%s)", fname, std::strerror(errno));
}

// Opens a file named by argument idx, rejecting names with embedded zeros.
static void opencheck_arg(kor_State *L, int idx, const char *mode) {
  size_t l;
  const char *fname = kor_tolstring(L, idx, &l);
  if (hasembeddedzero(fname, l)) {
    newfile(L);
    korL_error(L, "cannot open file '%s' (%s)", fname, std::strerror(EINVAL));
  }
  opencheck(L, fname, mode);
}

static int checkmode(const char *mode) {
  return (*mode != '\0' && std::strchr("rwa", *(mode++)) != nullptr &&
          (*mode != '+' || ++mode) && // skip if char is '+'
          (std::strspn(mode, "b") == std::strlen(mode)) && std::strlen(mode) <= 1);
}

static int io_open(kor_State *L) {
  size_t l;
  const char *filename = korL_checklstring(L, 1, &l);
  const char *mode = korL_optstring(L, 2, "r");
  StreamHandle *p = newfile(L);
  const char *md = mode; // to traverse/check mode
  korL_argcheck(L, checkmode(md), 2, "invalid mode");
  if (hasembeddedzero(filename, l)) {
    errno = EINVAL;
    return korL_fileresult(L, 0, filename);
  }
  p->f = std::fopen(filename, mode);
  return (p->f == nullptr) ? korL_fileresult(L, 0, filename) : 1;
}

#ifdef KOR_PIPES
// Closing a pipe waits for its command; the results tell how it ended, as
// os.execute's do.
static int io_pclose(kor_State *L) {
  StreamHandle *p = tolstream(L);
  return korL_execresult(L, pclose(p->f));
}

// The command runs through the shell, reading from the pipe ("r") or writing
// into it ("w"); no other mode is accepted.
static int io_popen(kor_State *L) {
  size_t l;
  const char *prog = korL_checklstring(L, 1, &l);
  const char *mode = korL_optstring(L, 2, "r");
  StreamHandle *p = newprefile(L);
  korL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
  p->closef = &io_pclose; // open, its stream not yet there (see f_gc)
  if (hasembeddedzero(prog, l)) {
    errno = EINVAL;
    return korL_fileresult(L, 0, prog);
  }
  p->f = popen(prog, mode);
  return (p->f == nullptr) ? korL_fileresult(L, 0, prog) : 1;
}
#else
static int io_popen(kor_State *L) {
  korL_checkstring(L, 1);
  korL_optstring(L, 2, "r");
  newprefile(L);
  return korL_error(L, "'popen' not supported");
}
#endif

static int io_tmpfile(kor_State *L) {
  StreamHandle *p = newfile(L);
  p->f = std::tmpfile();
  return (p->f == nullptr) ? korL_fileresult(L, 0, nullptr) : 1;
}

static FILE *getiofile(kor_State *L, const char *findex) {
  kor_getfield(L, KOR_REGISTRYINDEX, findex);
  // The registry is open to scripts: its entry may have been replaced.
  StreamHandle *p = (StreamHandle *)korL_testudata(L, -1, KOR_FILEHANDLE);
  if (p == nullptr || isclosed(p))
    korL_error(L, "standard %s file is closed", findex + (sizeof(IO_PREFIX) - 1));
  return p->f;
}

static int g_iofile(kor_State *L, const char *f, const char *mode) {
  if (!kor_isnoneornil(L, 1)) {
    if (kor_isstring(L, 1))
      opencheck_arg(L, 1, mode);
    else {
      tofile(L); // check that it's a valid file handle
      kor_pushvalue(L, 1);
    }
    kor_setfield(L, KOR_REGISTRYINDEX, f);
  }
  // return current value
  kor_getfield(L, KOR_REGISTRYINDEX, f);
  return 1;
}

static int io_input(kor_State *L) { return g_iofile(L, IO_INPUT, "r"); }
static int io_output(kor_State *L) { return g_iofile(L, IO_OUTPUT, "w"); }

static int io_readline(kor_State *L);

static void aux_lines(kor_State *L, int toclose) {
  int n = kor_gettop(L) - 1; // number of arguments to read
  korL_argcheck(L, n <= KOR_MINSTACK - 3, KOR_MINSTACK - 3, "too many options");
  kor_pushvalue(L, 1);         // file handle
  kor_pushinteger(L, n);       // number of arguments to read
  kor_pushboolean(L, toclose); // close/not close file when finished
  for (int i = 1; i <= n; i++)
    kor_pushvalue(L, i + 1); // copy arguments
  kor_pushcclosure(L, io_readline, 3 + n);
}

static int f_lines(kor_State *L) {
  tofile(L); // check that it's a valid file handle
  aux_lines(L, 0);
  return 1;
}

static int io_lines(kor_State *L) {
  int toclose;
  if (kor_isnone(L, 1)) kor_pushnil(L);           // at least one argument
  if (kor_isnil(L, 1)) {                          // no file name?
    kor_getfield(L, KOR_REGISTRYINDEX, IO_INPUT); // get default input
    kor_replace(L, 1);                            // put it at index 1
    tofile(L);                                    // check that it's a valid file handle
    toclose = 0;
  } else { // open a new file
    korL_checkstring(L, 1);
    opencheck_arg(L, 1, "r");
    kor_replace(L, 1); // put file at index 1
    toclose = 1;
  }
  aux_lines(L, toclose);
  return 1;
}

// ---- reading ---------------------------------------------------------------
static int read_number(kor_State *L, FILE *f) {
  kor_Number d;
  if (std::fscanf(f, "%lf", &d) == 1) {
    kor_pushnumber(L, d);
    return 1;
  }
  kor_pushnil(L); // "result" to be removed
  return 0;       // read fails
}

static int test_eof(kor_State *L, FILE *f) {
  int c = std::getc(f);
  std::ungetc(c, f);
  kor_pushliteral(L, "");
  return (c != EOF);
}

// Reads a line byte by byte so that zero bytes inside it are kept.
static int read_line(kor_State *L, FILE *f, int chop) {
  korL_Buffer b;
  korL_buffinit(L, &b);
  int c = EOF;
  flockfile(f);
  for (;;) {
    char *p = korL_prepbuffsize(&b, KOR_IOBUFSIZE);
    size_t i = 0;
    while (i < KOR_IOBUFSIZE && (c = getc_unlocked(f)) != EOF && c != '\n')
      p[i++] = (char)c;
    korL_addsize(&b, i);
    if (i < KOR_IOBUFSIZE) break; // newline or end of file
  }
  funlockfile(f);
  int got = (c == '\n') || b.length > 0;
  if (c == '\n' && !chop) korL_addchar(&b, '\n');
  korL_pushresult(&b);
  return got;
}

static void read_all(kor_State *L, FILE *f) {
  size_t rlen = KOR_IOBUFSIZE; // how much to read in each cycle
  korL_Buffer b;
  korL_buffinit(L, &b);
  for (;;) {
    char *p = korL_prepbuffsize(&b, rlen);
    size_t nr = std::fread(p, sizeof(char), rlen, f);
    korL_addsize(&b, nr);
    if (nr < rlen)
      break;                           // eof?
    else if (rlen <= (~(size_t)0) / 4) // avoid buffers too large
      rlen *= 2;                       // double buffer size at each iteration
  }
  korL_pushresult(&b);
}

// Reads up to n bytes in bounded pieces, so a huge count on a small file
// returns what is there instead of reserving memory for n bytes.
static int read_chars(kor_State *L, FILE *f, size_t n) {
  korL_Buffer b;
  korL_buffinit(L, &b);
  size_t total = 0;
  while (n > 0) {
    size_t want = n < KOR_IOBUFSIZE ? n : KOR_IOBUFSIZE;
    char *p = korL_prepbuffsize(&b, want);
    size_t nr = std::fread(p, sizeof(char), want, f);
    korL_addsize(&b, nr);
    total += nr;
    n -= nr;
    if (nr < want) break;
  }
  korL_pushresult(&b);
  return (total > 0); // true iff read something
}

static int g_read(kor_State *L, FILE *f, int first) {
  int nargs = kor_gettop(L) - 1;
  int success;
  int n;
  std::clearerr(f);
  if (nargs == 0) { // no arguments?
    success = read_line(L, f, 1);
    n = first + 1; // to return 1 result
  } else {
    korL_checkstack(L, nargs + KOR_MINSTACK, "too many arguments");
    success = 1;
    for (n = first; nargs-- && success; n++) {
      if (kor_type(L, n) == KOR_TNUMBER) {
        kor_Number d = kor_tonumber(L, n);
        korL_argcheck(L, d >= 0, n, "invalid format");
        size_t l;
        if (d >= 18446744073709551615.0)
          l = ~(size_t)0;
        else
          l = (size_t)d;
        success = (l == 0) ? test_eof(L, f) : read_chars(L, f, l);
      } else {
        const char *p = kor_tostring(L, n);
        korL_argcheck(L, p && p[0] == '*', n, "invalid option");
        switch (p[1]) {
        case 'n':
          success = read_number(L, f);
          break;
        case 'l':
          success = read_line(L, f, 1);
          break;
        case 'L':
          success = read_line(L, f, 0);
          break;
        case 'a':
          read_all(L, f);
          success = 1; // always success
          break;
        default:
          return korL_argerror(L, n, "invalid format");
        }
      }
    }
  }
  if (std::ferror(f)) return korL_fileresult(L, 0, nullptr);
  if (!success) {
    kor_pop(L, 1);  // remove last result
    kor_pushnil(L); // push nil instead
  }
  return n - first;
}

static int io_read(kor_State *L) { return g_read(L, getiofile(L, IO_INPUT), 1); }

static int f_read(kor_State *L) { return g_read(L, tofile(L), 2); }

static int io_readline(kor_State *L) {
  StreamHandle *p = (StreamHandle *)kor_touserdata(L, kor_upvalueindex(1));
  int n = (int)kor_tointeger(L, kor_upvalueindex(2));
  if (isclosed(p)) return korL_error(L, "file is already closed");
  kor_settop(L, 1);
  for (int i = 1; i <= n; i++)
    kor_pushvalue(L, kor_upvalueindex(3 + i)); // push arguments
  n = g_read(L, p->f, 2);                      // 'n' is number of results
  if (!kor_isnil(L, -n)) return n;             // read at least one value?
  if (n > 1) {                                 // is there error information?
    return korL_error(L, "%s", kor_tostring(L, -n + 1));
  }
  if (kor_toboolean(L, kor_upvalueindex(3))) { // generator created file?
    kor_settop(L, 0);
    kor_pushvalue(L, kor_upvalueindex(1));
    aux_close(L); // close it
  }
  return 0;
}

// ---- writing -----------------------------------------------------------------
static int g_write(kor_State *L, FILE *f, int arg) {
  int nargs = kor_gettop(L) - arg;
  int status = 1;
  for (; nargs--; arg++) {
    if (kor_type(L, arg) == KOR_TNUMBER) {
      // optimization: could be done exactly as for strings
      status = status && std::fprintf(f, "%.14g", kor_tonumber(L, arg)) > 0;
    } else {
      size_t l;
      const char *s = korL_checklstring(L, arg, &l);
      status = status && (std::fwrite(s, sizeof(char), l, f) == l);
    }
  }
  if (status) return 1; // file handle already on stack top
  return korL_fileresult(L, status, nullptr);
}

static int io_write(kor_State *L) { return g_write(L, getiofile(L, IO_OUTPUT), 1); }

static int f_write(kor_State *L) {
  FILE *f = tofile(L);
  kor_pushvalue(L, 1); // push file at the stack top (to be returned)
  return g_write(L, f, 2);
}

static int f_seek(kor_State *L) {
  static const int mode[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  static const char *const modenames[] = {"set", "cur", "end", nullptr};
  FILE *f = tofile(L);
  int op = korL_checkoption(L, 2, "cur", modenames);
  kor_Number p3 = korL_optnumber(L, 3, 0);
  // Integral and within 64 bits, checked on the double before converting.
  korL_argcheck(L,
                p3 >= -9223372036854775808.0 && p3 < 9223372036854775808.0 &&
                    p3 == (kor_Number)(long long)p3,
                3, "not an integer in proper range");
  off_t offset = (off_t)(long long)p3;
  op = fseeko(f, offset, mode[op]);
  if (op) return korL_fileresult(L, 0, nullptr); // error
  kor_pushnumber(L, (kor_Number)ftello(f));
  return 1;
}

static int f_setvbuf(kor_State *L) {
  static const int mode[] = {_IONBF, _IOFBF, _IOLBF};
  static const char *const modenames[] = {"no", "full", "line", nullptr};
  FILE *f = tofile(L);
  int op = korL_checkoption(L, 2, nullptr, modenames);
  kor_Integer sz = korL_optinteger(L, 3, KOR_IOBUFSIZE);
  size_t size = sz < 0 ? 0 : (size_t)sz;
  int res = std::setvbuf(f, nullptr, mode[op], size);
  return korL_fileresult(L, res == 0, nullptr);
}

static int io_flush(kor_State *L) {
  return korL_fileresult(L, std::fflush(getiofile(L, IO_OUTPUT)) == 0, nullptr);
}

static int f_flush(kor_State *L) {
  return korL_fileresult(L, std::fflush(tofile(L)) == 0, nullptr);
}

static const korL_Reg iolib[] = {{"close", io_close}, {"flush", io_flush}, {"input", io_input},
                                 {"lines", io_lines}, {"open", io_open},   {"output", io_output},
                                 {"popen", io_popen}, {"read", io_read},   {"tmpfile", io_tmpfile},
                                 {"type", io_type},   {"write", io_write}, {nullptr, nullptr}};

static const korL_Reg flib[] = {{"close", io_close}, {"flush", f_flush}, {"lines", f_lines},
                                {"read", f_read},    {"seek", f_seek},   {"setvbuf", f_setvbuf},
                                {"write", f_write},  {"__gc", f_gc},     {"__tostring", f_tostring},
                                {nullptr, nullptr}};

static void createmeta(kor_State *L) {
  korL_newmetatable(L, KOR_FILEHANDLE); // create metatable for file handles
  kor_pushvalue(L, -1);                 // push metatable
  kor_setfield(L, -2, "__index");       // metatable.__index = metatable
  korL_setfuncs(L, flib, 0);            // add file methods to new metatable
  kor_pop(L, 1);                        // pop new metatable
}

// The standard streams never close: their close function re-arms itself.
static int io_noclose(kor_State *L) {
  StreamHandle *p = tolstream(L);
  p->closef = &io_noclose; // keep file opened
  kor_pushnil(L);
  kor_pushliteral(L, "cannot close standard file");
  return 2;
}

static void createstdfile(kor_State *L, FILE *f, const char *k, const char *fname) {
  StreamHandle *p = newprefile(L);
  p->f = f;
  p->closef = &io_noclose;
  if (k != nullptr) {
    kor_pushvalue(L, -1);
    kor_setfield(L, KOR_REGISTRYINDEX, k); // add file to registry
  }
  kor_setfield(L, -2, fname); // add file to module
}

int koropen_io(kor_State *L) {
  korL_newlib(L, iolib); // new module
  createmeta(L);
  // create (and set) default files
  createstdfile(L, stdin, IO_INPUT, "stdin");
  createstdfile(L, stdout, IO_OUTPUT, "stdout");
  createstdfile(L, stderr, nullptr, "stderr");
  return 1;
}
