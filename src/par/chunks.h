// How a file is cut into chunks that threads or processes read on their
// own: the size of a chunk, the cut just after a line break, and the read
// of a chunk's bytes with pread.
#pragma once
#include <sys/types.h>

#include <vector>

// The bytes a chunk of a file of `bytes` bytes should hold: `set` when it
// is positive (a size fixed for tests), else a few chunks per thread,
// within least..most.
long long chunk_bytes(long long bytes, long long least, long long most, long long set);

// Reads len bytes at offset `at` into `to`: 0 when all are read, -1 when
// the file ends before, else the error of the read that failed.
int read_at(int fd, void *to, long long len, long long at);

// Reads up to len bytes at offset `at`, an interrupted read retried: as
// pread gives.
ssize_t read_some_at(int fd, void *to, size_t len, long long at);

enum { CUT_NONE = -1, CUT_FAILED = -2 };
// The offset just past the first line break in [from, stop) of a file of
// `end` bytes (stop past end counts as end): CUT_NONE when there is none,
// CUT_FAILED when a read fails or comes short, with the error in *err (0
// when the file ended early).
long long after_line_break(int fd, long long from, long long stop, long long end, int *err);

// The chunk boundaries of bytes [from, end) of a file: from, then each cut
// just after the first line break at or after `chunk` bytes past the cut
// before, then end. None when the file cannot be read so far, with the
// error as after_line_break gives it in *err.
std::vector<long long> line_cuts(int fd, long long from, long long end, long long chunk, int *err);
