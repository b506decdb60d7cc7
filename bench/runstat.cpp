// Runs one command and reports its wall time and peak memory.
//
//   runstat [-t SECONDS] [-o STATFILE] COMMAND [ARG...]
//   runstat -d FILE...
//   runstat -w BYTES FILE
//
// The command inherits the standard streams.  When it has ended, one line is
// appended to STATFILE (standard error without -o):
//
//   WALL_SECONDS MAXRSS_KB USER_SECONDS SYS_SECONDS STATUS
//
// STATUS is the exit status, 128+N after signal N, or "timeout" when the
// command ran longer than SECONDS and was killed (with its process group).  runstat's own exit status
// is the command's (124 after a timeout, 127 when it could not be started).
//
// With -d, the files given (outputs of earlier runs) are written out and
// dropped from the page cache, so that the memory they held is free for the
// next run as it was for the one before: on a virtual machine the memory a
// run takes beyond what was recently in use can cost several times more to
// write to, and a run that follows a gigabyte of output would pay for it.
//
// With -w, BYTES are written to FILE a megabyte at a time, and FILE is
// removed again before any of it goes to the disk: the page cache holds
// them meanwhile, so the memory they took is recently used when the next
// run's output takes it in turn, whatever ran before.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t timed_out = 0;
static volatile pid_t child = 0;

static void on_alarm(int)
{
    timed_out = 1;
    if (child > 0)
        kill(-child, SIGKILL);
}

static double seconds_of(const timeval &tv)
{
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

static void usage_exit()
{
    fprintf(stderr, "usage: runstat [-t SECONDS] [-o STATFILE] COMMAND [ARG...]\n"
                    "       runstat -d FILE...\n"
                    "       runstat -w BYTES FILE\n");
    exit(2);
}

static int drop_files(int argc, char **argv)
{
    for (int i = 2; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY);
        if (fd < 0)
            continue;  // not there: nothing held
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    return 0;
}

static int warm_memory(const char *bytes_text, const char *name)
{
    long long left = strtoll(bytes_text, nullptr, 10);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        perror(name);
        return 2;
    }
    static char block[1 << 20];
    memset(block, ' ', sizeof block);
    int st = 0;
    while (left > 0 && st == 0) {
        ssize_t n = write(fd, block, left < (long long)sizeof block ? (size_t)left : sizeof block);
        if (n <= 0)
            st = 2;
        else
            left -= n;
    }
    if (st)
        perror(name);
    close(fd);
    unlink(name);
    return st;
}

int main(int argc, char **argv)
{
    unsigned timeout = 0;
    const char *stat_name = nullptr;
    if (argc >= 2 && !strcmp(argv[1], "-d"))
        return drop_files(argc, argv);
    if (argc == 4 && !strcmp(argv[1], "-w"))
        return warm_memory(argv[2], argv[3]);
    int i = 1;
    while (i < argc && argv[i][0] == '-') {
        if (!strcmp(argv[i], "-t") && i + 1 < argc) {
            timeout = (unsigned)strtoul(argv[i + 1], nullptr, 10);
            i += 2;
        } else if (!strcmp(argv[i], "-o") && i + 1 < argc) {
            stat_name = argv[i + 1];
            i += 2;
        } else if (!strcmp(argv[i], "--")) {
            i++;
            break;
        } else {
            usage_exit();
        }
    }
    if (i >= argc)
        usage_exit();

    FILE *stat_fp = stderr;
    if (stat_name) {
        stat_fp = fopen(stat_name, "a");
        if (!stat_fp) {
            perror(stat_name);
            return 2;
        }
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);

    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        // Its own process group, so that a timeout also ends what it started.
        setpgid(0, 0);
        execvp(argv[i], argv + i);
        fprintf(stderr, "runstat: cannot run %s: %s\n", argv[i], strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    child = pid;
    if (timeout)
        alarm(timeout);

    int status = 0;
    rusage ru;
    memset(&ru, 0, sizeof ru);
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            perror("wait4");
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    alarm(0);

    double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    int code;
    char status_text[32];
    if (timed_out) {
        code = 124;
        snprintf(status_text, sizeof status_text, "timeout");
    } else if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
        snprintf(status_text, sizeof status_text, "%d", code);
    } else {
        code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        snprintf(status_text, sizeof status_text, "%d", code);
    }
    fprintf(stat_fp, "%.6f %ld %.3f %.3f %s\n", wall, ru.ru_maxrss, seconds_of(ru.ru_utime),
            seconds_of(ru.ru_stime), status_text);
    fflush(stat_fp);
    return code;
}
