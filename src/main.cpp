// Program entry, command dispatch, file openers and the five command drivers.
#include "main.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include "db.h"
#include "db_io.h"
#include "dl.h"
#include "dt.h"
#include "dt_io.h"
#include "gen_io.h"
#include "learn.h"
#include "learn_rows.h"
#include "par_apply.h"
#include "par_read.h"
#include "progress.h"
#include "threads.h"
#include "strcmpl.h"

#if defined(__SANITIZE_ADDRESS__)
// Everything read or built lives until the process ends and is never freed
// on purpose; leak reports would only list that.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif

char progname[31];
const char *usage_string = "none";

// One row of the command table.
struct pt_st {
  const char *name;                 // the command word, lower case
  int (*f)(int argc, char **argv);  // the command's entry
  const char *usage;                // printed after the command word
};

// Also the order of the listing of valid names.
static const pt_st prog_tab[] = {
    {"test", cmd_test, "various test runs"},
    {"learn", cmd_learn, "attempt_nos schema class tree(OUT) tab1 ..."},
    {"asandor", cmd_asandor,
     "schema class tree(IN) class_to_choose  -  and/or expression to stdout"},
    {"class", cmd_class, "schema class tree(IN) table  -  classification to stdout"},
    {"split", cmd_split, "schema class tree(IN) table tab1(OUT) ..."},
    {nullptr, nullptr, nullptr},
};

static char default_name[] = "main";
static char *default_argv[] = {default_name, nullptr};

enum { MAX_LINE = 999, MAX_WORDS = 20 };
static char buff[MAX_LINE + 1];     // the command line read from standard input
static char *my_argv[MAX_WORDS + 1];  // its words, pointing into buff

// ---------------------------------------------------------------------------
// Streams. Data files of millions of rows pass through these, so every stream
// gets a large buffer. Output streams are remembered so that a write that
// failed (a full disk, a closed standard output) is reported at the end of
// the run instead of passing for success.
//
// An output that is a regular file, or a name that does not exist yet, is
// written to a new temporary file beside it, which replaces the file only
// when it is complete: a run that fails, or is stopped by a signal, leaves
// the old file as it was. Other outputs (devices, FIFOs, a terminal,
// /dev/stdout) are written directly. The new file is not forced to the disk
// before it replaces the old one: that would make every run wait for the
// disk, and what is guarded against is a run that fails or is stopped.

enum { STREAM_BUF = 1 << 20 };

struct out_stream {
  FILE *fp;          // the stream; null once finished and closed
  const char *name;  // file name as given, or null for standard output
  char *buf;         // the stream's buffer, given back once it is closed
  int failed;        // a write to it went wrong
  char *tmp;         // the temporary file written, null when written directly
  char *dest;        // the file that tmp replaces when complete
};
// Never destroyed: the check at exit still needs it after main has returned.
static std::vector<out_stream> &outputs = *new std::vector<out_stream>;

// The temporary files that exist now, for the signal handler and for a run
// that ends at once. Changed only while the signals that remove them are
// blocked, so the handler never sees the list half changed on the thread that
// changes it, and under pending_busy, which a thread that removes them from
// elsewhere holds as it does. Only the thread that changes the list writes
// it, and it never runs out of memory holding the flag.
static char **pending_tmp;
static size_t nos_pending, pending_cap;
static std::atomic_flag pending_busy = ATOMIC_FLAG_INIT;
static sigset_t cleanup_signals;
static const int cleanup_signal_list[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                                          SIGALRM, SIGXCPU, SIGUSR1, SIGUSR2, SIGABRT};

// The temporary directory being written, if any (see set_pending_dir).
static const char *const *pending_dir;
static size_t pending_dir_len;

static void hold_pending() {
  while (pending_busy.test_and_set(std::memory_order_acquire)) sched_yield();
}

static void release_pending() { pending_busy.clear(std::memory_order_release); }

// Removes every temporary file, and the temporary directory, that exist now.
// Safe in a signal handler; the list is held from then on, as the process is
// about to end.
static void remove_pending_files() {
  hold_pending();
  for (size_t i = 0; i < nos_pending; i++) unlink(pending_tmp[i]);
  for (size_t i = 0; i < pending_dir_len; i++)
    if (unlink(pending_dir[i]) != 0) rmdir(pending_dir[i]);
}

static void remove_temporaries_on_signal(int sig) {
  remove_pending_files();
  // Ends the process as the signal would have, once the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

void end_run_at_once(const char *message) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  progress_end();
  for (size_t n = strlen(message); n > 0;) {
    ssize_t w = write(2, message, n);
    if (w <= 0 && errno != EINTR) break;
    if (w > 0) {
      message += w;
      n -= (size_t)w;
    }
  }
  remove_pending_files();
  _exit(1);
}

// Installed before the first temporary file is made. A signal that is
// ignored (as under nohup) stays ignored.
static void install_cleanup_handlers() {
  static int installed = 0;
  if (installed) return;
  installed = 1;
  sigemptyset(&cleanup_signals);
  for (int sig : cleanup_signal_list) sigaddset(&cleanup_signals, sig);
  for (int sig : cleanup_signal_list) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_temporaries_on_signal;
    sa.sa_mask = cleanup_signals;
    sigaction(sig, &sa, nullptr);
  }
}

static void block_cleanup(sigset_t *old) { sigprocmask(SIG_BLOCK, &cleanup_signals, old); }
static void unblock_cleanup(const sigset_t *old) { sigprocmask(SIG_SETMASK, old, nullptr); }

// Makes room in the list for one more, before the file is made: running out
// of memory then leaves no file behind.
static void reserve_pending() {
  if (nos_pending < pending_cap) return;
  size_t cap = pending_cap ? 2 * pending_cap : 8;
  char **grown = static_cast<char **>(malloc(cap * sizeof *grown));
  if (!grown) out_of_memory();
  if (nos_pending) memcpy(grown, pending_tmp, nos_pending * sizeof *grown);
  sigset_t old;
  block_cleanup(&old);
  hold_pending();
  char **was = pending_tmp;
  pending_tmp = grown;
  pending_cap = cap;
  release_pending();
  unblock_cleanup(&old);
  free(was);
}

// Call with the cleanup signals blocked, after reserve_pending.
static void add_pending(char *tmp) {
  hold_pending();
  pending_tmp[nos_pending] = tmp;
  nos_pending++;
  release_pending();
}

void set_pending_dir(const char *const *paths, size_t n) {
  install_cleanup_handlers();
  sigset_t old;
  block_cleanup(&old);
  hold_pending();
  pending_dir = paths;
  pending_dir_len = paths ? n : 0;
  release_pending();
  unblock_cleanup(&old);
}

// Call with the cleanup signals blocked.
static void drop_pending(const char *tmp) {
  hold_pending();
  for (size_t i = 0; i < nos_pending; i++) {
    if (pending_tmp[i] != tmp) continue;
    pending_tmp[i] = pending_tmp[--nos_pending];
    break;
  }
  release_pending();
}

static void report_write_failure(const char *name) {
  if (name)
    fprintf(stderr, "couldn't write %s\n", name);
  else
    fputs("couldn't write standard output\n", stderr);
}

// Flushes `fp` and tells whether everything written to it arrived.
static int flush_ok(FILE *fp) {
  int ok = fflush(fp) == 0;
  return ok && !ferror(fp);
}

// Closes an output and, when it was written to a temporary file, puts that
// in place of its name when `keep` holds and everything arrived, or removes
// it otherwise.
static void close_output(out_stream &o, int keep) {
  if (!flush_ok(o.fp)) o.failed = 1;
  if (fclose(o.fp) != 0) o.failed = 1;
  o.fp = nullptr;
  free(o.buf);
  o.buf = nullptr;
  if (!o.tmp) return;
  sigset_t old;
  block_cleanup(&old);
  if (keep && !o.failed && rename(o.tmp, o.dest) != 0) o.failed = 1;
  if (!keep || o.failed) unlink(o.tmp);
  drop_pending(o.tmp);
  unblock_cleanup(&old);
  free(o.tmp);
  free(o.dest);
  o.tmp = o.dest = nullptr;
}

// At exit, with the exit status: outputs still open are put in place when
// the run succeeded and every write arrived, and removed otherwise; every
// failed write is reported and makes the status 1.
static void finish_outputs_at_exit(int status, void *) {
  int failed = 0;
  for (out_stream &o : outputs)
    if (o.fp && !flush_ok(o.fp)) o.failed = 1;
  for (const out_stream &o : outputs) failed |= o.failed;
  int keep = status == 0 && !failed;
  for (out_stream &o : outputs)
    if (o.fp && o.tmp) close_output(o, keep);
  for (const out_stream &o : outputs) {
    if (!o.failed) continue;
    report_write_failure(o.name);
    failed = 1;
  }
  // exit() would run the handlers again; the streams are flushed already.
  if (failed) _exit(1);
}

// Without the memory for a large buffer the stream keeps its own.
static char *give_buffer(FILE *fp) {
  char *buf = static_cast<char *>(malloc(STREAM_BUF));
  if (buf && setvbuf(fp, buf, _IOFBF, STREAM_BUF) != 0) {
    free(buf);
    buf = nullptr;
  }
  return buf;
}

static FILE *open_stream(const char *name, const char *mode) {
  FILE *fp = fopen(name, mode);
  if (!fp) return nullptr;
  char *buf = give_buffer(fp);
  if (mode[0] != 'r' || strchr(mode, '+'))
    outputs.push_back({fp, name, buf, 0, nullptr, nullptr});
  else
    name_stream(fp, name);
  return fp;
}

// The directory part of a path ("." for a bare name) and its last part.
static std::string dir_part(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

static std::string last_part(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A symbolic link of /proc, such as /proc/self/fd/1 behind /dev/stdout,
// stands for an open file, not for a name that could be replaced.
static int is_proc_link(const std::string &path) {
#ifdef __linux__
  struct statfs fs;
  return statfs(dir_part(path).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
#else
  (void)path;
  return 0;
#endif
}

enum target_kind { TG_other, TG_regular, TG_new };

// Follows the symbolic links of `name` to the file it names: an existing
// regular file (its status in *st), a name that does not exist yet in an
// existing place, or anything else (devices, FIFOs, directories, links of
// /proc, names that cannot be looked up). The file's path is left in *path.
static target_kind output_target(const char *name, std::string *path, struct stat *st) {
  *path = name;
  for (int hops = 0; hops < 40; hops++) {
    std::string base = last_part(*path);
    if (base.empty() || base == "." || base == "..") return TG_other;
    if (lstat(path->c_str(), st) != 0) return errno == ENOENT ? TG_new : TG_other;
    if (S_ISREG(st->st_mode)) return TG_regular;
    if (!S_ISLNK(st->st_mode) || is_proc_link(*path)) return TG_other;
    std::vector<char> to(st->st_size > 0 ? size_t(st->st_size) + 1 : 4096);
    ssize_t n = readlink(path->c_str(), to.data(), to.size());
    if (n < 0 || size_t(n) >= to.size()) return TG_other;
    std::string link(to.data(), size_t(n));
    if (link.empty()) return TG_other;
    *path = link[0] == '/' ? link : dir_part(*path) + "/" + link;
  }
  return TG_other;
}

static mode_t creation_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

static char *copy_text(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (!p) out_of_memory();
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Opens the temporary file that will replace `name`; null, with errno set,
// when it cannot be made, or when the existing file may not be written.
static FILE *open_replacement(const char *name, const std::string &dest, target_kind kind,
                              const struct stat &st) {
  if (kind == TG_regular && faccessat(AT_FDCWD, dest.c_str(), W_OK, AT_EACCESS) != 0)
    return nullptr;
  // Hidden beside the file; a long name is shortened to leave room for the
  // six unique characters within the longest name a directory takes.
  std::string tmp_name = dir_part(dest) + "/." + last_part(dest).substr(0, 200) + ".XXXXXX";
  char *tmp = copy_text(tmp_name);
  install_cleanup_handlers();
  reserve_pending();
  sigset_t old;
  block_cleanup(&old);
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd >= 0) add_pending(tmp);
  unblock_cleanup(&old);
  if (fd < 0) {
    int err = errno;
    free(tmp);
    errno = err;
    return nullptr;
  }
  if (kind == TG_regular) {
    if (st.st_uid != geteuid() || st.st_gid != getegid())
      if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Kept with this user's group; the permission bits still apply.
      }
    fchmod(fd, st.st_mode & 07777);
  } else {
    fchmod(fd, creation_mode());
  }
  FILE *fp = fdopen(fd, "w");
  if (!fp) {
    int err = errno;
    block_cleanup(&old);
    unlink(tmp);
    drop_pending(tmp);
    unblock_cleanup(&old);
    close(fd);
    free(tmp);
    errno = err;
    return nullptr;
  }
  char *buf = give_buffer(fp);
  outputs.push_back({fp, name, buf, 0, tmp, copy_text(dest)});
  return fp;
}

static FILE *open_output(const char *name) {
  std::string dest;
  struct stat st;
  target_kind kind = output_target(name, &dest, &st);
  if (kind == TG_other) return open_stream(name, "w");
  FILE *fp = open_replacement(name, dest, kind, st);
  if (fp) return fp;
  // A directory that takes no new file may still hold a file that may be
  // written in place, which is then written directly. Where the temporary
  // file could not be made for another reason (no space, no inode left) an
  // existing file is left alone.
  if (kind == TG_regular && errno != EACCES && errno != EPERM) return nullptr;
  return open_stream(name, "w");
}

// Ends an output file that is complete: flushed, closed and put in place, so
// that a run writing many files holds neither their buffers nor their
// descriptors. A failed write is still reported with the others at the end
// of the run; the file it was meant to replace stays as it was.
void finish_output(FILE *fp) {
  for (out_stream &o : outputs) {
    if (o.fp != fp || fp == stdout) continue;
    close_output(o, 1);
    return;
  }
}

FILE *my_fopen(const char *name, const char *mode) {
  FILE *fp = open_stream(name, mode);
  if (!fp) {
    fprintf(stderr, "couldn't open %s in mode %s\n", name, mode);
    exit(1);
  }
  return fp;
}

FILE *read_open(const char *name) {
  FILE *fp = open_stream(name, "r");
  if (!fp) {
    fprintf(stderr, "couldn't open %s for reading\n", name);
    exit(1);
  }
  return fp;
}

bool write_open_reasons = false;

[[noreturn]] static void cannot_write(const char *name, int err) {
  if (write_open_reasons)
    fprintf(stderr, "couldn't open %s for writing: %s\n", name, strerror(err));
  else
    fprintf(stderr, "couldn't open %s for writing\n", name);
  exit(1);
}

FILE *write_open(const char *name) {
  FILE *fp = open_output(name);
  if (!fp) cannot_write(name, errno);
  return fp;
}

// 1 when the output `name` is a file, existing or not (then write_open puts
// it in place of the old one), rather than a device, a FIFO or a directory.
static int output_is_file(const char *name) {
  std::string path;
  struct stat st;
  return output_target(name, &path, &st) != TG_other;
}

// Where a name that does not exist yet would be made: the real path of its
// directory and its last part, after the symbolic links it goes through.
static int place_of(const char *name, std::string *place) {
  std::string path;
  struct stat st;
  if (output_target(name, &path, &st) != TG_new) return 0;
  char *dir = realpath(dir_part(path).c_str(), nullptr);
  if (!dir) return 0;
  *place = std::string(dir) + "/" + last_part(path);
  free(dir);
  return 1;
}

int same_file(const char *a, const char *b) {
  if (strcmp(a, "-") == 0 || strcmp(b, "-") == 0) return 0;
  struct stat sa, sb;
  int ea = stat(a, &sa) == 0 ? 0 : errno;
  int eb = stat(b, &sb) == 0 ? 0 : errno;
  if (!ea && !eb)
    return S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  if (ea != ENOENT || eb != ENOENT) return 0;
  std::string pa, pb;
  return place_of(a, &pa) && place_of(b, &pb) && pa == pb;
}

// ---------------------------------------------------------------------------
// Program name, command line and dispatch.

void set_progname(const char *path) {
  int n = 0;
  if (path) {
    const char *start = path;
    for (const char *p = path; *p; p++)
      if (*p == '/' || *p == '\\') start = p + 1;
    for (const char *p = start; *p && *p != '.' && n < 30; p++) {
      char c = *p;
      progname[n++] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
  }
  progname[n] = '\0';
}

int is_progname(const char *name) { return strcmpl(name, progname) == 0; }

int parse_args(char *line, char ***argv) {
  enum { space, nospace, none } state = none;
  int n = 0;
  for (char *p = line; *p; p++) {
    if (state != space && is_space_ch((unsigned char)*p)) {
      *p = '\0';
      state = space;
    } else if (state != nospace && !is_space_ch((unsigned char)*p)) {
      if (n < MAX_WORDS) my_argv[n++] = p;
      state = nospace;
    }
  }
  my_argv[n] = nullptr;
  *argv = my_argv;
  return n;
}

// Reads one line of standard input into buff, without its newline. End of
// input before any character gives the empty line. Reading stops at the
// 1000th character of a line: such a line is refused, since cutting it could
// turn a file name into another one. A line that holds a NUL character is
// refused once it is read whole, for the same reason: the NUL would end the
// word it stands in.
static void read_command_line() {
  int n = 0, c;
  bool nul = false;
  while ((c = getc(stdin)) != EOF && c != '\n') {
    if (n == MAX_LINE) {
      fprintf(stderr, "command line longer than %d characters\n", MAX_LINE);
      usage();
    }
    if (c == '\0') nul = true;
    buff[n++] = char(c);
  }
  if (c == EOF && ferror(stdin)) {
    fprintf(stderr, "couldn't read standard input: %s\n", strerror(errno));
    exit(1);
  }
  if (nul) {
    fputs("command line holds a NUL character\n", stderr);
    usage();
  }
  buff[n] = '\0';
}

void usage() {
  fprintf(stderr, "usage: %s %s\n", progname, usage_string);
  exit(1);
}

static void list_valid_names() {
  fprintf(stderr, "unrecognised program name: %s\n", progname);
  fputs("valid names:\n", stderr);
  for (const pt_st *pt = prog_tab; pt->name; pt++) {
    fprintf(stderr, "     %10s", pt->name);
    if (pt->usage && pt->usage[0])
      fprintf(stderr, "   -   %s\n", pt->usage);
    else
      fputc('\n', stderr);
  }
}

static void out_of_memory_handler() { out_of_memory(); }

// Tables of millions of rows make a run's memory mostly fresh pages, and on
// some machines touching fresh memory costs more than the work done in it.
// The C library is asked to grow its heap in one large step that the system
// may back with huge pages; untouched parts of it cost nothing.
static void prefer_huge_pages() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
  const size_t step = size_t(256) << 20, huge = size_t(2) << 20;
  // Address space reserved ahead counts against a limit on it: keep to the
  // ordinary growth under one.
  struct rlimit as;
  if (getrlimit(RLIMIT_AS, &as) != 0) return;
  if (as.rlim_cur != RLIM_INFINITY) {
    // Every thread's heap of its own reserves 64 MB of address space: a
    // machine's cores' worth of them overran a limit of a gigabyte while a
    // run held a few megabytes. Under a limit the threads share one heap.
    mallopt(M_ARENA_MAX, 1);
    return;
  }
  mallopt(M_TOP_PAD, (int)step);
  mallopt(M_TRIM_THRESHOLD, (int)(2 * step));
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  void *probe = malloc(huge);
  if (!probe) return;
  uintptr_t lo = (reinterpret_cast<uintptr_t>(probe) + huge - 1) & ~(uintptr_t)(huge - 1);
  uintptr_t hi = reinterpret_cast<uintptr_t>(sbrk(0)) & ~(uintptr_t)(huge - 1);
  if (hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
  free(probe);
#endif
}

void start_run() {
  check_threads_setting();
  prefer_huge_pages();
  std::set_new_handler(out_of_memory_handler);
  // A write past a file size limit is a failed write like any other, so
  // that the file it was meant to replace is kept.
  signal(SIGXFSZ, SIG_IGN);
  outputs.push_back({stdout, nullptr, give_buffer(stdout), 0, nullptr, nullptr});
  on_exit(finish_outputs_at_exit, nullptr);
}

int run_command(int argc, char **argv) {
  for (const pt_st *pt = prog_tab; pt->name; pt++) {
    if (is_progname(pt->name)) {
      usage_string = pt->usage;
      return pt->f(argc, argv);
    }
  }
  return -1;
}

int run_classic(int argc, char **argv) {
  if (argc <= 0 || !argv) {
    argc = 1;
    argv = default_argv;
  }
  set_progname(argv[0]);
  if (argc == 1 || is_progname("main")) {
    argc--;
    argv++;
    if (argc == 0) {
      read_command_line();
      argc = parse_args(buff, &argv);
      if (argc == 0) usage();
    }
    set_progname(argv[0]);
  }
  int status = run_command(argc, argv);
  if (status >= 0) return status;
  list_valid_names();
  return 1;
}

// ---------------------------------------------------------------------------
// Steps shared by the drivers.

static void read_schema_or_exit(FILE *fp, schema *sch) {
  if (!read_schema(fp, sch)) {
    print_read_error(stderr, fp, "reading schema");
    exit(1);
  }
}

static class_sch *read_class_sch_or_exit(FILE *fp) {
  class_sch *cl = read_class_sch(fp);
  if (!cl) {
    print_read_error(stderr, fp, "reading class schema");
    exit(1);
  }
  return cl;
}

static void read_table_or_exit(FILE *fp, table *tab, schema *sch, int spare = 0) {
  if (!read_table_spare(fp, tab, sch, spare)) {
    print_read_error(stderr, fp, "reading table");
    exit(1);
  }
}

// The tree reader writes its own report; the driver adds the second one.
static void read_tree_or_exit(FILE *fp, decision_tree *dt, schema *sch, class_sch *cl) {
  if (!read_decision_tree(fp, dt, sch, cl)) {
    print_read_error(stderr, fp, "reading decision tree");
    exit(1);
  }
}

void write_tree_file(const char *name, const decision_tree *dt) {
  // Opened only now: a run that fails before this leaves an old tree alone.
  FILE *out = strcmp(name, "-") == 0 ? stdout : write_open(name);
  print_decision_tree(out, dt);
  fputc('\n', out);
  if (out != stdout) finish_output(out);
}

static tuple_elem no_text() {
  tuple_elem e;
  memset(&e, 0, sizeof e);
  return e;
}

// ---------------------------------------------------------------------------
// learn: attempt_nos schema classes tree(OUT) tab1 ...

[[noreturn]] static void learn_usage() {
  fputs("usage: learn attempt_nos schema classes tree(OUT) tab1 ...\n", stderr);
  exit(1);
}

// Starts the helper threads ahead, from a thread of their own, when one of
// the tables named is a file the threads will read in chunks: they start
// while the schema and the classes are read, not in the first step that
// needs them.
static void start_helpers_for(int nos, char *const *names) {
  for (int i = 0; i < nos; i++)
    if (par_chunkable_file(names[i])) {
      start_helpers_early();
      return;
    }
}

int cmd_learn(int argc, char **argv) {
  if (argc <= 5) learn_usage();
  const char *attempt_nos = argv[1];
  if (!is_digit_ch((unsigned char)attempt_nos[0])) {
    fprintf(stderr, "expected number for attempt nos, not %s\n", attempt_nos);
    learn_usage();
  }
  const char *schema_name = argv[2];
  const char *class_name = argv[3];
  const char *tree_name = argv[4];
  char **tab_names = argv + 5;
  int nos_tabs = argc - 5;
  start_helpers_for(nos_tabs, tab_names);

  FILE *schema_fp = read_open(schema_name);
  FILE *class_fp = read_open(class_name);

  static schema sch;
  read_schema_or_exit(schema_fp, &sch);
  class_sch *cl = read_class_sch_or_exit(class_fp);
  // The learner counts rows per class in fixed tables of nine entries.
  if (cl->nos_classes > LEARN_MAX_CLASSES) {
    fprintf(stderr, "%s: too many classes (%d), at most 9\n", progname, cl->nos_classes);
    exit(1);
  }
  if (nos_tabs != cl->nos_classes) {
    fprintf(stderr, "%s: wrong number of tables, need %d\n", progname, cl->nos_classes);
    learn_usage();
  }
  int clash = same_file(tree_name, schema_name) || same_file(tree_name, class_name);
  for (int i = 0; i < nos_tabs && !clash; i++) clash = same_file(tree_name, tab_names[i]);
  if (clash) {
    fprintf(stderr, "%s: output %s is also an input\n", progname, tree_name);
    exit(1);
  }

  // Only what the learner reads of the rows is kept, as the tables are read
  // (each by several threads when it can be). Tables that can be cut into
  // chunks are read side by side, the next ones opened ahead: only regular
  // files, as opening anything else may wait, and one that cannot be opened
  // yet is left to its turn, which reports it once the tables before it are
  // read.
  static learn_rows rows;  // the rows of every class, in class order
  begin_learn_rows(&rows, &sch, cl->nos_classes);
  std::vector<FILE *> fps((size_t)nos_tabs, nullptr);
  for (int i = 0; i < nos_tabs;) {
    if (!fps[(size_t)i]) fps[(size_t)i] = read_open(tab_names[i]);
    int k = 1;  // the tables read together from i on
    if (sch.size > 0 && par_chunkable(fps[(size_t)i]))
      for (; i + k < nos_tabs; k++) {
        FILE *&fp = fps[(size_t)(i + k)];
        struct stat st;
        if (!fp && stat(tab_names[i + k], &st) == 0 && S_ISREG(st.st_mode)) fp = open_stream(tab_names[i + k], "r");
        if (!fp || !par_chunkable(fp)) break;
      }
    int failed = -1;
    if (k > 1) {
      failed = add_table_files(k, fps.data() + i, &rows);
    } else if (!add_table_file(fps[(size_t)i], &rows)) {
      failed = 0;
    } else {
      end_learn_class(&rows);
    }
    if (failed >= 0) {
      print_read_error(stderr, fps[(size_t)(i + failed)], "reading table");
      exit(1);
    }
    i += k;
  }
  std::vector<attr_no> atts = all_attributes(sch.size);
  decision_list dl = all_possible_decisions_of(sch.size, atts.data(), &rows);
  learn_options opt;
  opt.then_exit = true;  // only the tree is written after
  decision_tree *new_tree = learn_tree_spending(cl, &sch, &rows, dl, &opt);

  write_tree_file(tree_name, new_tree);
  return 0;
}

// ---------------------------------------------------------------------------
// class and split: schema class tree(IN) table ...

struct apply_inputs {
  schema sch;
  class_sch *cl;
  table in_table;
  decision_tree my_tree;
};

// Opens all four inputs before reading any, then reads the schema, the class
// schema, the table and the tree, in that order.
// `spare` cells more per row leave room to widen the table in place.
// A table file that can be read in chunks is read into the compact rows *lr
// where par_apply_compact says so, else (from two threads on) checked in
// place into *pt to be read again as its rows are classified: *rows then
// says which, the result is 1 and in_table stays empty.
static int read_apply_inputs(char **argv, apply_inputs *in, int spare, learn_rows *lr, par_table *pt,
                             apply_rows *rows) {
  FILE *schema_fp = read_open(argv[1]);
  FILE *class_fp = read_open(argv[2]);
  FILE *tree_fp = read_open(argv[3]);
  FILE *table_fp = read_open(argv[4]);
  read_schema_or_exit(schema_fp, &in->sch);
  in->cl = read_class_sch_or_exit(class_fp);
  // Compact rows on any number of threads (on one, too, their reading in
  // chunks is faster than the one-thread reader's cells); else a check and
  // a second reading from two threads on, the one-thread reader below.
  const int chunked = in->sch.size > 0 && par_chunkable(table_fp);
  long long expected = -1;
  const int compact = chunked && par_apply_compact(table_fp, &in->sch, &expected);
  const int parallel = chunked && (compact || nos_threads() >= 2);
  rows->lr = nullptr;
  rows->pt = nullptr;
  if (compact) {
    begin_learn_rows(lr, &in->sch, 1);
    reserve_learn_rows(lr, expected);
    if (!add_table_file(table_fp, lr)) {
      print_read_error(stderr, table_fp, "reading table");
      exit(1);
    }
    end_learn_class(lr);
    rows->lr = lr;
  } else if (parallel) {
    if (!par_check_table(table_fp, &in->sch, pt)) {
      print_read_error(stderr, table_fp, "reading table");
      exit(1);
    }
    rows->pt = pt;
  } else {
    read_table_or_exit(table_fp, &in->in_table, &in->sch, spare);
  }
  read_tree_or_exit(tree_fp, &in->my_tree, &in->sch, in->cl);
  return parallel;
}

int cmd_class(int argc, char **argv) {
  if (argc != 5) usage();
  static apply_inputs in;
  static learn_rows lr;
  static par_table pt;
  apply_rows rows;
  if (read_apply_inputs(argv, &in, 1, &lr, &pt, &rows)) {
    if (!par_classifies_all(rows, &in.my_tree)) exit(1);
    par_print_classified(stdout, rows, &in.my_tree, in.cl->det);
    return 0;
  }

  // The rows were read with room for the class column: the widened table
  // holds them (the input table is not used again) instead of copies.
  table *ext_tab = widen_table(&in.in_table, in.cl->det, no_text());
  // The added column is the last one, whatever names the table already has.
  attr_no ext_attr_no = ext_tab->sch->size - 1;
  if (!classify(ext_tab, &in.my_tree, ext_attr_no)) exit(1);
  print_db(stdout, ext_tab);
  return 0;
}

int cmd_split(int argc, char **argv) {
  if (argc <= 5) usage();
  static apply_inputs in;
  static learn_rows lr;
  static par_table pt;
  apply_rows rows;
  int parallel = read_apply_inputs(argv, &in, 0, &lr, &pt, &rows);

  char **tab_names = argv + 5;
  int nos_classes = in.cl->nos_classes;
  if (argc - 5 != nos_classes) {
    fprintf(stderr, "%s: wrong number of tables, need %d\n", progname, nos_classes);
    usage();
  }
  for (int i = 0; i < nos_classes; i++) {
    int input = 0, twice = 0;
    for (int k = 1; k <= 4 && !input; k++) input = same_file(tab_names[i], argv[k]);
    for (int k = 0; k < i && !input && !twice; k++) twice = same_file(tab_names[i], tab_names[k]);
    if (input || twice) {
      fprintf(stderr, "%s: output %s is %s\n", progname, tab_names[i],
              input ? "also an input" : "given twice");
      exit(1);
    }
  }
  if (parallel) {
    if (!par_classifies_all(rows, &in.my_tree)) exit(1);
    // The most outputs open at once, each with its descriptor and buffer.
    enum { SPLIT_GROUP = 8 };
    // Outputs that are files are written a group at a time, each group in
    // one pass over the rows: its outputs are opened in order up to one
    // that cannot be, and those opened are written and finished before
    // that one's failure ends the run, as when each is opened only once
    // the ones before it are complete. A device or a FIFO is written alone,
    // after the outputs before it and before those after it.
    std::vector<FILE *> outs;
    for (int i = 0; i < nos_classes;) {
      int group = 1;
      if (output_is_file(tab_names[i]))
        while (group < SPLIT_GROUP && i + group < nos_classes && output_is_file(tab_names[i + group])) group++;
      outs.clear();
      const char *failed = nullptr;
      int failed_err = 0;
      for (int k = 0; k < group && !failed; k++) {
        FILE *fp = open_output(tab_names[i + k]);
        if (fp) {
          outs.push_back(fp);
        } else {
          failed = tab_names[i + k];
          failed_err = errno;
        }
      }
      par_print_class_rows(outs.data(), i, (int)outs.size(), rows, &in.my_tree);
      for (FILE *fp : outs) finish_output(fp);
      if (failed) cannot_write(failed, failed_err);
      i += group;
    }
    return 0;
  }
  table *tabs = split_classify(&in.in_table, &in.my_tree);
  if (!tabs) exit(1);
  for (int i = 0; i < nos_classes; i++) {
    FILE *fp = write_open(tab_names[i]);
    print_table(fp, &tabs[i]);
    finish_output(fp);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// asandor: schema class tree(IN) class_to_choose

int cmd_asandor(int argc, char **argv) {
  if (argc != 5) usage();
  const char *class_choice = argv[4];
  FILE *schema_fp = read_open(argv[1]);
  FILE *class_fp = read_open(argv[2]);
  FILE *tree_fp = read_open(argv[3]);

  static schema sch;
  read_schema_or_exit(schema_fp, &sch);
  class_sch *cl = read_class_sch_or_exit(class_fp);
  class_no class_idx = get_class_no(class_choice, cl);
  if (class_idx < 0) {
    fprintf(stderr, "bad class name %s", class_choice);
    exit(1);
  }
  static decision_tree my_tree;
  read_tree_or_exit(tree_fp, &my_tree, &sch, cl);
  print_decision_tree_as_and_or(stdout, class_idx, &my_tree);
  fputc('\n', stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// test: the demonstration run over a schema, a table and a tree, with the
// built-in classes yes and no.

static attribute elems[] = {
    {"name", ET_str, 15},
    {"balance", ET_num, 15},
    {"contact", ET_str, 15},
    {"limit", ET_num, 15},
};
static schema my_schema = {4, elems};
static char yes_name[] = "yes", no_name[] = "no";
static char *c_names[] = {yes_name, no_name};
static class_sch my_class = {{"class", ET_str, 5}, 2, c_names};
static const attribute ext_attrib = {"class", ET_str, 5};
static decision_tree my_tree;
static table my_table;

// Widens a schema left short by a failed read to the count its file
// announced, with blank attributes, so that the table is read against the
// schema the file began to describe. Blank attributes past what a table
// file could fill with one row change nothing, so the widening stops there.
static void pad_schema(schema *sch, int announced, FILE *table_fp) {
  long long want = announced;
  struct stat st;
  long long bound = 1 << 20;
  if (fstat(fileno(table_fp), &st) == 0 && S_ISREG(st.st_mode)) bound = st.st_size + 1;
  if (want > sch->size + bound) want = sch->size + bound;
  if (want <= sch->size) return;
  schema wide;
  new_schema(&wide, int(want));
  for (int i = 0; i < sch->size; i++) wide.elems[i] = sch->elems[i];
  *sch = wide;
}

int cmd_test(int argc, char **argv) {
  if (argc != 4) {
    fputs("usage: main schema dbfile tree\n", stderr);
    exit(1);
  }
  FILE *schema_fp = my_fopen(argv[1], "r");
  FILE *table_fp = my_fopen(argv[2], "r");
  FILE *tree_fp = my_fopen(argv[3], "r");

  int announced = -1;
  int schema_ok = read_schema(schema_fp, &my_schema, &announced);
  if (!schema_ok && announced >= 0) pad_schema(&my_schema, announced, table_fp);
  int table_ok = read_table(table_fp, &my_table, &my_schema);
  if (!schema_ok || !table_ok) {
    print_read_error(stderr, table_fp, "reading table");
    exit(1);
  }
  print_db(stdout, &my_table);
  fputc('\n', stdout);

  read_tree_or_exit(tree_fp, &my_tree, &my_schema, &my_class);
  print_decision_tree(stdout, &my_tree);
  fputc('\n', stdout);

  table *ext_tab = add_attrib_to_table(&my_table, ext_attrib, no_text());
  attr_no ext_attr_no = ext_tab->sch->size - 1;  // the added column, as in class
  if (!classify(ext_tab, &my_tree, ext_attr_no)) exit(1);
  print_db(stdout, ext_tab);

  std::vector<attr_no> atts = all_attributes(my_schema.size);
  decision_list dl = all_possible_decisions(my_schema.size, atts.data(), &my_table);
  print_dec_list(stdout, dl, &my_tree);

  table *tabs = split_classify(&my_table, &my_tree);
  if (!tabs) exit(1);
  for (int i = 0; i < my_class.nos_classes; i++) {
    fprintf(stdout, "\nCLASS %3s\n=========\n", my_class.names[i]);
    print_db(stdout, &tabs[i]);
  }

  decision_tree *new_tree = learn_tree(&my_class, &my_schema, tabs, dl);
  fputc('\n', stdout);
  print_decision_tree(stdout, new_tree);
  fputc('\n', stdout);
  return 0;
}
