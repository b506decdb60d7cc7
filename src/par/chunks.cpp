/*
 * Picks a chunk size, cuts a file just after line breaks and reads its bytes by offset. line_cuts
 * finds each cut through after_line_break, which scans blocks fetched by read_at. Progress is kept
 * apart in chunk_marks, a counter per low-numbered descriptor that threads share.
 */
#include "chunks.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <unistd.h>

#include "threads.h"

// With 8 threads, 320 MB gives 320 / 32 = 10 MB before the limits; a positive set skips them.
long long chunk_bytes(long long bytes, long long least, long long most, long long set) {
  if (set > 0) return set;
  long long c = bytes / ((long long)nos_threads() * 4);
  if (c < least) c = least;
  if (c > most) c = most;
  return c;
}

int read_at(int fd, void *to, long long len, long long at) {
  unsigned char *p = static_cast<unsigned char *>(to);
  while (len > 0) {
    ssize_t got = pread(fd, p, (size_t)len, (off_t)at);
    if (got < 0 && errno == EINTR) continue;
    // A zero errno becomes EIO, since 0 would mean that all bytes were read.
    if (got < 0) return errno ? errno : EIO;
    if (got == 0) return -1;
    p += got;
    len -= got;
    at += got;
  }
  return 0;
}

ssize_t read_some_at(int fd, void *to, size_t len, long long at) {
  ssize_t got;
  do got = pread(fd, to, len, (off_t)at);
  while (got < 0 && errno == EINTR);
  return got;
}

// Read by the meter's thread while the readers add: relaxed atomics, as a
// figure a little behind is fine.
static std::atomic<long long> chunk_marks[CHUNK_MARK_FDS];

static bool markable(int fd) { return fd >= 0 && fd < CHUNK_MARK_FDS; }

void chunk_mark_begin(int fd, long long from) {
  if (markable(fd)) chunk_marks[fd].store(from, std::memory_order_relaxed);
}

void chunk_mark_add(int fd, long long bytes) {
  if (markable(fd) && bytes > 0) chunk_marks[fd].fetch_add(bytes, std::memory_order_relaxed);
}

void chunk_mark_end(int fd) {
  if (markable(fd)) chunk_marks[fd].store(0, std::memory_order_relaxed);
}

long long chunk_mark(int fd) { return markable(fd) ? chunk_marks[fd].load(std::memory_order_relaxed) : 0; }

long long after_line_break(int fd, long long from, long long stop, long long end, int *err) {
  constexpr long long BLOCK = 64 << 10;
  if (stop > end) stop = end;
  unsigned char blk[BLOCK];
  for (long long pos = from; pos < stop;) {
    const long long len = stop - pos < BLOCK ? stop - pos : BLOCK;
    if (int got = read_at(fd, blk, len, pos)) {
      *err = got > 0 ? got : 0;
      return CUT_FAILED;
    }
    if (const void *hit = memchr(blk, '\n', (size_t)len))
      return pos + (static_cast<const unsigned char *>(hit) - blk) + 1;
    pos += len;
  }
  return CUT_NONE;
}

std::vector<long long> line_cuts(int fd, long long from, long long end, long long chunk, int *err) {
  std::vector<long long> cuts{from};
  for (long long pos = from + chunk; pos < end;) {
    // The search may run to end, so a long line stretches its chunk: from 0 with chunk 100 and a
    // break at 130, the cut is 131 and the next search starts at 231.
    const long long cut = after_line_break(fd, pos, end, end, err);
    if (cut == CUT_FAILED) return {};
    // A break in the last byte gives a cut equal to end, dropped so that no empty chunk follows.
    if (cut == CUT_NONE || cut >= end) break;
    cuts.push_back(cut);
    pos = cut + chunk;
  }
  cuts.push_back(end);
  return cuts;
}
