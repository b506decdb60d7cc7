// A stream that gives a text in reads of at most `chunk` bytes and then
// fails with EIO instead of reaching its end, for the tests of failing reads.
#pragma once
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/types.h>

struct failing_source {
  std::string text;
  size_t pos, chunk;
};

inline ssize_t failing_read(void *cookie, char *buf, size_t size) {
  failing_source *s = static_cast<failing_source *>(cookie);
  if (s->pos == s->text.size()) {
    errno = EIO;
    return -1;
  }
  size_t n = std::min(std::min(size, s->chunk), s->text.size() - s->pos);
  memcpy(buf, s->text.data() + s->pos, n);
  s->pos += n;
  return (ssize_t)n;
}

// Left open: the tests that use it end their process or drop the stream.
inline FILE *failing_stream(const std::string &text, size_t chunk = 1 << 16) {
  cookie_io_functions_t io = {failing_read, nullptr, nullptr, nullptr};
  return fopencookie(new failing_source{text, 0, chunk}, "r", io);
}
