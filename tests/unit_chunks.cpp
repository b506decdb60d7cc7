// Cutting a file into chunks just after line breaks, and reading a chunk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "chunks.h"

namespace {

// A file holding `text`, open for reading; removed at the end.
struct temp_file {
  int fd = -1;
  explicit temp_file(const std::string &text) {
    char name[] = "/tmp/unit_chunks_XXXXXX";
    fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    unlink(name);
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  }
  ~temp_file() { close(fd); }
};

TEST(Chunks, AfterLineBreak) {
  const std::string text = "ab\ncd\n\nefgh";  // line breaks at 2, 5 and 6
  temp_file f(text);
  const long long end = (long long)text.size();
  struct Case {
    long long from, stop, want;
  };
  const Case cases[] = {
      {0, end, 3},  {2, end, 3},  {3, end, 6},        {6, end, 7},
      {7, end, CUT_NONE},         {0, 2, CUT_NONE},    {0, 3, 3},
      {4, 100, 6},  {end, end, CUT_NONE},
  };
  for (const Case &c : cases) {
    int err = 7;
    EXPECT_EQ(after_line_break(f.fd, c.from, c.stop, end, &err), c.want)
        << "from " << c.from << " stop " << c.stop;
  }
  // A file shorter than it was said to be.
  int err = 7;
  EXPECT_EQ(after_line_break(f.fd, 7, end + 10, end + 10, &err), CUT_FAILED);
  EXPECT_EQ(err, 0);
  // A line break far from the start, past a block of reading.
  const std::string far = std::string(200000, 'x') + "\ny";
  temp_file g(far);
  EXPECT_EQ(after_line_break(g.fd, 5, (long long)far.size(), (long long)far.size(), &err), 200001);
}

TEST(Chunks, LineCuts) {
  const std::string text = "a\nbb\nccc\n\ndddd\ne";  // line breaks at 1, 4, 8, 9, 14
  temp_file f(text);
  const long long end = (long long)text.size();
  struct Case {
    long long from, chunk;
    std::vector<long long> want;
  };
  const Case cases[] = {
      {0, 1, {0, 2, 5, 9, 15, end}},  // the break at 9 is less than a chunk past 9
      {0, 3, {0, 5, 9, 15, end}},
      {0, 100, {0, end}},
      {5, 1, {5, 9, 15, end}},
  };
  for (const Case &c : cases) {
    int err = 0;
    EXPECT_EQ(line_cuts(f.fd, c.from, end, c.chunk, &err), c.want) << "chunk " << c.chunk;
    EXPECT_EQ(err, 0);
  }
  // No cut is made at the very end, nor past a last line without a break.
  const std::string ends = "ab\n";
  temp_file g(ends);
  int err = 0;
  EXPECT_EQ(line_cuts(g.fd, 0, 3, 1, &err), (std::vector<long long>{0, 3}));
  // A read past the file's end gives no cuts.
  EXPECT_TRUE(line_cuts(f.fd, 0, end + 50, 30, &err).empty());
}

TEST(Chunks, ReadAt) {
  const std::string text = "0123456789";
  temp_file f(text);
  char buf[16] = {};
  EXPECT_EQ(read_at(f.fd, buf, 4, 3), 0);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(read_at(f.fd, buf, 4, 8), -1);  // the file ends first
  EXPECT_EQ(read_at(-1, buf, 4, 0), EBADF);
  EXPECT_EQ(read_some_at(f.fd, buf, 16, 6), 4);
}

TEST(Chunks, ChunkBytes) {
  EXPECT_EQ(chunk_bytes(1LL << 40, 10, 20, 5), 5);  // the size set for tests
  EXPECT_EQ(chunk_bytes(1LL << 40, 10, 20, 0), 20);
  EXPECT_EQ(chunk_bytes(1, 10, 20, 0), 10);
}

}  // namespace
