// kor.cpp -- the stand-alone interpreter: scripts, -e strings, the
// initialisation chunk and the interactive loop.
//
// A host of the C API like any other: it touches no internal structure. Errors
// are reported on standard error with a traceback; SIGINT stops the running
// chunk with "interrupted!" instead of killing the program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

#define KOR_PROMPT      "> "
#define KOR_PROMPT2     ">> "
#define KOR_PROGNAME    "kor"
#define KOR_INIT_VAR    "KOR_INIT"
#define KOR_INITVERSION "KOR_INIT_5_2"

static kor_State *globalL = nullptr;
static const char *progname = KOR_PROGNAME;

// The hook installed by the interrupt handler: removes itself and raises.
static void lstop(kor_State *L, kor_Debug *) {
  kor_sethook(L, nullptr, 0, 0);
  korL_error(L, "interrupted!");
}

// SIGINT handler: only installs a hook; a second interrupt before the hook runs
// ends the program.
static void laction(int i) {
  std::signal(i, SIG_DFL);
  kor_sethook(globalL, lstop, KOR_MASKCALL | KOR_MASKRET | KOR_MASKCOUNT, 1);
}

static void print_usage(const char *badoption) {
  std::fprintf(stderr, "%s: ", progname);
  std::fflush(stderr);
  if (badoption[1] == 'e' || badoption[1] == 'l')
    std::fprintf(stderr, "'%s' needs argument\n", badoption);
  else
    std::fprintf(stderr, "unrecognized option '%s'\n", badoption);
  std::fflush(stderr);
  std::fprintf(stderr,
               "usage: %s [options] [script [args]]\n"
               "Available options are:\n"
               "  -e stat  execute string 'stat'\n"
               "  -i       enter interactive mode after executing 'script'\n"
               "  -l name  require library 'name'\n"
               "  -v       show version information\n"
               "  -E       ignore environment variables\n"
               "  --       stop handling options\n"
               "  -        stop handling options and execute stdin\n",
               progname);
  std::fflush(stderr);
}

static void l_message(const char *pname, const char *msg) {
  if (pname) {
    std::fprintf(stderr, "%s: ", pname);
    std::fflush(stderr);
  }
  std::fprintf(stderr, "%s\n", msg);
  std::fflush(stderr);
}

static int report(kor_State *L, int status) {
  if (status != KOR_OK && !kor_isnil(L, -1)) {
    const char *msg = kor_tostring(L, -1);
    if (msg == nullptr) msg = "(error object is not a string)";
    l_message(progname, msg);
    kor_pop(L, 1);
    kor_gc(L, KOR_GCCOLLECT, 0);
  }
  return status;
}

static void finalreport(kor_State *L, int status) {
  if (status != KOR_OK) {
    const char *msg = (kor_type(L, -1) == KOR_TSTRING) ? kor_tostring(L, -1) : nullptr;
    if (msg == nullptr) msg = "(error object is not a string)";
    l_message(progname, msg);
    kor_pop(L, 1);
  }
}

// Message handler: appends a traceback to textual error objects.
static int traceback(kor_State *L) {
  const char *msg = kor_tostring(L, 1);
  if (msg)
    korL_traceback(L, L, msg, 1);
  else if (!kor_isnoneornil(L, 1)) {
    if (!korL_callmeta(L, 1, "__tostring")) kor_pushliteral(L, "(no error message)");
  }
  return 1;
}

static int docall(kor_State *L, int narg, int nres) {
  int base = kor_gettop(L) - narg; // function index
  kor_pushcfunction(L, traceback);
  kor_insert(L, base);
  globalL = L;
  std::signal(SIGINT, laction);
  int status = kor_pcall(L, narg, nres, base);
  std::signal(SIGINT, SIG_DFL);
  kor_remove(L, base);
  return status;
}

static void print_version() {
  std::fwrite(KOR_COPYRIGHT, 1, sizeof(KOR_COPYRIGHT) - 1, stdout);
  std::fwrite("\n", 1, 1, stdout);
  std::fflush(stdout);
}

// Builds the global "arg" and pushes the script's arguments; returns their count.
static int getargs(kor_State *L, char **argv, int n) {
  int narg = 0;
  int i;
  for (i = 0; argv[i]; i++) {
  }
  narg = i - (n + 1); // number of arguments to the script
  korL_checkstack(L, narg + 3, "too many arguments to script");
  for (i = n + 1; i < n + 1 + narg; i++)
    kor_pushstring(L, argv[i]);
  kor_createtable(L, narg, n + 1);
  for (i = 0; argv[i]; i++) {
    kor_pushstring(L, argv[i]);
    kor_rawseti(L, -2, i - n);
  }
  return narg;
}

static int dofile(kor_State *L, const char *name) {
  int status = korL_loadfile(L, name);
  if (status == KOR_OK) status = docall(L, 0, 0);
  return report(L, status);
}

static int dostring(kor_State *L, const char *s, const char *name) {
  int status = korL_loadbuffer(L, s, std::strlen(s), name);
  if (status == KOR_OK) status = docall(L, 0, 0);
  return report(L, status);
}

static int dolibrary(kor_State *L, const char *name) {
  kor_getglobal(L, "require");
  kor_pushstring(L, name);
  int status = docall(L, 1, 1);
  if (status == KOR_OK) kor_setglobal(L, name);
  return report(L, status);
}

// Pushes the prompt value and returns its text, or the default when it has none.
static const char *get_prompt(kor_State *L, int firstline, size_t *len) {
  kor_getglobal(L, firstline ? "_PROMPT" : "_PROMPT2");
  const char *p = kor_tolstring(L, -1, len);
  if (p == nullptr) {
    p = firstline ? KOR_PROMPT : KOR_PROMPT2;
    *len = std::strlen(p);
  }
  return p;
}

#define EOFMARK "<eof>"
#define marklen (sizeof(EOFMARK) / sizeof(char) - 1)

// A syntax error at the end of the text means the statement is unfinished: its
// message is popped and the caller asks for another line.
static int incomplete(kor_State *L, int status) {
  if (status == KOR_ERRSYNTAX) {
    size_t lmsg;
    const char *msg = kor_tolstring(L, -1, &lmsg);
    if (msg != nullptr && lmsg >= marklen &&
        std::memcmp(msg + lmsg - marklen, EOFMARK, marklen) == 0) {
      kor_pop(L, 1);
      return 1;
    }
  }
  return 0;
}

// Reads one line of standard input, whatever its length and including any zero
// bytes, and pushes it without its newline. Returns 0, pushing nothing, at end
// of input (or a read error) before any character.
static int readline_whole(kor_State *L) {
  korL_Buffer b;
  korL_buffinit(L, &b);
  int c = std::getc(stdin);
  if (c == EOF) return 0;
  while (c != EOF && c != '\n') {
    korL_addchar(&b, static_cast<char>(c));
    c = std::getc(stdin);
  }
  korL_pushresult(&b);
  return 1;
}

static int pushline(kor_State *L, int firstline) {
  size_t lprmt;
  const char *prmt = get_prompt(L, firstline, &lprmt);
  std::fwrite(prmt, 1, lprmt, stdout);
  std::fflush(stdout);
  kor_pop(L, 1); // prompt
  if (!readline_whole(L)) return 0;
  size_t l;
  const char *line = kor_tolstring(L, -1, &l);
  if (firstline && l > 0 && line[0] == '=') { // "=expr" shows the value of expr
    kor_pushliteral(L, "return ");
    kor_pushlstring(L, line + 1, l - 1);
    kor_concat(L, 2);
    kor_remove(L, -2);
  }
  return 1;
}

static int loadline(kor_State *L) {
  kor_settop(L, 0);
  if (!pushline(L, 1)) return -1; // no input
  int status;
  for (;;) { // repeat until a complete statement
    size_t l;
    const char *line = kor_tolstring(L, 1, &l);
    status = korL_loadbuffer(L, line, l, "=stdin");
    if (!incomplete(L, status)) break;
    if (!pushline(L, 0)) return -1; // end of input discards the statement
    kor_pushliteral(L, "\n");
    kor_insert(L, -2); // ... between the two lines
    kor_concat(L, 3);
  }
  kor_remove(L, 1); // the line
  return status;
}

static void dotty(kor_State *L) {
  const char *oldprogname = progname;
  progname = nullptr;
  int status;
  while ((status = loadline(L)) != -1) {
    if (status == KOR_OK) status = docall(L, 0, KOR_MULTRET);
    report(L, status);
    if (status == KOR_OK && kor_gettop(L) > 0) { // results to print?
      korL_checkstack(L, KOR_MINSTACK, "too many results to print");
      kor_getglobal(L, "print");
      kor_insert(L, 1);
      if (kor_pcall(L, kor_gettop(L) - 1, 0, 0) != KOR_OK) {
        const char *msg = kor_tostring(L, -1);
        if (msg == nullptr) msg = "(error object is not a string)";
        l_message(progname, kor_pushfstring(L, "error calling 'print' (%s)", msg));
      }
    }
  }
  kor_settop(L, 0);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  progname = oldprogname;
}

static int handle_script(kor_State *L, char **argv, int n) {
  int narg = getargs(L, argv, n);
  kor_setglobal(L, "arg");
  const char *fname = argv[n];
  // "-" is standard input, except right after "--" (argv[0] is never an option).
  if (std::strcmp(fname, "-") == 0 && (n < 2 || std::strcmp(argv[n - 1], "--") != 0))
    fname = nullptr;
  int status = korL_loadfile(L, fname);
  kor_insert(L, -(narg + 1));
  if (status == KOR_OK)
    status = docall(L, narg, KOR_MULTRET);
  else
    kor_pop(L, narg);
  return report(L, status);
}

#define has_i   0
#define has_v   1
#define has_e   2
#define has_E   3
#define num_has 4

static int collectargs(char **argv, int *args) {
  int i;
  for (i = 1; argv[i] != nullptr; i++) {
    if (argv[i][0] != '-') return i; // not an option: the script
    switch (argv[i][1]) {
    case '-':
      if (argv[i][2] != '\0') return -i;
      return (argv[i + 1] != nullptr ? i + 1 : 0);
    case '\0':
      return i;
    case 'E':
      args[has_E] = 1;
      break;
    case 'i':
      if (argv[i][2] != '\0') return -i;
      args[has_i] = 1;
      [[fallthrough]];
    case 'v':
      if (argv[i][2] != '\0') return -i;
      args[has_v] = 1;
      break;
    case 'e':
      args[has_e] = 1;
      [[fallthrough]];
    case 'l':
      if (argv[i][2] == '\0') {
        i++;
        if (argv[i] == nullptr || argv[i][0] == '-') return -(i - 1);
      }
      break;
    default:
      return -i;
    }
  }
  return 0;
}

static int runargs(kor_State *L, char **argv, int n) {
  for (int i = 1; i < n; i++) {
    switch (argv[i][1]) {
    case 'e': {
      const char *chunk = argv[i] + 2;
      if (*chunk == '\0') chunk = argv[++i];
      if (dostring(L, chunk, "=(command line)") != KOR_OK) return 0;
      break;
    }
    case 'l': {
      const char *filename = argv[i] + 2;
      if (*filename == '\0') filename = argv[++i];
      if (dolibrary(L, filename) != KOR_OK) return 0;
      break;
    }
    default:
      break;
    }
  }
  return 1;
}

static int handle_korinit(kor_State *L) {
  const char *name = "=" KOR_INITVERSION;
  const char *init = std::getenv(name + 1);
  if (init == nullptr) {
    name = "=" KOR_INIT_VAR;
    init = std::getenv(name + 1);
  }
  if (init == nullptr) return KOR_OK;
  if (init[0] == '@') return dofile(L, init + 1);
  return dostring(L, init, name);
}

static int pmain(kor_State *L) {
  int argc = static_cast<int>(kor_tointeger(L, 1));
  char **argv = static_cast<char **>(kor_touserdata(L, 2));
  int args[num_has] = {0, 0, 0, 0};
  (void)argc;
  if (argv[0] && argv[0][0]) progname = argv[0];
  int script = collectargs(argv, args);
  if (script < 0) { // invalid argument
    print_usage(argv[-script]);
    return 0;
  }
  if (args[has_v]) print_version();
  if (args[has_E]) {
    kor_pushboolean(L, 1);
    kor_setfield(L, KOR_REGISTRYINDEX, "KOR_NOENV");
  }
  korL_checkversion(L);
  kor_gc(L, KOR_GCSTOP, 0);
  korL_openlibs(L);
  kor_gc(L, KOR_GCRESTART, 0);
  if (!args[has_E] && handle_korinit(L) != KOR_OK) return 0;
  if (!runargs(L, argv, (script > 0) ? script : argc)) return 0;
  if (script && handle_script(L, argv, script) != KOR_OK) return 0;
  if (args[has_i])
    dotty(L);
  else if (script == 0 && !args[has_e] && !args[has_v]) {
    print_version();
    dotty(L);
  }
  kor_pushboolean(L, 1);
  return 1;
}

int main(int argc, char **argv) {
  // With an empty argument vector, behave as if started with only the name.
  static char defname[] = KOR_PROGNAME;
  static char *defargv[] = {defname, nullptr};
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
    argc = 1;
    argv = defargv;
  }
  kor_State *L = korL_newstate();
  if (L == nullptr) {
    l_message(argv[0], "cannot create state: not enough memory");
    return EXIT_FAILURE;
  }
  kor_pushcfunction(L, &pmain);
  kor_pushinteger(L, argc);
  kor_pushlightuserdata(L, argv);
  int status = kor_pcall(L, 2, 1, 0);
  int result = kor_toboolean(L, -1);
  finalreport(L, status);
  kor_close(L);
  // Output that could not be written is a failure, not a success.
  int outfailed = (std::fflush(stdout) != 0) || std::ferror(stdout);
  return (result && status == KOR_OK && !outfailed) ? EXIT_SUCCESS : EXIT_FAILURE;
}
