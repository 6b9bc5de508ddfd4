// embed_hpp.cpp -- a C++ host embedding Kor through kor.hpp.
//
// The script keeps accounts of C++ objects, calls back into the host through
// a lambda that owns its state, and the host calls script functions with typed
// results. Errors of either side cross as the other side's errors.
// Build with CMake: find_package(Kor), C++20, target_link_libraries(... Kor::kor).
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <kor.hpp>

namespace {

class Account {
public:
  explicit Account(std::string owner) : owner_(std::move(owner)) {}
  void deposit(double amount) {
    if (amount <= 0) throw std::invalid_argument("deposit must be positive");
    balance_ += amount;
  }
  double balance() const { return balance_; }
  const std::string &owner() const { return owner_; }

private:
  std::string owner_;
  double balance_ = 0;
};

const char *const kScript = R"(
local a = Account("ada")
a:deposit(40)
a:deposit(2)
log("balance of " .. a.owner .. " is " .. a:balance())

-- A C++ exception is a Kor error that pcall catches.
local ok, err = pcall(a.deposit, a, -1)
log("refused: " .. err)

-- A wrong argument gets the usual message.
ok, err = pcall(log, nil)
log("refused: " .. err)

function summary(names)
  local parts = {}
  for i, name in ipairs(names) do parts[i] = name:upper() end
  return table.concat(parts, "+"), #names
end
)";

} // namespace

int main() {
  int failures = 0;
  try {
    // The log keeps its lines in a vector it refers to, which outlives the
    // universe; the callable itself is destroyed when the universe closes.
    std::vector<std::string> lines;
    kor::State state;

    state.set("log", [&lines](const std::string &line) {
      lines.push_back(line);
      std::printf("log: %s\n", line.c_str());
    });
    kor::Class<Account>(state, "Account")
        .constructor<std::string>("Account")
        .method("deposit", &Account::deposit)
        .method("balance", &Account::balance)
        .property("owner", [](const Account &a) { return a.owner(); });

    state.run(kScript, "=script");

    auto [joined, count] =
        state.call<std::tuple<std::string, int>>("summary", std::vector<std::string>{"x", "y"});
    std::printf("summary: %s (%d)\n", joined.c_str(), count);
    if (joined != "X+Y" || count != 2) failures++;
    if (lines.size() != 3 || lines[1] != "refused: deposit must be positive") failures++;

    try {
      state.run("local x = = 1", "=broken");
      failures++;
    } catch (const kor::Error &e) {
      std::printf("syntax error: %s\n", e.what());
      if (e.status() != KOR_ERRSYNTAX) failures++;
    }
    try {
      state.run("local function inner() error('deliberate') end\ninner()\n", "=failing");
      failures++;
    } catch (const kor::Error &e) {
      std::printf("error: %s\n", e.what());
      if (e.message() != "failing:1: deliberate" || e.traceback().empty()) failures++;
    }
  } catch (const std::exception &e) {
    std::printf("unexpected: %s\n", e.what());
    failures++;
  }
  std::printf("%s\n", failures == 0 ? "embed: ok" : "embed: FAILED");
  return failures == 0 ? 0 : 1;
}
