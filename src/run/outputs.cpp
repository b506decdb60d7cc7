// Outputs written whole or not at all, the openers, and the signals that
// remove a run's temporary files.
#include "outputs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include "dt_io.h"
#include "gen_io.h"
#include "progress.h"
#include "strcmpl.h"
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

FILE *open_output(const char *name) {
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

[[noreturn]] void cannot_write(const char *name, int err) {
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

int output_is_file(const char *name) {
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

void write_tree_file(const char *name, const decision_tree *dt) {
  // Opened only now: a run that fails before this leaves an old tree alone.
  FILE *out = strcmp(name, "-") == 0 ? stdout : write_open(name);
  print_decision_tree(out, dt);
  fputc('\n', out);
  if (out != stdout) finish_output(out);
}

FILE *try_read_open(const char *name) { return open_stream(name, "r"); }

void start_outputs() {
  outputs.push_back({stdout, nullptr, give_buffer(stdout), 0, nullptr, nullptr});
  on_exit(finish_outputs_at_exit, nullptr);
}
