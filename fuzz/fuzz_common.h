// Helpers shared by the fuzz targets: streams over the input bytes, output
// captured in memory, and property checks that abort with a message.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Aborts with `what` when `cond` fails, so that the fuzzer records the input.
#define FUZZ_CHECK(cond, what)                                                   \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(fuzz_real_stderr(), "property failed: %s (%s:%d)\n", what, __FILE__, \
              __LINE__);                                                         \
      abort();                                                                   \
    }                                                                            \
  } while (0)

// The process's own standard error, also while the readers' messages are
// being captured.
inline FILE *&fuzz_saved_stderr() {
  static FILE *saved = nullptr;
  return saved;
}
inline FILE *fuzz_real_stderr() { return fuzz_saved_stderr() ? fuzz_saved_stderr() : stderr; }

// A read stream over a private copy of `text` (exactly its bytes, so that
// reading past them is caught).
struct mem_in {
  char *buf = nullptr;
  FILE *fp = nullptr;
  explicit mem_in(const std::string &text) {
    buf = static_cast<char *>(malloc(text.size() ? text.size() : 1));
    if (!text.empty()) memcpy(buf, text.data(), text.size());
    fp = fmemopen(buf, text.size(), "r");
    if (!fp) abort();
  }
  ~mem_in() {
    fclose(fp);
    free(buf);
  }
  mem_in(const mem_in &) = delete;
  mem_in &operator=(const mem_in &) = delete;
};

// A write stream whose bytes are collected in memory.
struct mem_out {
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = nullptr;
  mem_out() {
    fp = open_memstream(&buf, &len);
    if (!fp) abort();
  }
  // Closes the stream and gives what was written.
  std::string take() {
    if (fp) {
      fclose(fp);
      fp = nullptr;
    }
    std::string s(buf ? buf : "", len);
    return s;
  }
  ~mem_out() {
    if (fp) fclose(fp);
    free(buf);
  }
  mem_out(const mem_out &) = delete;
  mem_out &operator=(const mem_out &) = delete;
};

// While alive, everything the code under test writes to standard error goes
// to memory instead; `text()` ends the capture and gives it.
struct stderr_capture {
  mem_out out;
  bool active = true;
  stderr_capture() {
    fuzz_saved_stderr() = stderr;
    stderr = out.fp;
  }
  std::string text() {
    end();
    return out.take();
  }
  void end() {
    if (!active) return;
    fflush(stderr);
    stderr = fuzz_saved_stderr();
    fuzz_saved_stderr() = nullptr;
    active = false;
  }
  ~stderr_capture() { end(); }
};

// Cuts the input into parts at every occurrence of `sep`.
inline std::vector<std::string> split_parts(const uint8_t *data, size_t size, const char *sep) {
  std::vector<std::string> parts;
  std::string all(reinterpret_cast<const char *>(data), size);
  size_t seplen = strlen(sep), from = 0;
  for (;;) {
    size_t at = all.find(sep, from);
    if (at == std::string::npos) {
      parts.push_back(all.substr(from));
      return parts;
    }
    parts.push_back(all.substr(from, at - from));
    from = at + seplen;
  }
}

inline bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The first line of the read-error report names the activity and a message.
inline bool is_report(const std::string &err, const char *activity) {
  std::string head = std::string("error while ") + activity + ": ";
  if (!starts_with(err, head)) return false;
  size_t lines = 0;
  for (char c : err) lines += c == '\n';
  return lines >= 4;
}
