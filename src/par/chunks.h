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

// How far the chunk readers have read each file, for a progress meter: pread
// does not move a file's offset, so the offset stands still while a file is
// read in chunks. A reading begins with chunk_mark_begin(fd, from) (bytes
// before `from` count as read), adds each chunk's bytes once as that chunk
// is read, in any order and on any thread, and ends with chunk_mark_end(fd)
// once the file's offset has been moved past what the chunks read (or the
// descriptor is about to be closed). chunk_mark(fd) is the file's bytes read
// so far, 0 when none is being read. Descriptors from CHUNK_MARK_FDS on are
// not marked.
enum { CHUNK_MARK_FDS = 256 };
void chunk_mark_begin(int fd, long long from);
void chunk_mark_add(int fd, long long bytes);
void chunk_mark_end(int fd);
long long chunk_mark(int fd);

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
