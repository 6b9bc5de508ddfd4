// oslib.cpp -- the OS library: clock, calendar, environment, files, processes
// and locale, as thin wrappers over the C library.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "korauxlib.h"
#include "korlib.h"

// Valid conversions of os.date: single characters after '%'.
#define KOR_STRFTIMEOPTIONS "aAbBcdHIjmMpSUwWxXyYz%"

// A string argument that must not contain a zero byte (the C library would see
// a shorter name). Raises an argument error.
static const char *checkcleanstring(kor_State *L, int arg) {
  size_t l;
  const char *s = korL_checklstring(L, arg, &l);
  korL_argcheck(L, std::strlen(s) == l, arg, "string contains zeros");
  return s;
}

static int os_execute(kor_State *L) {
  const char *cmd = kor_isnoneornil(L, 1) ? nullptr : checkcleanstring(L, 1);
  int stat = std::system(cmd);
  if (cmd != nullptr) return korL_execresult(L, stat);
  kor_pushboolean(L, stat); // true if there is a shell
  return 1;
}

static int os_remove(kor_State *L) {
  size_t l;
  const char *filename = korL_checklstring(L, 1, &l);
  if (std::strlen(filename) != l) {
    errno = EINVAL;
    return korL_fileresult(L, 0, filename);
  }
  return korL_fileresult(L, std::remove(filename) == 0, filename);
}

static int os_rename(kor_State *L) {
  size_t l1, l2;
  const char *fromname = korL_checklstring(L, 1, &l1);
  const char *toname = korL_checklstring(L, 2, &l2);
  if (std::strlen(fromname) != l1 || std::strlen(toname) != l2) {
    errno = EINVAL;
    return korL_fileresult(L, 0, nullptr);
  }
  return korL_fileresult(L, std::rename(fromname, toname) == 0, nullptr);
}

// Creates a private temporary file atomically and returns its name.
static int os_tmpname(kor_State *L) {
  const char *dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  kor_pushfstring(L, "%s/kor_XXXXXX", dir);
  size_t l;
  const char *tmpl = kor_tolstring(L, -1, &l);
  char buff[4096];
  if (l >= sizeof(buff)) return korL_error(L, "unable to generate a unique filename");
  std::memcpy(buff, tmpl, l + 1);
  int fd = mkstemp(buff);
  if (fd == -1) return korL_error(L, "unable to generate a unique filename");
  close(fd);
  kor_pushstring(L, buff);
  return 1;
}

static int os_getenv(kor_State *L) {
  kor_pushstring(L, std::getenv(checkcleanstring(L, 1))); // if NULL push nil
  return 1;
}

static int os_clock(kor_State *L) {
  kor_pushnumber(L, ((kor_Number)std::clock()) / (kor_Number)CLOCKS_PER_SEC);
  return 1;
}

// ---- date and time ---------------------------------------------------------------
static void setfield(kor_State *L, const char *key, int value) {
  kor_pushinteger(L, value);
  kor_setfield(L, -2, key);
}

static void setboolfield(kor_State *L, const char *key, int value) {
  if (value < 0) return; // undefined: does not set field
  kor_pushboolean(L, value);
  kor_setfield(L, -2, key);
}

static int getboolfield(kor_State *L, const char *key) {
  kor_getfield(L, -1, key);
  int res = kor_isnil(L, -1) ? -1 : kor_toboolean(L, -1);
  kor_pop(L, 1);
  return res;
}

// Reads an integral date field; *ok becomes 0 when it does not fit an int.
static int getfield(kor_State *L, const char *key, int d, int *ok) {
  int isnum;
  kor_getfield(L, -1, key);
  kor_Number n = kor_tonumberx(L, -1, &isnum);
  int res;
  if (!isnum) {
    if (d < 0) return korL_error(L, "field '%s' missing in date table", key);
    res = d;
  } else if (n >= -2147483648.0 && n < 2147483648.0) {
    res = (int)n;
  } else {
    *ok = 0;
    res = 0;
  }
  kor_pop(L, 1);
  return res;
}

static const char *checkoption(kor_State *L, const char *conv, char *buff) {
  if (*conv != '\0' && std::strchr(KOR_STRFTIMEOPTIONS, *conv) != nullptr) {
    buff[0] = '%';
    buff[1] = *conv;
    buff[2] = '\0';
    return conv + 1;
  }
  korL_argerror(L, 1, kor_pushfstring(L, "invalid conversion specifier '%%%s'", conv));
  return conv; // to avoid warnings
}

// A time argument as a time_t; false when it cannot be represented.
static bool totime(kor_Number n, time_t *t) {
  if (!(n >= -9223372036854775808.0 && n < 9223372036854775808.0)) return false;
  *t = (time_t)(long long)n;
  return true;
}

static int os_date(kor_State *L) {
  const char *s = korL_optstring(L, 1, "%c");
  time_t t;
  if (kor_isnoneornil(L, 2))
    t = std::time(nullptr);
  else if (!totime(korL_checknumber(L, 2), &t)) {
    kor_pushnil(L);
    return 1;
  }
  struct tm tmr;
  struct tm *stm;
  if (*s == '!') { // UTC?
    stm = gmtime_r(&t, &tmr);
    s++; // skip '!'
  } else
    stm = localtime_r(&t, &tmr);
  if (stm == nullptr) // invalid date?
    kor_pushnil(L);
  else if (std::strcmp(s, "*t") == 0) {
    kor_createtable(L, 0, 9); // 9 = number of fields
    setfield(L, "sec", stm->tm_sec);
    setfield(L, "min", stm->tm_min);
    setfield(L, "hour", stm->tm_hour);
    setfield(L, "day", stm->tm_mday);
    setfield(L, "month", stm->tm_mon + 1);
    setfield(L, "year", stm->tm_year + 1900);
    setfield(L, "wday", stm->tm_wday + 1);
    setfield(L, "yday", stm->tm_yday + 1);
    setboolfield(L, "isdst", stm->tm_isdst);
  } else {
    char cc[4];
    korL_Buffer b;
    korL_buffinit(L, &b);
    while (*s) {
      if (*s != '%') // no conversion specifier?
        korL_addchar(&b, *s++);
      else {
        char buff[200]; // should be big enough for any conversion result
        s = checkoption(L, s + 1, cc);
        size_t reslen = std::strftime(buff, sizeof(buff), cc, stm);
        korL_addlstring(&b, buff, reslen);
      }
    }
    korL_pushresult(&b);
  }
  return 1;
}

static int os_time(kor_State *L) {
  time_t t;
  if (kor_isnoneornil(L, 1)) // called without args?
    t = std::time(nullptr);  // get current time
  else {
    struct tm ts;
    int ok = 1;
    korL_checktype(L, 1, KOR_TTABLE);
    kor_settop(L, 1); // make sure table is at the top
    ts.tm_sec = getfield(L, "sec", 0, &ok);
    ts.tm_min = getfield(L, "min", 0, &ok);
    ts.tm_hour = getfield(L, "hour", 12, &ok);
    ts.tm_mday = getfield(L, "day", -1, &ok);
    int month = getfield(L, "month", -1, &ok);
    int year = getfield(L, "year", -1, &ok);
    ts.tm_isdst = getboolfield(L, "isdst");
    long long mon = (long long)month - 1, yr = (long long)year - 1900;
    if (!ok || mon < -2147483647LL || yr < -2147483647LL) {
      kor_pushnil(L);
      return 1;
    }
    ts.tm_mon = (int)mon;
    ts.tm_year = (int)yr;
    // mktime leaves tm_wday alone when it fails, so a changed tm_wday tells a
    // real result of -1 (one second before the epoch) from a failure.
    ts.tm_wday = -1;
    t = std::mktime(&ts);
    if (t == (time_t)(-1) && ts.tm_wday == -1) {
      kor_pushnil(L);
      return 1;
    }
  }
  kor_pushnumber(L, (kor_Number)t);
  return 1;
}

static int os_difftime(kor_State *L) {
  time_t t1, t2;
  if (!totime(korL_checknumber(L, 1), &t1) || !totime(korL_optnumber(L, 2, 0), &t2)) {
    kor_pushnil(L);
    return 1;
  }
  kor_pushnumber(L, std::difftime(t1, t2));
  return 1;
}

static int os_setlocale(kor_State *L) {
  static const int cat[] = {LC_ALL, LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC, LC_TIME};
  static const char *const catnames[] = {"all",     "collate", "ctype", "monetary",
                                         "numeric", "time",    nullptr};
  const char *l = korL_optstring(L, 1, nullptr);
  int op = korL_checkoption(L, 2, "all", catnames);
  kor_pushstring(L, std::setlocale(cat[op], l));
  return 1;
}

static int os_exit(kor_State *L) {
  int status;
  if (kor_isboolean(L, 1))
    status = (kor_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE);
  else
    status = (int)korL_optinteger(L, 1, EXIT_SUCCESS);
  if (kor_toboolean(L, 2)) kor_close(L);
  if (L) std::exit(status); // 'if' to avoid warnings for unreachable 'return'
  return 0;
}

static const korL_Reg syslib[] = {
    {"clock", os_clock},     {"date", os_date},       {"difftime", os_difftime},
    {"execute", os_execute}, {"exit", os_exit},       {"getenv", os_getenv},
    {"remove", os_remove},   {"rename", os_rename},   {"setlocale", os_setlocale},
    {"time", os_time},       {"tmpname", os_tmpname}, {nullptr, nullptr}};

int koropen_os(kor_State *L) {
  korL_newlib(L, syslib);
  return 1;
}
