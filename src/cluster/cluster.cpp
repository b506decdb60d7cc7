// Runs spread over several processes with MPI (see cluster.h).
//
// Rank 0 leads and the other ranks follow: they wait in a broadcast from
// rank 0 that either stops them with rank 0's exit status or starts one
// spread command, whose words rank 0 sends along. Rank 0 sends the stop
// from its exit handler, so that every way of ending it (a finished
// command, a usage error, a failed check) ends the followers with the same
// status and without a word of their own. Within a spread command every
// rank runs the same steps; a rank's trouble is gathered to rank 0, which
// reports it, and the ranks go back to waiting; a rank that exits or dies
// in the middle makes the launcher end the whole job.
//
// A table is cut into one byte range per rank, each starting just after a
// line break, and each rank reads its range with the table reader as if it
// were a file of its own. That gives the rows of the whole file when every
// range holds whole rows and ends outside a quoted string (a range whose
// start follows a clean end of the one before starts where the file's
// reader would be between rows): each rank checks its own. Otherwise (a
// row over lines, a quoted string over a line break at a cut, a comment
// after a range's last row) the ranges are settled the slow way: each is
// tokenised from its start on the guess that a token begins there, and the
// guess is checked against where the rank before stops reading (a quoted
// string that runs over the cut moves the start to its end, and that range
// is read again); the counts of values before a range tell where its first
// row begins, and a rank reads the rows that begin in its range.
#include "cluster.h"

#ifndef SPRIG_MPI

void cluster_start(int *, char ***) {}
int cluster_size() { return 1; }
int cluster_rank() { return 0; }
spread_body spread_command(const char *) { return nullptr; }

#else

#include <mpi.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chunks.h"
#include "config.h"
#include "db.h"
#include "db_io.h"
#include "dl.h"
#include "dt.h"
#include "dt_io.h"
#include "evaluate.h"
#include "front.h"
#include "gen_io.h"
#include "learn.h"
#include "learn_read.h"
#include "learn_rows.h"
#include "outputs.h"
#include "par_apply.h"
#include "par_read.h"
#include "progress.h"
#include "row_reader.h"
#include "start.h"
#include "strcmpl.h"
#include "threads.h"

namespace {

int my_rank = 0, nos_ranks = 1;
bool mpi_on = false;

// Where rank 0 stands, for its exit handler: the followers either wait for
// its word (LEADING), or run a spread command beside it (SHARED), in which
// an exit can only end the whole job.
enum run_phase { LEADING, SHARED };
run_phase phase = LEADING;

// What rank 0 broadcasts to the waiting followers.
enum order_kind { ORDER_STOP = 0, ORDER_LEARN = 1, ORDER_CLASS = 2, ORDER_SPLIT = 3, ORDER_CHECK = 4, ORDER_CV = 5 };
struct order {
  int kind;
  int status;     // ORDER_STOP: the exit status
  int nos_words;  // the command's words, sent next
  int words_bytes;
};

// Bytes this rank has sent to others, for SPRIG_MPI_STATS.
long long bytes_sent = 0;
std::vector<long long> level_bytes;  // per tree level, learn only
std::vector<int> level_sums;         // the sums made for each tree level

// Seconds this rank spent in each step of a spread learn, for
// SPRIG_MPI_STATS: reading its rows, the candidates, the learner (with the
// sums of its counts, which include the wait for the slowest rank).
enum { T_READ, T_CANDIDATES, T_LEARN, T_SUMS, NOS_TIMES };
double step_seconds[NOS_TIMES];
double started_at = 0, spread_at = 0;  // MPI started; rank 0 handed the command over

// A launcher leaves its mark in the environment before MPI is started.
bool started_by_launcher() {
  static const char *const marks[] = {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK",
                                      "PMI_SIZE", "MPI_LOCALNRANKS", "HYDRA_CONTROL_FD"};
  for (const char *m : marks)
    if (getenv(m)) return true;
  return false;
}

// Waits for a request without keeping a core busy: a rank may wait a long
// time for rank 0 (its checks, its writing) on a machine whose cores the
// other ranks use.
void lazy_wait(MPI_Request *rq) {
  int done = 0;
  for (long spins = 0;; spins++) {
    MPI_Test(rq, &done, MPI_STATUS_IGNORE);
    if (done) return;
    if (spins > 200) {
      struct timespec ts = {0, spins > 20000 ? 2000000L : 100000L};
      nanosleep(&ts, nullptr);
    }
  }
}

void sent(long long bytes) { bytes_sent += bytes; }

// The descriptors below FD_SCAN that are open: 1 per open one.
constexpr int FD_SCAN = 1024;
std::vector<char> open_descriptors() {
  std::vector<char> open((size_t)FD_SCAN, 0);
  for (int fd = 0; fd < FD_SCAN; fd++) open[(size_t)fd] = fcntl(fd, F_GETFD) != -1;
  return open;
}

// The MPI library talks to the launcher over TCP, on this machine too, in
// small messages sent one after another without waiting for an answer
// between them. Held back until the one before is acknowledged, and that
// acknowledgement delayed by the kernel, each exchange (the last one in
// MPI_Finalize) waits some 40 ms. So the TCP connections the library made
// as it started send at once; descriptors open before are left alone.
void send_without_delay(const std::vector<char> &open_before) {
  for (int fd = 3; fd < FD_SCAN; fd++) {
    if (open_before[(size_t)fd]) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    struct sockaddr_storage addr;
    socklen_t alen = sizeof addr;
    if (getsockname(fd, (struct sockaddr *)&addr, &alen) != 0) continue;
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

// What rank 0 tells the waiting followers goes in a nonblocking broadcast
// (which matches only its like), so that they can wait lazily.
void order_bcast(void *buf, int bytes) {
  MPI_Request rq;
  MPI_Ibcast(buf, bytes, MPI_BYTE, 0, MPI_COMM_WORLD, &rq);
  if (my_rank == 0) {
    MPI_Wait(&rq, MPI_STATUS_IGNORE);
    sent((long long)bytes * (nos_ranks - 1));
  } else {
    lazy_wait(&rq);
  }
}

void broadcast_order(const order &o) {
  order copy = o;
  order_bcast(&copy, (int)sizeof copy);
}

void finish_mpi() {
  if (!mpi_on) return;
  mpi_on = false;
  MPI_Finalize();
}

// A failing run never finalizes MPI, nor lets the rest of exit run: the
// library's progress thread goes on handling the events of the other ranks'
// ends while the library takes itself apart, and now and then calls into a
// part already unloaded (a segmentation fault after the run's own message).
// The run's own exit handlers (temporaries, the meter) were registered after
// these and have run by now; what is left is flushed and the process ends at
// once, and the launcher ends the job with its status.
[[noreturn]] void end_failed_rank(int status) {
  fflush(nullptr);
  _exit(status);
}

// Rank 0 at exit: followers that wait are told the status; in the middle
// of a spread command they are not waiting, and the launcher ends the job
// when this process ends.
void leader_at_exit(int status, void *) {
  if (!mpi_on) return;
  if (phase == SHARED) {
    if (status != 0) end_failed_rank(status);
    finish_mpi();
    return;
  }
  order o{ORDER_STOP, status, 0, 0};
  broadcast_order(o);
  if (status != 0) end_failed_rank(status);
  finish_mpi();
}

void follower_at_exit(int status, void *) {
  if (status != 0) end_failed_rank(status);
  finish_mpi();
}

// With SPRIG_MPI_STATS set, rank 0 writes one line about the spread
// command to standard error, for the benchmark: the bytes every rank sent,
// those sent for the counts of each tree level, and every rank's peak
// memory. Before it, lines of its own give the time rank 0 took to hand the
// command over (its checks), and for learn the count sums made for each
// level and every rank's time in each step.
void print_stats(const char *what) {
  if (!run_settings().mpi_stats) return;
  long long total = 0, mine = bytes_sent;
  MPI_Reduce(&mine, &total, 1, MPI_LONG_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
  int nl = (int)level_bytes.size();
  MPI_Allreduce(MPI_IN_PLACE, &nl, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  std::vector<long long> levels = level_bytes, sum((size_t)nl, 0);
  levels.resize((size_t)nl, 0);
  if (nl) MPI_Reduce(levels.data(), sum.data(), nl, MPI_LONG_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  long long peak = ru.ru_maxrss;
  std::vector<long long> peaks((size_t)nos_ranks);
  MPI_Gather(&peak, 1, MPI_LONG_LONG, peaks.data(), 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  std::vector<double> times((size_t)nos_ranks * NOS_TIMES);
  MPI_Gather(step_seconds, NOS_TIMES, MPI_DOUBLE, times.data(), NOS_TIMES, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  if (my_rank != 0) return;
  fprintf(stderr, "mpi-steps: rank 0: %.3f s from the start of MPI to the spread command\n",
          spread_at - started_at);
  if (strcmp(what, "learn") == 0) {
    fputs("mpi-steps: count sums per level:", stderr);
    for (int n : level_sums) fprintf(stderr, " %d", n);
    fputc('\n', stderr);
  }
  if (strcmp(what, "learn") == 0)
    for (int r = 0; r < nos_ranks; r++) {
      const double *t = &times[(size_t)r * NOS_TIMES];
      fprintf(stderr, "mpi-steps: rank %d: read %.3f s, candidates %.3f s, learner %.3f s (sums %.3f s)\n",
              r, t[T_READ], t[T_CANDIDATES], t[T_LEARN], t[T_SUMS]);
    }
  fprintf(stderr, "mpi: %s on %d ranks: bytes sent %lld; per level", what, nos_ranks, total);
  for (int i = 0; i < nl; i++) fprintf(stderr, " %lld", sum[(size_t)i]);
  fputs("; peak KB per rank", stderr);
  for (long long p : peaks) fprintf(stderr, " %lld", p);
  fputc('\n', stderr);
}

// ---------------------------------------------------------------------------
// Inputs. Every rank opens the same names; rank 0's view is the reference.

struct shared_input {
  const char *name;
  int fd = -1;
  long long size = 0;
};

// What a rank found wrong with its inputs, gathered to rank 0.
struct input_trouble {
  int what;   // 0 none, 1 cannot open, 2 other size than rank 0's
  int input;  // which input
  int err;    // errno of the open
  long long size;
};

// Rank 0's sizes are sent to every rank; each opens and measures the same
// names. 1 when every rank sees every input as rank 0 does; else rank 0 has
// named the first rank in trouble and every rank gives 0. -1 (on every rank)
// when rank 0 finds an input that is no regular file: not spread.
int open_everywhere(std::vector<shared_input> &ins) {
  const int n = (int)ins.size();
  std::vector<long long> sizes((size_t)n, -1);
  if (my_rank == 0) {
    for (int i = 0; i < n; i++) {
      struct stat st;
      if (stat(ins[(size_t)i].name, &st) == 0 && S_ISREG(st.st_mode)) sizes[(size_t)i] = st.st_size;
    }
  }
  MPI_Bcast(sizes.data(), n, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  sent((long long)n * 8 * (nos_ranks - 1));
  for (long long s : sizes)
    if (s < 0) return -1;
  input_trouble t{0, 0, 0, 0};
  for (int i = 0; i < n && !t.what; i++) {
    shared_input &in = ins[(size_t)i];
    in.fd = open(in.name, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in.fd < 0) {
      t = {1, i, errno, 0};
    } else if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != sizes[(size_t)i]) {
      t = {2, i, 0, S_ISREG(st.st_mode) ? (long long)st.st_size : -1};
    }
    in.size = sizes[(size_t)i];
  }
  std::vector<input_trouble> all((size_t)nos_ranks);
  MPI_Gather(&t, (int)sizeof t, MPI_BYTE, all.data(), (int)sizeof t, MPI_BYTE, 0, MPI_COMM_WORLD);
  sent(my_rank ? (long long)sizeof t : 0);
  int bad = -1;
  if (my_rank == 0) {
    for (int r = 0; r < nos_ranks && bad < 0; r++)
      if (all[(size_t)r].what) bad = r;
    if (bad >= 0) {
      const input_trouble &b = all[(size_t)bad];
      const shared_input &in = ins[(size_t)b.input];
      if (b.what == 1)
        fprintf(stderr, "%s: rank %d couldn't open %s for reading: %s\n", progname, bad, in.name,
                strerror(b.err));
      else if (b.size < 0)
        fprintf(stderr, "%s: rank %d does not see %s as a regular file, rank 0 does\n", progname,
                bad, in.name);
      else
        fprintf(stderr,
                "%s: rank %d sees %s with %lld bytes, rank 0 with %lld; every process must see "
                "the same files\n",
                progname, bad, in.name, b.size, in.size);
    }
  }
  MPI_Bcast(&bad, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return bad < 0 ? 1 : 0;
}

void close_stream(FILE *fp) {
  name_stream(fp, nullptr);
  fclose(fp);
}

FILE *stream_of(const shared_input &in) {
  FILE *fp = fdopen(dup(in.fd), "r");
  if (!fp) out_of_memory();
  name_stream(fp, in.name);
  return fp;
}

// 1 on every rank when `ok` holds on every rank.
int all_agree(int ok) {
  int all = ok ? 1 : 0;
  MPI_Allreduce(MPI_IN_PLACE, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  sent(4);
  return all;
}

// ---------------------------------------------------------------------------
// Ranges of a table file.

// A stream over bytes [from, to) of a file, for the table reader; its
// positions are offsets in the file. (A seek may go to a place before
// `from`: the stream reads from a block boundary and skips to the place.)
struct bounded_file {
  int fd;
  long long pos, end;
};

ssize_t bounded_read(void *cookie, char *buf, size_t size) {
  bounded_file *b = static_cast<bounded_file *>(cookie);
  long long left = b->end - b->pos;
  if (left <= 0) return 0;
  size_t want = size < (size_t)left ? size : (size_t)left;
  ssize_t got = read_some_at(b->fd, buf, want, b->pos);
  if (got > 0) b->pos += got;
  return got;
}

int bounded_seek(void *cookie, off64_t *off, int whence) {
  bounded_file *b = static_cast<bounded_file *>(cookie);
  long long to = whence == SEEK_SET ? *off : whence == SEEK_CUR ? b->pos + *off : b->end + *off;
  if (to < 0) {
    errno = EINVAL;
    return -1;
  }
  b->pos = to;
  *off = (off64_t)to;
  return 0;
}

int bounded_close(void *cookie) {
  delete static_cast<bounded_file *>(cookie);
  return 0;
}

FILE *open_bytes(const shared_input &in, long long from, long long to) {
  cookie_io_functions_t io{bounded_read, nullptr, bounded_seek, bounded_close};
  FILE *fp = fopencookie(new bounded_file{in.fd, from, to}, "r", io);
  if (!fp) out_of_memory();
  setvbuf(fp, nullptr, _IOFBF, 1 << 20);
  name_stream(fp, in.name);
  return fp;
}

// The table reader's rows of a stream, all of it, each row's cells given to
// `take` (texts interned) instead of kept: 1 at the end of the stream; 0
// with read_error set.
template <class Take>
int read_rows_to(FILE *fp, const schema *sch, Take take) {
  struct cells_sink {
    std::vector<tuple_elem> cells;
    Take &to;
    tuple_elem *row() { return cells.data(); }
    void take(const tuple_elem *row) { to(row); }
  };
  cells_sink sink{std::vector<tuple_elem>((size_t)(sch->size > 0 ? sch->size : 0)), take};
  return read_rows_into(fp, sch, sink);
}

// The first place at or after `at` that follows a line break (or the end).
long long line_start_from(const shared_input &in, long long at) {
  if (at <= 0) return 0;
  int err = 0;
  const long long cut = after_line_break(in.fd, at - 1, in.size, in.size, &err);
  return cut >= 0 ? cut : in.size;
}

// A tokenised stretch of a table file.
struct range_scan {
  long long start = 0;            // where reading began
  long long values = 0;           // tokens that begin before the stop
  long long end = 0;              // where the last of them ends (start: none)
  std::vector<long long> firsts;  // where each of the first n tokens begins
};

// Moves fp past white space and comments as read_token does; the place of
// the next token's first byte, or -1 at the end.
long long next_token_at(FILE *fp) {
  if (skip_to_token(fp) == EOF) return -1;
  return (long long)ftello(fp);
}

// Tokenises from `start` the tokens that begin before `stop`, keeping where
// the first `keep` of them begin. fp stands after the last one.
void scan_range(FILE *fp, long long start, long long stop, int keep, range_scan *rs) {
  rs->start = rs->end = start;
  rs->values = 0;
  rs->firsts.clear();
  fseeko(fp, (off_t)start, SEEK_SET);
  for (;;) {
    long long at = next_token_at(fp);
    if (at < 0 || at >= stop) break;
    read_token(fp);
    if (rs->values < keep) rs->firsts.push_back(at);
    rs->values++;
    rs->end = (long long)ftello(fp);
  }
  fseeko(fp, (off_t)rs->end, SEEK_SET);
}

// The part of one table a rank holds: the rows that begin in its range.
struct table_part {
  long long from = 0, to = 0;  // their bytes
  long long nos_rows = 0;
};

struct scan_state {
  long long start, values, end;
};

// Where each rank's range begins, each just after a line break, and the
// file's end last.
std::vector<long long> range_cuts(const shared_input &in) {
  long long cut = my_rank == 0 ? 0
                               : line_start_from(in, in.size / nos_ranks * my_rank +
                                                          in.size % nos_ranks * my_rank / nos_ranks);
  std::vector<long long> cuts((size_t)nos_ranks + 1);
  MPI_Allgather(&cut, 1, MPI_LONG_LONG, cuts.data(), 1, MPI_LONG_LONG, MPI_COMM_WORLD);
  sent(8LL * (nos_ranks - 1));
  cuts[(size_t)nos_ranks] = in.size;
  return cuts;
}

// Reads this rank's range as a file of its own with `read` (a reader of
// the whole stream): 1 on every rank when every rank's range read as whole
// rows ending outside a quoted string. A range that ends inside a string
// has that string ended by the range's end, as its last token.
template <class Read>
int read_range_fast(const shared_input &in, const std::vector<long long> &cuts, Read read) {
  FILE *fp = open_bytes(in, cuts[(size_t)my_rank], cuts[(size_t)my_rank + 1]);
  my_tok = 0;
  int ok = read(fp, cuts[(size_t)my_rank + 1]) && my_tok != TOK_STR;
  close_stream(fp);
  return all_agree(ok);
}

// Every table's range read as read_range_fast reads one, the chunks of all
// of them side by side, each table a class of `rows`: 1 on every rank when
// every rank read every range so; else 0 on every rank (the rows read are
// to be forgotten).
int read_ranges_side_by_side(const shared_input *tabs, int nos, learn_rows *rows) {
  std::vector<FILE *> fps((size_t)nos);
  std::vector<int> fds((size_t)nos);
  std::vector<long long> ends((size_t)nos);
  for (int i = 0; i < nos; i++) {
    std::vector<long long> cuts = range_cuts(tabs[i]);
    ends[(size_t)i] = cuts[(size_t)my_rank + 1];
    fps[(size_t)i] = open_bytes(tabs[i], cuts[(size_t)my_rank], ends[(size_t)i]);
    fds[(size_t)i] = tabs[i].fd;
  }
  bool in_string = false;  // a range ended inside a quoted string
  my_tok = 0;
  int failed = add_table_ranges(nos, fps.data(), fds.data(), ends.data(), rows,
                                [&](int) { in_string = in_string || my_tok == TOK_STR; });
  for (FILE *fp : fps) close_stream(fp);
  return all_agree(failed < 0 && !in_string);
}

// Settles the ranges of one table on every rank: 1 with this rank's part;
// 0 on every rank when the file cannot be cut so (then one process reads it).
int settle_table(const shared_input &in, const std::vector<long long> &cuts, int nos_atts,
                 table_part *part) {
  if (nos_atts <= 0) return all_agree(0);
  FILE *fp = fdopen(dup(in.fd), "r");
  if (!fp) out_of_memory();
  setvbuf(fp, nullptr, _IOFBF, 1 << 20);
  const long long cut = cuts[(size_t)my_rank], stop = cuts[(size_t)my_rank + 1];
  range_scan rs;
  scan_range(fp, cut, stop, nos_atts, &rs);
  std::vector<scan_state> all((size_t)nos_ranks);
  // Each round settles at least the first rank not settled before: its
  // start is checked against where the settled rank before it stops.
  int settled = 1;  // ranks 0 .. settled-1 started where the file says
  while (settled < nos_ranks) {
    scan_state mine{rs.start, rs.values, rs.end};
    MPI_Allgather(&mine, (int)sizeof mine, MPI_BYTE, all.data(), (int)sizeof mine, MPI_BYTE,
                  MPI_COMM_WORLD);
    sent((long long)sizeof mine * (nos_ranks - 1));
    int redo = -1;
    long long redo_at = 0;
    for (int r = settled; r < nos_ranks; r++) {
      long long truth = std::max(cuts[(size_t)r], all[(size_t)r - 1].end);
      if (all[(size_t)r].start != truth) {
        redo = r;
        redo_at = truth;
        break;
      }
      settled = r + 1;
    }
    if (redo < 0) break;
    if (redo == my_rank) scan_range(fp, redo_at, std::max(redo_at, stop), nos_atts, &rs);
  }
  long long before = 0, total = 0;
  for (int r = 0; r < nos_ranks; r++) {
    if (r < my_rank) before += all[(size_t)r].values;
    total += all[(size_t)r].values;
  }
  // Rows begin at the values whose number in the file is a multiple of n.
  const long long n = nos_atts;
  bool ok = total % n == 0;
  long long k = (n - before % n) % n;  // the first row's value in this range
  part->nos_rows = k < rs.values ? (rs.values - k + n - 1) / n : 0;
  if (ok && part->nos_rows > 0) {
    part->from = rs.firsts[(size_t)k];
    // The last row may run on past the range: read on to its last value.
    long long last = k + (part->nos_rows - 1) * n + n - 1;
    long long end = rs.end;
    for (long long v = rs.values; v <= last && ok; v++) {
      if (next_token_at(fp) < 0) {
        ok = false;
        break;
      }
      read_token(fp);
      end = (long long)ftello(fp);
    }
    part->to = end;
  }
  fclose(fp);
  return all_agree(ok);
}

// Reads the rows of this rank's part of a settled table with `read`: 1 on
// every rank when every rank read all of its rows.
template <class Read>
int read_part(const shared_input &in, const table_part &part, Read read) {
  const long long end = part.nos_rows > 0 ? part.to : part.from;
  FILE *fp = open_bytes(in, part.from, end);
  int ok = read(fp, end);
  close_stream(fp);
  return all_agree(ok);
}

// This rank's rows of one table, the fast way or the slow one, with `read`,
// which reads a whole stream and gives its rows in *count. 1 on every rank
// when read; 0 on every rank when the fast way does not hold (the rows read
// are to be forgotten); -1 on every rank when the file is left to one
// process.
template <class Read>
int read_my_rows_by(const shared_input &in, int nos_atts, bool slow, Read read) {
  if (nos_atts <= 0) return -1;
  std::vector<long long> cuts = range_cuts(in);
  long long count = 0;
  if (!slow) return read_range_fast(in, cuts, [&](FILE *fp, long long end) { return read(fp, end, &count); });
  table_part part;
  if (!settle_table(in, cuts, nos_atts, &part)) return -1;
  int ok = read_part(in, part, [&](FILE *fp, long long end) {
    return read(fp, end, &count) && count == part.nos_rows;
  });
  return ok ? 1 : -1;
}

// The same, the slow way when the fast one does not hold; `restart`
// forgets the rows of the fast way. 1, or -1 as above.
template <class Read, class Restart>
int read_my_rows(const shared_input &in, int nos_atts, Read read, Restart restart) {
  int got = read_my_rows_by(in, nos_atts, false, read);
  if (got != 0) return got;
  restart();
  return read_my_rows_by(in, nos_atts, true, read);
}

// ---------------------------------------------------------------------------
// Words of a command, sent from rank 0.

std::vector<char *> receive_words(const order &o, std::vector<char> &store) {
  store.resize((size_t)o.words_bytes);
  order_bcast(store.data(), o.words_bytes);
  std::vector<char *> words;
  for (size_t at = 0; at < store.size(); at += strlen(&store[at]) + 1) words.push_back(&store[at]);
  words.push_back(nullptr);
  return words;
}

void send_words(int argc, char **argv, order o) {
  std::string all;
  for (int i = 0; i < argc; i++) all.append(argv[i], strlen(argv[i]) + 1);
  o.nos_words = argc;
  o.words_bytes = (int)all.size();
  broadcast_order(o);
  order_bcast(all.data(), o.words_bytes);
}

// Schema and class schema, read by every rank from its own files (rank 0
// has checked them).
int read_small_inputs(const shared_input &s, const shared_input &c, schema *sch, class_sch **cl) {
  FILE *sf = stream_of(s), *cf = stream_of(c);
  int ok = read_schema(sf, sch);
  *cl = ok ? read_class_sch(cf) : nullptr;
  close_stream(sf);
  close_stream(cf);
  return all_agree(ok && *cl);
}

// ---------------------------------------------------------------------------
// Output handed over to rank 0 in order: rank 0 writes its own part, then
// each other rank's, as it comes. The other ranks format theirs meanwhile,
// each on its own threads, and wait for rank 0 to ask for it.

enum { HAND_CHUNK = 64 << 20 };
// Tags of rank 0's word that it takes a follower's part of output `tag`
// (output tags are class numbers).
enum { GO_TAG = 1 << 14 };

// A follower waits for rank 0 to take its part of output `tag`, without
// keeping a core busy: the ranks before it go first.
void wait_for_go(int tag) {
  char go = 0;
  MPI_Request rq;
  MPI_Irecv(&go, 1, MPI_BYTE, 0, GO_TAG + tag, MPI_COMM_WORLD, &rq);
  lazy_wait(&rq);
}

// Part of a follower's output `tag`, once rank 0 takes it; an empty one
// ends it. A blocking send keeps the copy going at full speed.
void hand_bytes(int tag, const char *b, size_t n) {
  MPI_Send(b, (int)n, MPI_BYTE, 0, tag, MPI_COMM_WORLD);
  sent((long long)n);
}

// Rank 0: writes the parts of ranks 1 .. n-1 of output `tag` to `out`.
void write_handed_over(FILE *out, int tag) {
  std::vector<char> buf;
  for (int r = 1; r < nos_ranks; r++) {
    char go = 1;
    MPI_Send(&go, 1, MPI_BYTE, r, GO_TAG + tag, MPI_COMM_WORLD);
    sent(1);
    for (;;) {
      MPI_Status st;
      MPI_Probe(r, tag, MPI_COMM_WORLD, &st);
      int len = 0;
      MPI_Get_count(&st, MPI_BYTE, &len);
      buf.resize((size_t)std::max(len, 1));
      MPI_Recv(buf.data(), len, MPI_BYTE, r, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      if (len == 0) break;
      fwrite(buf.data(), 1, (size_t)len, out);
    }
  }
}

// A table over rows [from, to) of `tab`, for printing a block at a time.
table rows_of(const table *tab, size_t from, size_t to) {
  table t;
  t.sch = tab->sch;
  t.tups.assign(tab->tups.begin() + (long)from, tab->tups.begin() + (long)to);
  t.size = (int)t.tups.size();
  return t;
}

enum { PRINT_BLOCK = 1 << 15 };

typedef void (*table_printer)(FILE *, const table *);

// Block k of the rows of `tab` as `print` writes them, less the `skip`
// bytes it writes before the rows.
std::string format_block(const table *tab, int k, table_printer print, size_t skip) {
  const size_t n = tab->tups.size();
  table block = rows_of(tab, (size_t)k * PRINT_BLOCK, std::min(n, (size_t)(k + 1) * PRINT_BLOCK));
  char *b = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&b, &len);
  if (!mem) out_of_memory();
  print(mem, &block);
  fclose(mem);
  std::string out;
  if (len > skip) out.assign(b + skip, len - skip);
  free(b);
  return out;
}

int nos_blocks_of(const table *tab) { return (int)((tab->tups.size() + PRINT_BLOCK - 1) / PRINT_BLOCK); }

// Rank 0's own rows of `tab` written to `out` as `print` writes them, less
// the `skip` bytes before the rows: formatted a block at a time on its
// threads, written in order.
void write_rows(FILE *out, const table *tab, table_printer print, size_t skip) {
  const int nos_blocks = nos_blocks_of(tab);
  std::vector<std::string> blocks((size_t)nos_blocks);
  run_tasks_in_order(
      nos_blocks, nos_threads() + 2, [&](int k) { blocks[(size_t)k] = format_block(tab, k, print, skip); },
      [&](int k) {
        fwrite(blocks[(size_t)k].data(), 1, blocks[(size_t)k].size(), out);
        std::string().swap(blocks[(size_t)k]);
      });
}

// A follower's rows of `tab` as `print` writes them, less the `skip` bytes
// it writes before the rows: formatted a block at a time on this rank's
// threads, then handed to rank 0 in order.
void hand_rows(const table *tab, int tag, table_printer print, size_t skip) {
  const int nos_blocks = nos_blocks_of(tab);
  std::vector<std::string> out((size_t)nos_blocks);
  run_tasks(nos_blocks, [&](int k) { out[(size_t)k] = format_block(tab, k, print, skip); });
  wait_for_go(tag);
  // Few large messages.
  std::string chunk;
  for (size_t k = 0; k < out.size(); k++) {
    chunk += out[k];
    std::string().swap(out[k]);
    if (chunk.size() < HAND_CHUNK && k + 1 < out.size()) continue;
    if (!chunk.empty()) hand_bytes(tag, chunk.data(), chunk.size());
    chunk.clear();
  }
  hand_bytes(tag, nullptr, 0);
}

// The bytes print_db writes before the rows: the heading of the schema.
size_t heading_bytes(const table *tab) {
  table none = rows_of(tab, 0, 0);
  char *b = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&b, &len);
  print_db(mem, &none);
  fclose(mem);
  free(b);
  return len;
}

// ---------------------------------------------------------------------------
// class and split.

// A follower's part of output `tag`, formatted into `b`, handed to rank 0
// once it asks for it, from byte `skip` on.
void hand_buffer(int tag, const char *b, size_t len, size_t skip) {
  wait_for_go(tag);
  for (size_t at = skip; at < len; at += HAND_CHUNK) hand_bytes(tag, b + at, std::min((size_t)HAND_CHUNK, len - at));
  hand_bytes(tag, nullptr, 0);
}

// A stream into memory, for a follower's formatted rows.
struct mem_out {
  char *b = nullptr;
  size_t len = 0;
  FILE *fp = nullptr;
};
void open_mem(mem_out &m) {
  m.fp = open_memstream(&m.b, &m.len);
  if (!m.fp) out_of_memory();
}
void close_mem(mem_out &m) {
  if (fclose(m.fp) != 0) out_of_memory();
  m.fp = nullptr;
}

// class and split over this rank's rows kept as compact rows, read by its
// threads: every attribute a number or a string and more than one thread.
// Formatted as one process formats them (par_apply.h). -1: to be run by
// rank 0 alone.
int spread_apply_compact(char **argv, bool split, std::vector<shared_input> &ins, schema *sch,
                         class_sch *cl) {
  static learn_rows lr;
  begin_learn_rows(&lr, sch, 1);
  const int fd = ins[3].fd;
  auto read = [&](FILE *fp, long long end, long long *count) { return add_table_range(fp, fd, end, &lr, count); };
  if (read_my_rows(ins[3], sch->size, read, [&] { begin_learn_rows(&lr, sch, 1); }) < 0) return -1;
  end_learn_class(&lr);
  static decision_tree tree;
  FILE *tf = stream_of(ins[2]);
  int tree_ok = read_decision_tree_quietly(tf, &tree, sch, cl);
  close_stream(tf);
  if (!all_agree(tree_ok)) return -1;
  apply_rows rows{&lr, nullptr};
  if (!all_agree(par_classifies_all(rows, &tree))) return 1;

  if (!split) {
    if (my_rank == 0) {
      par_print_classified(stdout, rows, &tree, cl->det);
      write_handed_over(stdout, 0);
      return 0;
    }
    // The heading's bytes: what the same print writes for no rows.
    learn_rows none;
    begin_learn_rows(&none, sch, 1);
    end_learn_class(&none);
    mem_out head, out;
    open_mem(head);
    par_print_classified(head.fp, apply_rows{&none, nullptr}, &tree, cl->det);
    close_mem(head);
    open_mem(out);
    par_print_classified(out.fp, rows, &tree, cl->det);
    close_mem(out);
    hand_buffer(0, out.b, out.len, head.len);
    free(head.b);
    free(out.b);
    return 0;
  }
  const int nos_classes = cl->nos_classes;
  char **outs = argv + 5;
  if (my_rank == 0) {
    for (int i = 0; i < nos_classes; i++) {
      FILE *fp = write_open(outs[i]);
      par_print_class_rows(&fp, i, 1, rows, &tree);
      write_handed_over(fp, i);
      finish_output(fp);
    }
    return 0;
  }
  // Every output in one pass over the rows.
  std::vector<mem_out> mems((size_t)nos_classes);
  std::vector<FILE *> fps((size_t)nos_classes);
  for (int i = 0; i < nos_classes; i++) {
    open_mem(mems[(size_t)i]);
    fps[(size_t)i] = mems[(size_t)i].fp;
  }
  par_print_class_rows(fps.data(), 0, nos_classes, rows, &tree);
  for (int i = 0; i < nos_classes; i++) {
    mem_out &m = mems[(size_t)i];
    close_mem(m);
    hand_buffer(i, m.b, m.len, 0);
    free(m.b);
    m.b = nullptr;
  }
  return 0;
}

bool every_attribute_compact(const schema *sch) {
  for (int a = 0; a < sch->size; a++)
    if (sch->elems[a].type != ET_num && sch->elems[a].type != ET_str) return false;
  return sch->size > 0;
}

// Every rank: the inputs opened and read, this rank's rows classified and
// the outputs handed over. -1: to be run by rank 0 alone.
int spread_apply(char **argv, bool split) {
  std::vector<shared_input> ins(4);
  for (int i = 0; i < 4; i++) ins[(size_t)i].name = argv[1 + i];
  int opened = open_everywhere(ins);
  if (opened <= 0) return opened < 0 ? -1 : 1;
  static schema sch;
  class_sch *cl = nullptr;
  if (!read_small_inputs(ins[0], ins[1], &sch, &cl)) return -1;
  if (nos_threads() >= 2 && every_attribute_compact(&sch)) return spread_apply_compact(argv, split, ins, &sch, cl);
  static table in_table;
  empty_table(&in_table, &sch);
  auto read = [&](FILE *fp, long long, long long *count) {
    int ok = read_table_spare(fp, &in_table, &sch, split ? 0 : 1);
    *count = (long long)in_table.tups.size();
    return ok;
  };
  if (read_my_rows(ins[3], sch.size, read, [&] { empty_table(&in_table, &sch); }) < 0) return -1;
  static decision_tree tree;
  FILE *tf = stream_of(ins[2]);
  int tree_ok = read_decision_tree_quietly(tf, &tree, &sch, cl);
  close_stream(tf);
  if (!all_agree(tree_ok)) return -1;

  if (!split) {
    tuple_elem none;
    memset(&none, 0, sizeof none);
    table *ext = widen_table(&in_table, cl->det, none);
    if (!all_agree(classify(ext, &tree, ext->sch->size - 1))) return 1;
    if (my_rank != 0) {
      hand_rows(ext, 0, print_db, heading_bytes(ext));
      return 0;
    }
    // The heading, then the rows.
    table heading = rows_of(ext, 0, 0);
    print_db(stdout, &heading);
    write_rows(stdout, ext, print_db, heading_bytes(ext));
    write_handed_over(stdout, 0);
    return 0;
  }
  table *tabs = split_classify(&in_table, &tree);
  if (!all_agree(tabs != nullptr)) return 1;
  char **outs = argv + 5;
  for (int i = 0; i < cl->nos_classes; i++) {
    if (my_rank != 0) {
      hand_rows(&tabs[i], i, print_table, 0);
      continue;
    }
    FILE *fp = write_open(outs[i]);
    write_rows(fp, &tabs[i], print_table, 0);
    write_handed_over(fp, i);
    finish_output(fp);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// learn.

// Rows per part while a range is read for learning.
enum { LEARN_PART_ROWS = 1 << 13 };

// The candidate list of all rows of every rank. It depends on the rows only
// through the window values of each number attribute and the texts of each
// string attribute in the order they first appear (class after class, each
// table in file order): those are gathered, and a small table holding just
// them gives all_possible_decisions the list it would give for all rows.
decision_list spread_candidates(schema *sch, const learn_rows *lr) {
  const int n = sch->size, nos_classes = lr->nos_classes;
  std::vector<attr_no> nums, strs;
  for (int a = 0; a < n; a++) {
    if (is_attr_num(a, sch)) nums.push_back(a);
    else if (is_attr_str(a, sch)) strs.push_back(a);
  }
  // This rank's texts: per string attribute, per class, those first met
  // in it, in order. A text met in an earlier class of this rank needs no
  // place in a later class's list: the whole file's order has it by then.
  std::string mine;
  for (int a : strs) {
    const learn_column &col = lr->cols[(size_t)a];
    uint32_t from = 0;
    for (int c = 0; c < nos_classes; c++) {
      const uint32_t to = col.class_texts[(size_t)c];
      const uint32_t count = to - from;
      mine.append(reinterpret_cast<const char *>(&count), sizeof count);
      for (uint32_t id = from; id < to; id++) mine.append(col.texts[id], strlen(col.texts[id]) + 1);
      from = to;
    }
  }
  const task_team team = learner_team();
  std::vector<uint64_t> seen(nums.size() * THRESHOLD_WIN_WORDS, 0);
  window_values_of(lr, (int)nums.size(), nums.data(), seen.data(), &team);
  if (!seen.empty())
    MPI_Allreduce(MPI_IN_PLACE, seen.data(), (int)seen.size(), MPI_UINT64_T, MPI_BOR, MPI_COMM_WORLD);
  sent((long long)seen.size() * 8);
  int my_len = (int)mine.size();
  std::vector<int> lens((size_t)nos_ranks), at((size_t)nos_ranks, 0);
  MPI_Allgather(&my_len, 1, MPI_INT, lens.data(), 1, MPI_INT, MPI_COMM_WORLD);
  long long total = 0;
  for (int r = 0; r < nos_ranks; r++) {
    at[(size_t)r] = (int)total;
    total += lens[(size_t)r];
  }
  if (total > INT_MAX) {
    fprintf(stderr, "%s: too many distinct texts to gather\n", progname);
    exit(1);
  }
  std::vector<char> everyone((size_t)std::max(total, 1LL));
  MPI_Allgatherv(mine.data(), my_len, MPI_BYTE, everyone.data(), lens.data(), at.data(), MPI_BYTE,
                 MPI_COMM_WORLD);
  sent((long long)my_len * (nos_ranks - 1));
  // The texts of each string attribute in the order of the whole file.
  std::vector<std::vector<const char *>> texts(strs.size());
  std::vector<size_t> read_at((size_t)nos_ranks);
  for (int r = 0; r < nos_ranks; r++) read_at[(size_t)r] = (size_t)at[(size_t)r];
  std::vector<std::unordered_set<std::string_view>> met(strs.size());
  for (size_t k = 0; k < strs.size(); k++)
    for (int c = 0; c < nos_classes; c++)
      for (int r = 0; r < nos_ranks; r++) {
        size_t &p = read_at[(size_t)r];
        uint32_t count;
        memcpy(&count, &everyone[p], sizeof count);
        p += sizeof count;
        for (uint32_t i = 0; i < count; i++) {
          const char *s = &everyone[p];
          size_t len = strlen(s);
          p += len + 1;
          if (met[k].insert(std::string_view(s, len)).second) texts[k].push_back(intern_text(s));
        }
      }
  // One row per value, the shorter columns repeating their last value.
  std::vector<std::vector<int>> values(nums.size());
  size_t rows = 0;
  for (size_t k = 0; k < nums.size(); k++) {
    const uint64_t *bits = &seen[k * THRESHOLD_WIN_WORDS];
    for (int w = 0; w < THRESHOLD_WIN_WORDS; w++)
      for (uint64_t b = bits[w]; b; b &= b - 1)
        values[k].push_back(w * 64 + __builtin_ctzll(b) + THRESHOLD_WIN_LO);
    rows = std::max(rows, values[k].size());
  }
  for (const auto &t : texts) rows = std::max(rows, t.size());
  static table few;
  empty_table(&few, sch);
  for (size_t i = 0; i < rows; i++) {
    tuple t = mk_tuple(n > 0 ? n : 1);
    for (int a = 0; a < n; a++) t[a].num = 0;
    for (size_t k = 0; k < nums.size(); k++) {
      const std::vector<int> &v = values[k];
      t[nums[k]].num = v.empty() ? NULL_NUM : v[std::min(i, v.size() - 1)];
    }
    for (size_t k = 0; k < strs.size(); k++) {
      const std::vector<const char *> &v = texts[k];
      t[strs[k]].str = v.empty() ? null_str : v[std::min(i, v.size() - 1)];
    }
    add_to_table(&few, t);
  }
  std::vector<attr_no> atts = all_attributes(n);
  learn_refusal why;
  decision_list dl = all_possible_decisions(n, atts.data(), &few, ~0u, &team, &why, run_memory());
  if (why.why != learn_refusal::NONE) end_refused(why);
  return dl;
}

// Between machines the learner's counts are summed packed: the links are
// far slower than a machine's memory, and the counts are histograms, most
// of them small, zero or near the count before. A count is a varint of its
// difference from the last count not zero (zigzag coded, plus one), a run
// of zeros a 0 and the run's length: a level's counts take a fourth to a
// seventh of their bytes. The sum is a butterfly: in each round a rank
// swaps its partial sum with the rank whose number differs in one bit and
// adds the other's; the ranks past the largest power of two first fold
// theirs into a partner and are handed the sum at the end. Sums of ints are
// exact in any order: every rank ends with the sum MPI_Allreduce gives.
enum { SUM_TAG = 32767 };  // the largest tag every MPI allows

void pack_counts(const int *c, size_t n, std::string &out) {
  out.clear();
  uint32_t prev = 0;
  auto put = [&](uint64_t v) {
    for (; v >= 128; v >>= 7) out.push_back((char)((v & 127) | 128));
    out.push_back((char)v);
  };
  for (size_t i = 0; i < n;) {
    if (c[i] == 0) {
      size_t j = i;
      while (j < n && c[j] == 0) j++;
      put(0);
      put(j - i);
      i = j;
      continue;
    }
    const int32_t d = (int32_t)((uint32_t)c[i] - prev);
    put((uint64_t)(((uint32_t)d << 1) ^ (uint32_t)(d >> 31)) + 1);
    prev = (uint32_t)c[i];
    i++;
  }
}

// Adds packed counts to c[0 .. n): false when they are not n counts.
bool add_packed(const std::string &b, int *c, size_t n) {
  size_t at = 0, i = 0;
  uint32_t prev = 0;
  auto get = [&](uint64_t &v) {
    v = 0;
    for (int shift = 0; at < b.size() && shift < 64; shift += 7) {
      const unsigned char x = (unsigned char)b[at++];
      v |= (uint64_t)(x & 127) << shift;
      if (!(x & 128)) return true;
    }
    return false;
  };
  while (at < b.size()) {
    uint64_t v;
    if (!get(v)) return false;
    if (v == 0) {
      uint64_t run;
      if (!get(run) || run > n - i) return false;
      i += (size_t)run;
      continue;
    }
    if (i >= n || v - 1 > UINT32_MAX) return false;
    const uint32_t z = (uint32_t)(v - 1);
    prev += (z >> 1) ^ (0u - (z & 1));
    c[i] = (int)((uint32_t)c[i] + prev);
    i++;
  }
  return i == n;
}

// Sends `mine` to rank `to` and receives into `got` what rank `from` sends
// (-1: none).
void swap_packed(const std::string &mine, int to, std::string &got, int from) {
  MPI_Request rq = MPI_REQUEST_NULL;
  if (to >= 0) {
    MPI_Isend(mine.data(), (int)mine.size(), MPI_BYTE, to, SUM_TAG, MPI_COMM_WORLD, &rq);
    sent((long long)mine.size());
  }
  if (from >= 0) {
    MPI_Status st;
    MPI_Probe(from, SUM_TAG, MPI_COMM_WORLD, &st);
    int len = 0;
    MPI_Get_count(&st, MPI_BYTE, &len);
    got.resize((size_t)len);
    MPI_Recv(got.data(), len, MPI_BYTE, from, SUM_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  MPI_Wait(&rq, MPI_STATUS_IGNORE);
}

void add_or_abort(const std::string &got, int *c, size_t n) {
  if (add_packed(got, c, n)) return;
  fprintf(stderr, "%s: rank %d received counts of another size\n", progname, my_rank);
  MPI_Abort(MPI_COMM_WORLD, 1);
}

void sum_packed(int *c, size_t n) {
  int p2 = 1;
  while (p2 * 2 <= nos_ranks) p2 *= 2;
  const int r = my_rank;
  std::string mine, got;
  if (r >= p2) {
    pack_counts(c, n, mine);
    swap_packed(mine, r - p2, got, -1);
    swap_packed(mine, -1, got, r - p2);
    std::fill(c, c + n, 0);
    add_or_abort(got, c, n);
    return;
  }
  if (r + p2 < nos_ranks) {
    swap_packed(mine, -1, got, r + p2);
    add_or_abort(got, c, n);
  }
  for (int bit = 1; bit < p2; bit <<= 1) {
    pack_counts(c, n, mine);
    swap_packed(mine, r ^ bit, got, r ^ bit);
    add_or_abort(got, c, n);
  }
  if (r + p2 < nos_ranks) {
    pack_counts(c, n, mine);
    swap_packed(mine, r + p2, got, -1);
  }
}

// 1 on every rank when the ranks are on more than one machine (or the test
// setting asks for it): the counts are summed packed. Asked once, by every
// rank at its first sum.
bool sums_packed() {
  static int packed = -1;
  if (packed < 0) {
    MPI_Comm here;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &here);
    int beside = 0;
    MPI_Comm_size(here, &beside);
    MPI_Comm_free(&here);
    packed = beside < nos_ranks || run_settings().mpi_packed_sums ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &packed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  }
  return packed != 0;
}

// The learner's counts of one tree level, summed over every rank.
void sum_level_counts(int level, int *counts, size_t n) {
  double t0 = MPI_Wtime();
  const long long before = bytes_sent;
  const bool packed = sums_packed();
  // Counts of many nodes at once may pass the int count of one call (and
  // their packed bytes with them).
  const size_t step = (size_t)1 << 28;
  for (size_t at = 0; at < n; at += step) {
    const size_t part = std::min(step, n - at);
    if (packed) {
      sum_packed(counts + at, part);
    } else {
      MPI_Allreduce(MPI_IN_PLACE, counts + at, (int)part, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
      sent((long long)part * 4);
    }
  }
  const long long bytes = bytes_sent - before;
  if ((size_t)level >= level_bytes.size()) {
    level_bytes.resize((size_t)level + 1, 0);
    level_sums.resize((size_t)level + 1, 0);
  }
  level_bytes[(size_t)level] += bytes;
  level_sums[(size_t)level]++;
  step_seconds[T_SUMS] += MPI_Wtime() - t0;
}

int spread_learn(int argc, char **argv, const learn_options *opt) {
  const int nos_tabs = argc - 5;
  std::vector<shared_input> ins((size_t)(2 + nos_tabs));
  ins[0].name = argv[2];
  ins[1].name = argv[3];
  for (int i = 0; i < nos_tabs; i++) ins[(size_t)(2 + i)].name = argv[5 + i];
  int opened = open_everywhere(ins);
  if (opened <= 0) return opened < 0 ? -1 : 1;
  static schema sch;
  class_sch *cl = nullptr;
  if (!read_small_inputs(ins[0], ins[1], &sch, &cl)) return -1;
  if (cl->nos_classes != nos_tabs) return -1;
  // Only what the learner reads of the rows is kept, a part of rows at a
  // time joined to them. When a table's ranges cannot be read the fast way,
  // the rows are gathered again, that table's the slow way.
  std::fill(step_seconds, step_seconds + NOS_TIMES, 0.0);
  double t0 = MPI_Wtime();
  static learn_rows rows;
  std::vector<char> slow((size_t)nos_tabs, 0);
  // The tables side by side when every range reads the fast way; else
  // table after table, those that do not the slow way.
  bool again = true;
  if (nos_threads() >= 2 && nos_tabs > 1 && sch.size > 0) {
    begin_learn_rows(&rows, &sch, nos_tabs);
    again = !read_ranges_side_by_side(&ins[2], nos_tabs, &rows);
  }
  while (again) {
    again = false;
    begin_learn_rows(&rows, &sch, nos_tabs);
    for (int i = 0; i < nos_tabs && !again; i++) {
      const int fd = ins[(size_t)(2 + i)].fd;
      learn_rows part;
      auto read = [&](FILE *fp, long long end, long long *count) {
        if (nos_threads() >= 2) return add_table_range(fp, fd, end, &rows, count);
        long long k = 0;
        begin_learn_part(&part, &sch);
        int ok = read_rows_to(fp, &sch, [&](const tuple_elem *cells) {
          add_learn_row(&part, cells);
          if (++k % LEARN_PART_ROWS != 0) return;
          append_learn_rows(&rows, &part);
          part = learn_rows();
          begin_learn_part(&part, &sch);
        });
        append_learn_rows(&rows, &part);
        part = learn_rows();
        *count = k;
        return ok;
      };
      int got = read_my_rows_by(ins[(size_t)(2 + i)], sch.size, slow[(size_t)i] != 0, read);
      if (got < 0) return -1;
      if (got == 0) {
        slow[(size_t)i] = 1;
        again = true;
      } else {
        end_learn_class(&rows);
      }
    }
  }
  // The learner counts rows in ints, in one process and in many.
  long long all_rows = nos_learn_rows(&rows);
  MPI_Allreduce(MPI_IN_PLACE, &all_rows, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  if (all_rows > INT_MAX - 1024) {
    if (my_rank == 0)
      fprintf(stderr, "%s: too many rows to learn from (%lld), at most %d\n", progname, all_rows,
              INT_MAX - 1024);
    return 1;
  }
#if defined(SPRIG_TEST_HOOKS)
  // The fault tests end one rank here, as a machine lost while learning.
  if (run_settings().mpi_kill_rank == my_rank) raise(SIGKILL);
#endif
  double t1 = MPI_Wtime();
  step_seconds[T_READ] = t1 - t0;
  decision_list dl = spread_candidates(&sch, &rows);
  double t2 = MPI_Wtime();
  step_seconds[T_CANDIDATES] = t2 - t1;
  // The options came over from rank 0: this process's team, memory and sum.
  learn_options here = *opt;
  here.team = learner_team();
  here.memory = run_memory();
  here.sum_counts = sum_level_counts;
  learn_refusal why;
  decision_tree *tree = learn_tree_spending(cl, &sch, &rows, dl, &here, &why);
  if (!tree) end_refused(why);
  step_seconds[T_LEARN] = MPI_Wtime() - t2;
  print_stats("learn");
  if (my_rank != 0) return 0;
  phase = LEADING;
  write_tree_file(argv[4], tree);
  return 0;
}

// Every rank checks its stretch of the table `in` as the front door checks
// tables; on rank 0, 1 when the stretches together pass it (0 elsewhere).
int table_passes(const shared_input &in, const schema *sch) {
  std::vector<long long> cuts = range_cuts(in);
  stretch_check mine;
  check_stretch(in.fd, cuts[(size_t)my_rank], cuts[(size_t)my_rank + 1], sch, &mine);
  std::vector<stretch_check> parts((size_t)nos_ranks);
  MPI_Gather(&mine, (int)sizeof mine, MPI_BYTE, parts.data(), (int)sizeof mine, MPI_BYTE, 0, MPI_COMM_WORLD);
  sent(my_rank ? (long long)sizeof mine : 0);
  return my_rank == 0 ? stretches_pass(parts.data(), nos_ranks, sch) : 0;
}

// ---------------------------------------------------------------------------
// cv.

// What a cross-validation needs beyond its words.
struct cv_params {
  long long k;
  uint64_t seed;
  int wide;
  learn_options opt;
};

// Every rank (words: the command, the schema, the class schema, then the
// tables): this rank's rows of each class table read and kept; each fold
// learned from every rank's training rows as learn learns (the candidates
// from all of them, the counts summed), and this rank's rows of the fold
// classified; the figures summed into *out on rank 0. The folds are those
// of one process: each row's fold comes from its place in its class over
// every rank. 0, 1 after rank 0's message, or -1 on every rank: to be run
// by rank 0 alone.
int spread_cv(int argc, char **argv, const cv_params &cp, cv_result *out) {
  const int nos_tabs = argc - 3;
  std::vector<shared_input> ins((size_t)(2 + nos_tabs));
  for (int i = 0; i < 2 + nos_tabs; i++) ins[(size_t)i].name = argv[1 + i];
  int opened = open_everywhere(ins);
  if (opened <= 0) return opened < 0 ? -1 : 1;
  static schema sch;
  class_sch *cl = nullptr;
  if (!read_small_inputs(ins[0], ins[1], &sch, &cl)) return -1;
  if (cl->nos_classes != nos_tabs || nos_tabs < 1) return -1;
  const int n_cl = nos_tabs;
  // Only tables the front door's check passes are read in ranges: the table
  // reader reads those through, whereas a table it stops in (a comment after
  // the last row, say) is for one process to report on.
  int pass = 1;
  for (int c = 0; c < n_cl && pass; c++) {
    pass = table_passes(ins[(size_t)(2 + c)], &sch);
    MPI_Bcast(&pass, 1, MPI_INT, 0, MPI_COMM_WORLD);
    sent(4LL * (nos_ranks - 1));
  }
  if (!pass) return -1;
  static std::vector<table> tabs;
  tabs.assign((size_t)n_cl, table());
  for (int c = 0; c < n_cl; c++) {
    table &t = tabs[(size_t)c];
    empty_table(&t, &sch);
    auto read = [&](FILE *fp, long long, long long *count) {
      int ok = read_table_spare(fp, &t, &sch, 0);
      *count = (long long)t.tups.size();
      return ok;
    };
    if (read_my_rows(ins[(size_t)(2 + c)], sch.size, read, [&] { empty_table(&t, &sch); }) < 0) return -1;
  }
  // Each class's rows over every rank, and those of the ranks before this.
  std::vector<long long> mine((size_t)n_cl), before((size_t)n_cl, 0), all((size_t)n_cl);
  for (int c = 0; c < n_cl; c++) mine[(size_t)c] = (long long)tabs[(size_t)c].tups.size();
  MPI_Exscan(mine.data(), before.data(), n_cl, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  if (my_rank == 0) std::fill(before.begin(), before.end(), 0);
  MPI_Allreduce(mine.data(), all.data(), n_cl, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  sent(16LL * n_cl);
  long long total = 0;
  for (long long a : all) total += a;
  // Too few rows for the folds, or more than the learner counts: the one
  // process says so.
  if (cp.k > total || total > INT_MAX - 1024) return -1;
  std::vector<int> nos_rows(all.begin(), all.end());
  std::vector<std::vector<int>> fold_of;
  assign_folds(nos_rows, (int)cp.k, cp.seed, &fold_of);

  const int k = (int)cp.k;
  // The classic learner's options unless the options' learner is asked
  // for; this process's team, memory and sum.
  learn_options opt = cp.wide ? cp.opt : learn_options();
  opt.team = learner_team();
  opt.memory = run_memory();
  opt.sum_counts = sum_level_counts;
  // Each fold learned as learn learns: the candidates from every rank's
  // training rows, the counts summed.
  auto learn = [&](table *train) {
    learn_rows *lr = mk_learn_rows(&sch, n_cl, train, &opt.team);
    decision_list dl = spread_candidates(&sch, lr);
    learn_refusal why;
    decision_tree *tree = learn_tree_of(cl, &sch, lr, dl, &opt, &why);
    if (!tree) end_refused(why);
    free_learn_rows(lr);
    free_dec_list(dl);
    return tree;
  };
  cv_result found;
  if (run_folds(&sch, tabs.data(), before.data(), n_cl, k, fold_of, learn,
                [](bool ok) { return all_agree(ok) != 0; }, my_rank == 0, &found))
    return 1;
  const confusion &cm = found.pooled;
  const std::vector<long long> &rows = found.fold_rows, &right = found.fold_right;
  // The figures of every rank, summed on rank 0.
  const int cells = (int)cm.cells.size();
  std::vector<long long> mine_all(cm.cells);
  mine_all.insert(mine_all.end(), rows.begin(), rows.end());
  mine_all.insert(mine_all.end(), right.begin(), right.end());
  std::vector<long long> sum(mine_all.size(), 0);
  MPI_Reduce(mine_all.data(), sum.data(), (int)mine_all.size(), MPI_LONG_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
  sent(my_rank ? 8LL * (long long)mine_all.size() : 0);
  if (my_rank != 0) return 0;
  empty_confusion(&out->pooled, n_cl);
  std::copy(sum.begin(), sum.begin() + cells, out->pooled.cells.begin());
  out->fold_rows.assign(sum.begin() + cells, sum.begin() + cells + k);
  out->fold_right.assign(sum.begin() + cells + k, sum.end());
  return 0;
}

// ---------------------------------------------------------------------------
// The front door's checks of the tables.

// Every rank: checks its stretch of each table (words: the command, the
// schema, then the tables); rank 0 learns which tables pass. 1 when the run
// is to end with status 1 (rank 0 has said why); 0 otherwise, `sound` (on
// rank 0) set for the tables that pass.
int spread_check(int nos_words, char **words, char *sound) {
  const int nos_tabs = nos_words - 2;
  std::vector<shared_input> ins((size_t)(nos_words - 1));
  for (int i = 1; i < nos_words; i++) ins[(size_t)i - 1].name = words[i];
  int opened = open_everywhere(ins);
  if (opened <= 0) return opened < 0 ? 0 : 1;
  static schema sch;
  FILE *sf = stream_of(ins[0]);
  int ok = read_schema(sf, &sch);
  close_stream(sf);
  if (!all_agree(ok)) {
    for (shared_input &in : ins) close(in.fd);
    return 0;
  }
  for (int i = 0; i < nos_tabs; i++) {
    int pass = table_passes(ins[(size_t)(1 + i)], &sch);
    if (my_rank == 0) sound[i] = (char)pass;
  }
  for (shared_input &in : ins) close(in.fd);
  return 0;
}

// Rank 0: the checks of the tables `names` against the schema, side by
// side on every rank; as spread_check gives.
int lead_check(const char *schema_name, int nos_tables, char **names, char *sound) {
  std::vector<char *> words;
  words.push_back(const_cast<char *>(progname));
  words.push_back(const_cast<char *>(schema_name));
  for (int i = 0; i < nos_tables; i++) words.push_back(names[i]);
  phase = SHARED;
  order o{ORDER_CHECK, 0, 0, 0};
  send_words((int)words.size(), words.data(), o);
  int status = spread_check((int)words.size(), words.data(), sound);
  phase = LEADING;
  return status;
}

// ---------------------------------------------------------------------------
// Rank 0's side: the front door hands over once its checks have passed.
// Each gives the exit status, or -1 to leave the command to this process
// as in a run of one.

// Outputs that are inputs, and other faults the one-process command reports
// itself, are left to it.
bool learn_output_clashes(int argc, char **argv) {
  for (int i = 2; i < argc; i++)
    if (i != 4 && same_file(argv[4], argv[i])) return true;
  return false;
}

int lead_learn(int argc, char **argv, const learn_options *opt) {
  if (argc <= 5 || learn_output_clashes(argc, argv)) return -1;
  phase = SHARED;
  spread_at = MPI_Wtime();
  order o{ORDER_LEARN, 0, 0, 0};
  send_words(argc, argv, o);
  learn_options copy = *opt;
  MPI_Bcast(&copy, (int)sizeof copy, MPI_BYTE, 0, MPI_COMM_WORLD);
  int status = spread_learn(argc, argv, &copy);
  phase = LEADING;
  return status;
}

int lead_cv(const cv_job *job, cv_result *out) {
  std::vector<char *> words;
  words.push_back(const_cast<char *>("cv"));
  words.push_back(const_cast<char *>(job->schema_name));
  words.push_back(const_cast<char *>(job->class_name));
  for (int i = 0; i < job->nos_tables; i++) words.push_back(job->tables[i]);
  phase = SHARED;
  order o{ORDER_CV, 0, 0, 0};
  send_words((int)words.size(), words.data(), o);
  cv_params cp{job->k, job->seed, job->wide ? 1 : 0, job->opt};
  MPI_Bcast(&cp, (int)sizeof cp, MPI_BYTE, 0, MPI_COMM_WORLD);
  int status = spread_cv((int)words.size(), words.data(), cp, out);
  phase = LEADING;
  return status;
}

bool split_outputs_wrong(int argc, char **argv) {
  for (int i = 5; i < argc; i++) {
    for (int k = 1; k <= 4; k++)
      if (same_file(argv[i], argv[k])) return true;
    for (int k = 5; k < i; k++)
      if (same_file(argv[i], argv[k])) return true;
  }
  // The count of output names against the classes is checked by every
  // rank once the class schema is read; here a wrong count is refused
  // before anything is spread.
  FILE *fp = fopen(argv[2], "r");
  if (!fp) return true;
  class_sch *cl = read_class_sch(fp);
  fclose(fp);
  return !cl || cl->nos_classes != argc - 5;
}

int lead_apply(int argc, char **argv, bool split) {
  if (split ? argc <= 5 : argc != 5) return -1;
  if (split && split_outputs_wrong(argc, argv)) return -1;
  phase = SHARED;
  order o{split ? ORDER_SPLIT : ORDER_CLASS, 0, 0, 0};
  send_words(argc, argv, o);
  int status = spread_apply(argv, split);
  phase = LEADING;
  return status;
}

// ---------------------------------------------------------------------------
// The front door's commands, spread: their own steps, with the tables
// checked side by side between the first step and the others, and the
// body handed over to every rank once the checks have passed.

// The tables' checks side by side; the run ends when one fails.
void check_side_by_side(const char *schema_name, int nos_tables, char **names, char *sound) {
  if (lead_check(schema_name, nos_tables, names, sound) == 0) return;
  progress_end();
  exit(1);
}

int spread_front_learn(int argc, char **argv) {
  learn_run run;
  int status = learn_begin(argc, argv, &run);
  if (status >= 0) return status;
  std::vector<char> sound((size_t)run.nos_tabs, 0);
  if (run.ins[0].regular)
    check_side_by_side(run.ins[0].name, run.nos_tabs, run.words.data() + 5, sound.data());
  learn_check_tables(&run, sound.data());
  status = lead_learn(run.wc, run.words.data(), &run.opt);
  return status >= 0 ? status : learn_body(&run);
}

int spread_front_apply(int argc, char **argv, bool split) {
  apply_run run;
  int status = apply_begin(argc, argv, split, &run);
  if (status >= 0) return status;
  char sound = 0;
  if (run.ins[0].regular) check_side_by_side(run.ins[0].name, 1, argv + 4, &sound);
  apply_check(&run, sound != 0);
  status = lead_apply(argc, argv, split);
  return status >= 0 ? status : apply_body(&run);
}

int spread_front_class(int argc, char **argv) { return spread_front_apply(argc, argv, false); }
int spread_front_split(int argc, char **argv) { return spread_front_apply(argc, argv, true); }

int spread_front_cv(int argc, char **argv) {
  cv_run run;
  cv_begin(argc, argv, &run);
  cv_result res;
  int status = lead_cv(&run.job, &res);
  if (status < 0) status = cv_in_memory(&run, &res);
  if (status != 0) return status;
  return cv_report(&run, &res);
}

struct spread_entry {
  const char *name;
  spread_body run;
};
const spread_entry spread_commands[] = {
    {"learn", spread_front_learn},
    {"class", spread_front_class},
    {"split", spread_front_split},
    {"cv", spread_front_cv},
};

// The other ranks: each order of rank 0 in turn, until it stops them.
[[noreturn]] void follow() {
  for (;;) {
    order o;
    order_bcast(&o, (int)sizeof o);
    if (o.kind == ORDER_STOP) {
      if (o.status != 0) end_failed_rank(o.status);
      finish_mpi();
      exit(0);
    }
    std::vector<char> store;
    std::vector<char *> words = receive_words(o, store);
    int argc = o.nos_words;
    char **argv = words.data();
    set_progname(argv[0]);
    if (o.kind == ORDER_CHECK) {
      spread_check(argc, argv, nullptr);
    } else if (o.kind == ORDER_LEARN) {
      learn_options opt;
      MPI_Bcast(&opt, (int)sizeof opt, MPI_BYTE, 0, MPI_COMM_WORLD);
      spread_learn(argc, argv, &opt);
    } else if (o.kind == ORDER_CV) {
      cv_params cp;
      MPI_Bcast(&cp, (int)sizeof cp, MPI_BYTE, 0, MPI_COMM_WORLD);
      spread_cv(argc, argv, cp, nullptr);
    } else {
      spread_apply(argv, o.kind == ORDER_SPLIT);
    }
  }
}

}  // namespace

int cluster_size() { return nos_ranks; }
int cluster_rank() { return my_rank; }

spread_body spread_command(const char *name) {
  for (const spread_entry &e : spread_commands)
    if (strcmp(e.name, name) == 0) return e.run;
  return nullptr;
}

void cluster_start(int *argc, char ***argv) {
  if (!started_by_launcher()) return;
  // The MPI library learns the machine's layout as it starts, its devices
  // too: it loads the layout library's plugins for them (one of them links
  // the X libraries and looks for a display) and reads every PCI device's
  // configuration, some 50 ms a process here, for places the ranks' few
  // messages do not need. Settings of the user's own are kept.
  setenv("HWLOC_COMPONENTS", "-pci,-linuxio", 0);
  setenv("HWLOC_PLUGINS_BLACKLIST", "hwloc_pci,hwloc_gl,hwloc_opencl", 0);
  // MPI_Finalize unloads the library's parts before it stops its progress
  // thread, which may still be handling the other ranks' ends: now and then
  // it calls into a part already gone, and the rank ends with a segmentation
  // fault after a run that went well. Parts that stay loaded cannot be gone.
  setenv("OMPI_MCA_mca_base_component_disable_dlclose", "1", 0);
  std::vector<char> open_before = open_descriptors();
  int provided = 0;
  if (MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
    fputs("sprig: couldn't start MPI\n", stderr);
    exit(1);
  }
  send_without_delay(open_before);
  mpi_on = true;
  started_at = MPI_Wtime();
  MPI_Comm_rank(MPI_COMM_WORLD, &my_rank);
  MPI_Comm_size(MPI_COMM_WORLD, &nos_ranks);
  if (nos_ranks == 1) {
    // One process: the run is that of one process; MPI ends with it.
    on_exit([](int, void *) { finish_mpi(); }, nullptr);
    return;
  }
  if (my_rank != 0) {
    on_exit(follower_at_exit, nullptr);
    start_run();
    follow();
  }
  on_exit(leader_at_exit, nullptr);
}

#endif
