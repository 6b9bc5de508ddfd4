// korc.cpp -- the compiler and lister: source files (or chunk files) in, one
// precompiled chunk out, and optionally a listing of its code.
//
// A host of the C API for loading and running, and the one program that also
// uses the core's internal records: the listing reads prototypes, combining
// several files rewires nested prototypes, and the output is written with the
// chunk writer directly so that it can be stripped.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kor.h"
#include "korauxlib.h"

#include "chunk/dump.h"
#include "core/mem.h"
#include "core/object.h"
#include "core/state.h"
#include "gc/gc.h"
#include "korc/listing.h"

#define PROGNAME "korc"
#define OUTPUT   PROGNAME ".out"
// Shown by the "cannot" messages when the output is standard output.
#define STDOUT_NAME "stdout"

static int listing = 0;   // times "-l" was given
static int dumping = 1;   // write the output file
static int stripping = 0; // leave out debug information
static const char *default_output = OUTPUT;
static const char *output = default_output; // null: standard output
static const char *progname = PROGNAME;
static const char *default_files[] = {OUTPUT, nullptr};

[[noreturn]] static void fatal(const char *message) {
  std::fprintf(stderr, "%s: %s\n", progname, message);
  std::exit(EXIT_FAILURE);
}

// An argument starting with '-' is an unknown option; anything else a message.
[[noreturn]] static void usage(const char *message) {
  if (*message == '-')
    std::fprintf(stderr, "%s: unrecognized option '%s'\n", progname, message);
  else
    std::fprintf(stderr, "%s: %s\n", progname, message);
  std::fprintf(stderr,
               "usage: %s [options] [filenames]\n"
               "Available options are:\n"
               "  -l       list (use -l -l for full listing)\n"
               "  -o name  output to file 'name' (default is \"%s\")\n"
               "  -p       parse only\n"
               "  -s       strip debug information\n"
               "  -v       show version information\n"
               "  --       stop handling options\n"
               "  -        stop handling options and process stdin\n",
               progname, default_output);
  std::exit(EXIT_FAILURE);
}

// Scans the options; sets *files to the file names and returns their number
// (the default output name alone when only listing or parsing was asked for).
static int doargs(int argc, char *argv[], const char *const **files) {
  int version = 0;
  int i;
  if (argv[0] != nullptr && *argv[0] != '\0') progname = argv[0];
  for (i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (*a != '-') {
      break;
    } else if (std::strcmp(a, "--") == 0) {
      ++i;
      if (version) ++version;
      break;
    } else if (std::strcmp(a, "-") == 0) {
      break;
    } else if (std::strcmp(a, "-l") == 0) {
      ++listing;
    } else if (std::strcmp(a, "-o") == 0) {
      output = argv[++i];
      if (output == nullptr || *output == '\0' || (*output == '-' && output[1] != '\0'))
        usage("'-o' needs argument");
      if (std::strcmp(output, "-") == 0) output = nullptr;
    } else if (std::strcmp(a, "-p") == 0) {
      dumping = 0;
    } else if (std::strcmp(a, "-s") == 0) {
      stripping = 1;
    } else if (std::strcmp(a, "-v") == 0) {
      ++version;
    } else {
      usage(a);
    }
  }
  *files = argv + i;
  int nfiles = argc - i;
  if (nfiles == 0 && (listing || !dumping)) {
    // 'korc -l' lists the chunk a previous run wrote.
    dumping = 0;
    *files = default_files;
    nfiles = 1;
  }
  if (version) {
    std::printf("%s\n", KOR_COPYRIGHT);
    if (version == argc - 1) std::exit(EXIT_SUCCESS);
  }
  return nfiles;
}

static Prototype *toproto(kor_State *L, int i) { return getproto(L->top + i); }

// Supplies the combining chunk: one "(function()end)();" per input file.
#define FUNCTION "(function()end)();"

static const char *reader(kor_State *, void *ud, size_t *size) {
  int *left = static_cast<int *>(ud);
  if (*left > 0) {
    (*left)--;
    *size = sizeof(FUNCTION) - 1;
    return FUNCTION;
  }
  *size = 0;
  return nullptr;
}

// The prototype to write for the n closures on the top: the only one, or a
// main function that calls each in order with the same globals.
// Raises: the combining chunk's load error; KOR_ERRMEM.
static const Prototype *combine(kor_State *L, int n) {
  if (n == 1) return toproto(L, -1);
  int left = n;
  if (kor_load(L, reader, &left, "=(" PROGNAME ")", nullptr) != KOR_OK) kor_error(L);
  Prototype *f = toproto(L, -1);
  for (int i = 0; i < n; i++) {
    Prototype *p = toproto(L, i - n - 1);
    f->protos[i] = p;
    korC_objbarrier(L, f, p);
    // Each file's _ENV becomes the combining function's, not one of its registers.
    if (p->size_upvalues > 0) p->upvalue_descs[0].in_stack = 0;
  }
  // The calls have no lines of their own; the array goes with its real size so
  // the allocator's accounting stays exact.
  korM_freearray(L, f->line_info, static_cast<size_t>(f->size_line_info));
  f->line_info = nullptr;
  f->size_line_info = 0;
  return f;
}

// Empty blocks always succeed.
static int writer(kor_State *, const void *p, size_t size, void *u) {
  return (std::fwrite(p, size, 1, static_cast<FILE *>(u)) != 1) && (size != 0);
}

// Raises "cannot %s %s: %s" for the output file and the system's text of err.
static int cannot(kor_State *L, const char *what, int err) {
  kor_pushfstring(L, "cannot %s %s: %s", what, output ? output : STDOUT_NAME, std::strerror(err));
  return kor_error(L);
}

static int pmain(kor_State *L) {
  int argc = static_cast<int>(kor_tointeger(L, 1));
  const char *const *argv = static_cast<const char *const *>(kor_touserdata(L, 2));
  if (!kor_checkstack(L, argc)) {
    kor_pushstring(L, "too many input files");
    return kor_error(L);
  }
  for (int i = 0; i < argc; i++) {
    const char *filename = std::strcmp(argv[i], "-") == 0 ? nullptr : argv[i];
    if (korL_loadfile(L, filename) != KOR_OK) return kor_error(L);
  }
  const Prototype *f = combine(L, argc);
  if (listing) PrintFunction(f, listing > 1);
  if (dumping) {
    FILE *D = (output == nullptr) ? stdout : std::fopen(output, "wb");
    if (D == nullptr) return cannot(L, "open", errno);
    korU_dump(L, f, writer, D, stripping);
    if (std::ferror(D)) {
      int err = errno;
      std::fclose(D);
      return cannot(L, "write", err);
    }
    if (std::fclose(D) != 0) return cannot(L, "close", errno);
  }
  return 0;
}

int main(int argc, char *argv[]) {
  const char *const *files;
  int n = doargs(argc, argv, &files);
  if (n <= 0) usage("no input files given");
  kor_State *L = korL_newstate();
  if (L == nullptr) fatal("cannot create state: not enough memory");
  kor_pushcfunction(L, &pmain);
  kor_pushinteger(L, n);
  kor_pushlightuserdata(L, const_cast<const char **>(files));
  if (kor_pcall(L, 2, 0, 0) != KOR_OK) {
    const char *msg = kor_tostring(L, -1);
    std::fprintf(stderr, "%s: %s\n", progname, msg ? msg : "(error object is not a string)");
    kor_close(L);
    return EXIT_FAILURE;
  }
  kor_close(L);
  return EXIT_SUCCESS;
}
