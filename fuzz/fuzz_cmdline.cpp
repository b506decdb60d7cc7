// The command line read from standard input and the program name: the input
// is taken as one line as the entry reads it (up to the first newline, at
// most 999 characters) and cut into words with parse_args; the same bytes
// are taken as a program path for set_progname. Both results are checked
// against the rules written out independently here.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "main.h"
#include "start.h"

namespace {

const size_t LINE_MAX_CHARS = 999;
const int WORDS_MAX = 20;

bool is_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void check_parse_args(const std::string &line) {
  // The buffer as the entry holds it: the line, its terminator, and guard
  // bytes after it that parse_args must leave alone.
  const size_t guard = 16;
  std::vector<char> buff(LINE_MAX_CHARS + 1 + guard, '\x5a');
  memcpy(buff.data(), line.data(), line.size());
  buff[line.size()] = '\0';
  const std::string as_c(buff.data());  // the text parse_args sees
  const std::vector<char> before = buff;

  std::vector<std::string> words;
  std::vector<size_t> starts;
  for (size_t i = 0; i < as_c.size();) {
    if (is_white((unsigned char)as_c[i])) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < as_c.size() && !is_white((unsigned char)as_c[j])) j++;
    words.push_back(as_c.substr(i, j - i));
    starts.push_back(i);
    i = j;
  }
  int want = int(words.size()) < WORDS_MAX ? int(words.size()) : WORDS_MAX;

  char **argv = nullptr;
  int n = parse_args(buff.data(), &argv);
  FUZZ_CHECK(n == want, "parse_args word count");
  FUZZ_CHECK(argv != nullptr, "parse_args vector");
  FUZZ_CHECK(argv[n] == nullptr, "parse_args vector ends with null");
  for (int i = 0; i < n; i++) {
    FUZZ_CHECK(argv[i] == buff.data() + starts[i], "word points into the line");
    FUZZ_CHECK(words[i] == argv[i], "word text");
  }
  for (size_t i = as_c.size(); i < buff.size(); i++)
    FUZZ_CHECK(buff[i] == before[i], "parse_args wrote past the line");
  // Only the first white-space character of every run becomes a terminator.
  for (size_t i = 0; i < as_c.size(); i++) {
    bool first_white = is_white((unsigned char)as_c[i]) &&
                       (i == 0 || !is_white((unsigned char)as_c[i - 1]));
    FUZZ_CHECK(buff[i] == (first_white ? '\0' : as_c[i]), "parse_args cuts the line in place");
  }
}

void check_progname(const std::string &path_bytes) {
  const std::string path(path_bytes.c_str());  // as a C text
  size_t start = 0;
  for (size_t i = 0; i < path.size(); i++)
    if (path[i] == '/' || path[i] == '\\') start = i + 1;
  std::string want;
  for (size_t i = start; i < path.size() && path[i] != '.' && want.size() < 30; i++) {
    char c = path[i];
    want += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  set_progname(path.c_str());
  FUZZ_CHECK(strlen(progname) <= 30, "progname holds at most 30 characters");
  FUZZ_CHECK(want == progname, "normalised program name");
  std::string upper = want;
  for (char &c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  FUZZ_CHECK(is_progname(upper.c_str()), "is_progname ignores case");
  std::string other = want + "x";
  FUZZ_CHECK(!is_progname(other.c_str()), "is_progname of a longer name");
  set_progname(nullptr);
  FUZZ_CHECK(progname[0] == '\0', "null path gives the empty name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string all(reinterpret_cast<const char *>(data), size);
  std::string line = all.substr(0, all.find('\n'));
  if (line.size() > LINE_MAX_CHARS) line.resize(LINE_MAX_CHARS);
  check_parse_args(line);
  check_progname(all);
  return 0;
}
