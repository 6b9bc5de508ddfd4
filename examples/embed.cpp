// embed.cpp -- a C++ host embedding Kor through the installed library.
//
// The public headers are C headers usable from C++ as they are. A small RAII
// owner closes the state, and C++ exceptions are kept from crossing Kor's
// frames: every call into scripts goes through a protected call.
// Build with CMake: find_package(Kor) and target_link_libraries(... Kor::kor).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <kor.h>
#include <korauxlib.h>
#include <korlib.h>

namespace {

struct StateCloser {
  void operator()(kor_State *L) const { kor_close(L); }
};
using State = std::unique_ptr<kor_State, StateCloser>;

// The userdata type: a growable list of numbers, kept in a std::vector that
// is built in the userdata block and destroyed by __gc.
constexpr const char *kSeries = "embed.Series";

std::vector<double> &checkseries(kor_State *L, int idx) {
  return **static_cast<std::vector<double> **>(korL_checkudata(L, idx, kSeries));
}

int series_new(kor_State *L) {
  auto **slot = static_cast<std::vector<double> **>(kor_newuserdata(L, sizeof(void *)));
  *slot = new std::vector<double>();
  korL_setmetatable(L, kSeries);
  return 1;
}

int series_add(kor_State *L) {
  checkseries(L, 1).push_back(korL_checknumber(L, 2));
  kor_settop(L, 1);
  return 1; // the series itself, so that calls chain
}

int series_sum(kor_State *L) {
  double sum = 0;
  for (double v : checkseries(L, 1))
    sum += v;
  kor_pushnumber(L, sum);
  return 1;
}

int series_gc(kor_State *L) {
  auto **slot = static_cast<std::vector<double> **>(korL_checkudata(L, 1, kSeries));
  delete *slot;
  *slot = nullptr;
  return 0;
}

const korL_Reg series_methods[] = {
    {"add", series_add}, {"sum", series_sum}, {"__gc", series_gc}, {nullptr, nullptr}};

int msghandler(kor_State *L) {
  const char *msg = kor_tostring(L, 1);
  korL_traceback(L, L, msg != nullptr ? msg : "(error object is not a string)", 1);
  return 1;
}

// Runs code under the traceback handler; the error text, empty when none.
std::string run(kor_State *L, const std::string &code, const char *name) {
  kor_pushcfunction(L, msghandler);
  int base = kor_gettop(L);
  int status = korL_loadbuffer(L, code.data(), code.size(), name);
  if (status == KOR_OK) status = kor_pcall(L, 0, 0, base);
  std::string err;
  if (status != KOR_OK) {
    err = kor_tostring(L, -1);
    kor_pop(L, 1);
  }
  kor_remove(L, base);
  return err;
}

} // namespace

int main() {
  State state(korL_newstate());
  if (!state) {
    std::fprintf(stderr, "embed: cannot create a state\n");
    return 1;
  }
  kor_State *L = state.get();
  korL_openlibs(L);
  korL_newmetatable(L, kSeries);
  korL_setfuncs(L, series_methods, 0);
  kor_pushvalue(L, -1);
  kor_setfield(L, -2, "__index");
  kor_pop(L, 1);
  kor_register(L, "Series", series_new);

  int failures = 0;
  std::string err = run(L,
                        "local s = Series():add(1):add(2.5):add(3.5)\n"
                        "function total() return s:sum() end\n",
                        "=setup");
  if (!err.empty()) {
    std::printf("error: %s\n", err.c_str());
    failures++;
  }

  kor_getglobal(L, "total");
  if (kor_pcall(L, 0, 1, 0) == KOR_OK && kor_tonumber(L, -1) == 7.0) {
    std::printf("total: %g\n", kor_tonumber(L, -1));
  } else {
    std::printf("total failed: %s\n", kor_tostring(L, -1));
    failures++;
  }
  kor_pop(L, 1);

  err = run(L, "local function inner() error('deliberate') end\ninner()\n", "=failing");
  std::printf("error: %s\n", err.c_str());
  if (err.find("deliberate") == std::string::npos || err.find("traceback") == std::string::npos)
    failures++;

  std::printf("%s\n", failures == 0 ? "embed: ok" : "embed: FAILED");
  return failures == 0 ? 0 : 1;
}
