// kor.cpp -- the stand-alone interpreter: scripts, -e strings, the
// initialisation chunk and the interactive loop.
//
// A host of the C API like any other: it touches no internal structure. Errors
// are reported on standard error with a traceback; SIGINT stops the running
// chunk with "interrupted!" instead of killing the program.
//
// Built with KOR_LINE_EDITING, the loop on a terminal (standard input and
// output both) reads through libedit: editing, history kept in ~/.kor_history,
// completion of names, Ctrl-C discarding the line being typed, and a line that
// is only an expression printing its values. On anything else the loop reads
// plain lines.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

#ifdef KOR_LINE_EDITING
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include <editline/readline.h>
#endif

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

#ifdef KOR_LINE_EDITING

#  define KOR_HISTORY_NAME "/.kor_history"
#  define KOR_MAXHISTORY   1000

// Set by dotty when both standard streams are a terminal.
static int editing = 0;
// The history file, or empty to keep the history in memory only.
static char history_path[4096];
// The newest history line (malloc'd), so that a repeat is not stored twice.
static char *last_history = nullptr;
// The line libedit returned (malloc'd); kept here until the next read so that
// no error raised while it is pushed can lose it.
static char *edited_line = nullptr;
static volatile sig_atomic_t prompt_interrupted = 0;
// The state completion reads names from.
static kor_State *completionL = nullptr;

static void prompt_action(int) { prompt_interrupted = 1; }

static void set_last_history(const char *line) {
  char *copy = static_cast<char *>(std::malloc(std::strlen(line) + 1));
  if (copy != nullptr) std::strcpy(copy, line);
  std::free(last_history);
  last_history = copy;
}

static void remember_line(const char *line) {
  if (line[0] == '\0') return;
  if (last_history != nullptr && std::strcmp(last_history, line) == 0) return;
  add_history(line);
  set_last_history(line);
}

// The history file is $HOME/.kor_history when HOME is set, absolute and the
// path fits; an existing entry of that name must be a regular file of ours.
static void history_setup() {
  history_path[0] = '\0';
  const char *home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return;
  size_t lhome = std::strlen(home);
  if (lhome + sizeof(KOR_HISTORY_NAME) > sizeof(history_path)) return;
  std::memcpy(history_path, home, lhome);
  std::memcpy(history_path + lhome, KOR_HISTORY_NAME, sizeof(KOR_HISTORY_NAME));
  struct stat st;
  if (lstat(history_path, &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      history_path[0] = '\0';
      return;
    }
    read_history(history_path);
    HIST_ENTRY *newest = history_get(history_base + history_length - 1);
    if (newest != nullptr && newest->line != nullptr) set_last_history(newest->line);
  }
}

// Writes the history, created private to the user, keeping the newest lines.
// Runs once: at the end of the loop, or at exit when a script ends the program
// from inside the loop.
static void history_save() {
  if (history_path[0] == '\0') return;
  int fd = open(history_path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    close(fd);
    if (write_history(history_path) == 0) history_truncate_file(history_path, KOR_MAXHISTORY);
  }
  history_path[0] = '\0';
}

static int name_char(char c, int first) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (!first && c >= '0' && c <= '9');
}

static int is_name(const char *s, size_t l) {
  if (l == 0) return 0;
  for (size_t i = 0; i < l; i++)
    if (!name_char(s[i], i == 0)) return 0;
  return 1;
}

// Replaces the value on the top by its field k, read without metamethods
// except that an "__index" table is followed, as far as a few levels.
static void raw_field(kor_State *L, const char *k, size_t lk) {
  for (int depth = 0; depth < 8; depth++) {
    if (kor_istable(L, -1)) {
      kor_pushlstring(L, k, lk);
      kor_rawget(L, -2);
      if (!kor_isnil(L, -1)) {
        kor_remove(L, -2);
        return;
      }
      kor_pop(L, 1);
    }
    if (!kor_getmetatable(L, -1)) break;
    kor_pushliteral(L, "__index");
    kor_rawget(L, -2);
    kor_remove(L, -2); // the metatable
    kor_remove(L, -2); // the value
    if (!kor_istable(L, -1)) break;
  }
  kor_pop(L, 1);
  kor_pushnil(L);
}

// Collects into the set at index 'set' the names in the table on the top and
// in the "__index" tables of the metatables along its chain that start with
// the partial word; after a ':' only functions. Pops the value.
static void collect_names(kor_State *L, int set, const char *prefix, size_t lprefix,
                          const char *part, size_t lpart, int methods) {
  for (int depth = 0; depth < 8; depth++) {
    if (kor_istable(L, -1)) {
      kor_pushnil(L);
      while (kor_next(L, -2)) {
        size_t lk;
        if (kor_type(L, -2) == KOR_TSTRING && (!methods || kor_isfunction(L, -1))) {
          const char *k = kor_tolstring(L, -2, &lk);
          if (lk >= lpart && std::memcmp(k, part, lpart) == 0 && is_name(k, lk)) {
            kor_pushlstring(L, prefix, lprefix);
            kor_pushvalue(L, -3);
            kor_concat(L, 2);
            kor_pushboolean(L, 1);
            kor_rawset(L, set);
          }
        }
        kor_pop(L, 1);
      }
    }
    if (!kor_getmetatable(L, -1)) break;
    kor_pushliteral(L, "__index");
    kor_rawget(L, -2);
    kor_remove(L, -2);
    kor_remove(L, -2);
  }
  kor_pop(L, 1);
}

// Protected: given the word as a light userdata, returns an array of the
// completions of the word.
static int completions(kor_State *L) {
  const char *word = static_cast<const char *>(kor_touserdata(L, 1));
  size_t lword = std::strlen(word);
  size_t lprefix = lword;
  while (lprefix > 0 && word[lprefix - 1] != '.' && word[lprefix - 1] != ':')
    lprefix--;
  int methods = lprefix > 0 && word[lprefix - 1] == ':';
  kor_newtable(L); // 2: the set of completions
  kor_pushglobaltable(L);
  // A ':' may only come last: what is before it names the value.
  for (size_t i = 0; i < lprefix;) {
    size_t j = i;
    while (word[j] != '.' && word[j] != ':')
      j++;
    if (!is_name(word + i, j - i) || (word[j] == ':' && j + 1 != lprefix)) {
      kor_pop(L, 1);
      kor_pushnil(L);
      break;
    }
    raw_field(L, word + i, j - i);
    i = j + 1;
  }
  collect_names(L, 2, word, lprefix, word + lprefix, lword - lprefix, methods);
  kor_newtable(L); // 3: the completions as an array
  int n = 0;
  kor_pushnil(L);
  while (kor_next(L, 2)) {
    kor_pop(L, 1);
    kor_pushvalue(L, -1);
    kor_rawseti(L, 3, ++n);
  }
  return 1;
}

static int compare_names(const void *a, const void *b) {
  return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// libedit's completion entry: the matches in a malloc'd array as it wants
// them, the longest common prefix first; null for none.
static char **complete_name(const char *text, int, int) {
  rl_attempted_completion_over = 1; // never fall back to file names
  kor_State *L = completionL;
  if (L == nullptr || !kor_checkstack(L, 4)) return nullptr;
  int top = kor_gettop(L);
  kor_pushcfunction(L, completions);
  kor_pushlightuserdata(L, const_cast<char *>(text));
  char **matches = nullptr;
  if (kor_pcall(L, 1, 1, 0) == KOR_OK) {
    size_t n = kor_rawlen(L, -1);
    if (n > 0) matches = static_cast<char **>(std::calloc(n + 3, sizeof(char *)));
    size_t got = 0;
    for (size_t i = 1; matches != nullptr && i <= n; i++) {
      kor_rawgeti(L, -1, static_cast<int>(i));
      size_t l;
      const char *s = kor_tolstring(L, -1, &l);
      char *copy = static_cast<char *>(std::malloc(l + 1));
      if (copy != nullptr) {
        std::memcpy(copy, s, l + 1);
        matches[1 + got++] = copy;
      }
      kor_pop(L, 1);
    }
    if (got > 0) {
      std::qsort(matches + 1, got, sizeof(char *), compare_names);
      size_t common = std::strlen(matches[1]);
      for (size_t i = 2; i <= got; i++) {
        size_t k = 0;
        while (k < common && matches[i][k] == matches[1][k])
          k++;
        common = k;
      }
      if (got == 1) { // a single match stands alone
        matches[0] = matches[1];
        matches[1] = nullptr;
      } else if ((matches[0] = static_cast<char *>(std::malloc(common + 1))) != nullptr) {
        std::memcpy(matches[0], matches[1], common);
        matches[0][common] = '\0';
      }
    }
    if (matches != nullptr && matches[0] == nullptr) {
      for (size_t i = 1; i <= got; i++)
        std::free(matches[i]);
      std::free(matches);
      matches = nullptr;
    }
  }
  kor_settop(L, top);
  return matches;
}

static char word_breaks[] = " \t\n\"\\'`@$><=;|&{}()[],+-*/%^#~";

static void edit_begin(kor_State *L) {
  completionL = L;
  rl_readline_name = "kor";
  rl_attempted_completion_function = complete_name;
  rl_basic_word_break_characters = word_breaks;
  rl_completer_word_break_characters = word_breaks;
  rl_completion_append_character = '\0';
  using_history();
  stifle_history(KOR_MAXHISTORY);
  history_setup();
  static int registered = 0;
  if (!registered && history_path[0] != '\0') registered = std::atexit(history_save) == 0;
}

static void edit_end() {
  history_save();
  clear_history();
  std::free(last_history);
  last_history = nullptr;
  std::free(edited_line);
  edited_line = nullptr;
  completionL = nullptr;
}

// Reads one line through libedit and pushes it. Returns 0, pushing nothing, at
// end of input, and -1, pushing nothing, when Ctrl-C discarded the line.
static int edit_readline(kor_State *L, const char *prompt) {
  std::free(edited_line);
  struct sigaction onint, old;
  std::memset(&onint, 0, sizeof onint);
  onint.sa_handler = prompt_action;
  sigemptyset(&onint.sa_mask);
  prompt_interrupted = 0;
  sigaction(SIGINT, &onint, &old);
  edited_line = readline(prompt);
  sigaction(SIGINT, &old, nullptr);
  if (prompt_interrupted) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return -1;
  }
  if (edited_line == nullptr) return 0;
  remember_line(edited_line);
  kor_pushstring(L, edited_line);
  return 1;
}

#endif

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

// Pushes the next line; returns 0 at end of input and -1 when Ctrl-C at the
// prompt discarded what was being typed (only when editing).
static int pushline(kor_State *L, int firstline) {
  size_t lprmt;
  const char *prmt = get_prompt(L, firstline, &lprmt);
#ifdef KOR_LINE_EDITING
  if (editing) {
    int got = edit_readline(L, prmt);
    kor_remove(L, got > 0 ? -2 : -1); // prompt
    if (got <= 0) return got;
  } else
#endif
  {
    std::fwrite(prmt, 1, lprmt, stdout);
    std::fflush(stdout);
    kor_pop(L, 1); // prompt
    if (!readline_whole(L)) return 0;
  }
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

#ifdef KOR_LINE_EDITING
// With the text at 1 and its syntax error on the top: when the text compiles
// as an expression, replaces the error by that chunk, which returns the
// expression's values. Otherwise leaves the error.
static int as_expression(kor_State *L) {
  kor_pushliteral(L, "return ");
  kor_pushvalue(L, 1);
  kor_concat(L, 2);
  size_t l;
  const char *text = kor_tolstring(L, -1, &l);
  int status = korL_loadbuffer(L, text, l, "=stdin");
  kor_remove(L, -2); // the text
  if (status != KOR_OK) {
    kor_pop(L, 1);
    return 0;
  }
  kor_remove(L, -2); // the statement's error
  return 1;
}
#endif

static int loadline(kor_State *L) {
  int status;
restart:
  kor_settop(L, 0);
  status = pushline(L, 1);
  if (status < 0) goto restart; // the line was discarded
  if (status == 0) return -1;   // no input
  for (;;) {                    // repeat until a complete statement
    size_t l;
    const char *line = kor_tolstring(L, 1, &l);
    status = korL_loadbuffer(L, line, l, "=stdin");
#ifdef KOR_LINE_EDITING
    // On a terminal a text that is no statement but an expression shows its
    // values, as if it began with '='.
    if (editing && status == KOR_ERRSYNTAX && as_expression(L)) status = KOR_OK;
#endif
    if (!incomplete(L, status)) break;
    int got = pushline(L, 0);
    if (got < 0) goto restart; // Ctrl-C discards the unfinished statement
    if (got == 0) return -1;   // end of input discards the statement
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
#ifdef KOR_LINE_EDITING
  editing = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  if (editing) edit_begin(L);
#endif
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
#ifdef KOR_LINE_EDITING
  if (editing) edit_end();
  editing = 0;
#endif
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
