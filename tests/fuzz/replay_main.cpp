// replay_main.cpp -- runs a fuzz target over saved inputs, without a fuzzer.
//
// Usage: <target> PATH...   where each PATH is an input file or a folder
// whose regular files are replayed in name order. Exit status 0 when every
// input ran (a fault aborts the process); 2 when a path cannot be read.
// Progress goes to standard error: a target may silence standard output.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static bool replay(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so reading past it is caught.
  std::vector<uint8_t> input(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
  return true;
}

int main(int argc, char **argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; i++) {
    fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> inside;
      for (const auto &e : fs::directory_iterator(p, ec))
        if (e.is_regular_file()) inside.push_back(e.path());
      std::sort(inside.begin(), inside.end());
      files.insert(files.end(), inside.begin(), inside.end());
    } else {
      files.push_back(p);
    }
  }
  for (const auto &f : files) {
    std::fprintf(stderr, "replay %s\n", f.string().c_str());
    if (!replay(f)) {
      std::fprintf(stderr, "cannot read %s\n", f.string().c_str());
      return 2;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed\n", files.size());
  return 0;
}
