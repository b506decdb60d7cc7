// Runs a fuzz target over saved inputs without libFuzzer: every file named on
// the command line, and every file of every directory named, once each.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace fs = std::filesystem;

static bool run_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An exact-size copy, so that a read past the input is caught.
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  static uint8_t none;
  LLVMFuzzerTestOneInput(data.empty() ? &none : data.data(), data.size());
  return true;
}

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (argc < 2) {
    fprintf(stderr, "usage: %s corpus_dir_or_file ...\n", argv[0]);
    return 2;
  }
  int ran = 0, bad = 0;
  for (int i = 1; i < argc; i++) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto &e : fs::directory_iterator(argv[i]))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(argv[i]);
    }
    for (const auto &f : files) {
      if (run_file(f))
        ran++;
      else
        bad++;
    }
  }
  printf("replayed %d inputs\n", ran);
  if (ran == 0) {
    fprintf(stderr, "no inputs found\n");
    return 1;
  }
  return bad ? 1 : 0;
}
