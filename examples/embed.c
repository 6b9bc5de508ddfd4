/* embed.c -- a C host embedding Kor through the installed library.
 *
 * Uses only the public headers: creates a state, opens the standard
 * libraries, registers C functions and a userdata type with a metatable,
 * calls a Kor function from C and reports a runtime error with a traceback.
 * Build: cc embed.c $(pkg-config --cflags --libs kor)
 * Exits with 0 when every step gave what it should. */
#include <stdio.h>
#include <string.h>

#include <kor.h>
#include <korauxlib.h>
#include <korlib.h>

/* The userdata type: a counter with a step, named in the registry. */
#define COUNTER "embed.Counter"

typedef struct Counter {
  kor_Integer value;
  kor_Integer step;
} Counter;

/* counter.new([step]) -> a counter starting at 0. */
static int counter_new(kor_State *L) {
  kor_Integer step = korL_optinteger(L, 1, 1);
  Counter *c = (Counter *)kor_newuserdata(L, sizeof(Counter));
  c->value = 0;
  c->step = step;
  korL_setmetatable(L, COUNTER);
  return 1;
}

/* c:bump() -> the new value. */
static int counter_bump(kor_State *L) {
  Counter *c = (Counter *)korL_checkudata(L, 1, COUNTER);
  c->value += c->step;
  kor_pushinteger(L, c->value);
  return 1;
}

static int counter_tostring(kor_State *L) {
  Counter *c = (Counter *)korL_checkudata(L, 1, COUNTER);
  kor_pushfstring(L, "Counter(%d)", (int)c->value);
  return 1;
}

static const korL_Reg counter_methods[] = {
    {"bump", counter_bump}, {"__tostring", counter_tostring}, {NULL, NULL}};

/* Opens the "counter" module: the metatable (its own __index) and new. */
static int open_counter(kor_State *L) {
  if (korL_newmetatable(L, COUNTER)) {
    korL_setfuncs(L, counter_methods, 0);
    kor_pushvalue(L, -1);
    kor_setfield(L, -2, "__index");
  }
  kor_pop(L, 1);
  kor_createtable(L, 0, 1);
  kor_pushcfunction(L, counter_new);
  kor_setfield(L, -2, "new");
  return 1;
}

/* A plain C function seen by scripts as the global "add". */
static int host_add(kor_State *L) {
  kor_Number a = korL_checknumber(L, 1);
  kor_Number b = korL_checknumber(L, 2);
  kor_pushnumber(L, a + b);
  return 1;
}

/* Message handler of the protected calls: the message and a traceback. */
static int msghandler(kor_State *L) {
  const char *msg = kor_tostring(L, 1);
  if (msg == NULL) msg = kor_pushfstring(L, "(error object is a %s value)", korL_typename(L, 1));
  korL_traceback(L, L, msg, 1);
  return 1;
}

/* Runs the string as a chunk under msghandler; the status of the call. */
static int run(kor_State *L, const char *code, const char *name) {
  kor_pushcfunction(L, msghandler);
  int base = kor_gettop(L);
  int status = korL_loadbuffer(L, code, strlen(code), name);
  if (status == KOR_OK) status = kor_pcall(L, 0, 0, base);
  if (status != KOR_OK) {
    const char *msg = kor_tostring(L, -1);
    printf("error: %s\n", msg);
    if (strstr(msg, "traceback") == NULL) status = -1; /* the handler did not run */
    kor_pop(L, 1);
  }
  kor_remove(L, base);
  return status;
}

static const char script[] = "local Counter = require 'counter'\n"
                             "local c = Counter.new(5)\n"
                             "c:bump()\n"
                             "print(tostring(c), c:bump(), add(1, 2))\n"
                             "function scale(x, k) return x * k, 'scaled' end\n"
                             "function fails(t) return t.missing.field end\n";

int main(void) {
  int failures = 0;
  kor_State *L = korL_newstate();
  if (L == NULL) {
    fprintf(stderr, "embed: cannot create a state\n");
    return 1;
  }
  korL_openlibs(L);
  korL_requiref(L, "counter", open_counter, 0);
  kor_pop(L, 1);
  kor_register(L, "add", host_add);

  if (run(L, script, "=script") != KOR_OK) failures++;

  /* A Kor function called from C: scale(21, 2) -> 42, "scaled". */
  kor_getglobal(L, "scale");
  kor_pushinteger(L, 21);
  kor_pushinteger(L, 2);
  if (kor_pcall(L, 2, 2, 0) != KOR_OK) {
    printf("error: %s\n", kor_tostring(L, -1));
    failures++;
  } else {
    printf("scale: %d %s\n", (int)kor_tointeger(L, -2), kor_tostring(L, -1));
    if (kor_tointeger(L, -2) != 42) failures++;
  }
  kor_pop(L, kor_gettop(L));

  /* A runtime error reported with its traceback. */
  if (run(L, "fails({})", "=caller") != KOR_ERRRUN) failures++;

  /* A userdata of the wrong kind is refused by korL_checkudata. */
  if (run(L, "local c = require('counter').new(); c.bump(io.stdout)", "=misuse") != KOR_ERRRUN)
    failures++;

  kor_close(L);
  printf("%s\n", failures == 0 ? "embed: ok" : "embed: FAILED");
  return failures == 0 ? 0 : 1;
}
