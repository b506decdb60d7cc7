// Outputs are replaced whole or not at all: a split stopped at any moment
// leaves each output with its old content or its complete new content, a
// stopping signal that can be caught leaves no temporary file behind, and
// two runs at once on the same outputs both give complete files.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "file_text.h"
#include "run_files.h"
#include "main.h"
#include "start.h"

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void sleep_for(double seconds) {
  struct timespec ts;
  ts.tv_sec = time_t(seconds);
  ts.tv_nsec = long((seconds - double(ts.tv_sec)) * 1e9);
  nanosleep(&ts, nullptr);
}

// A directory with the inputs of a split of many rows into o1 and o2.
class SplitOutputs : public ::testing::Test {
 protected:
  std::string dir;
  std::string new1, new2;                 // the complete outputs
  std::string other1, other2;             // those of the table tb2
  const std::string old1 = "old first\n", old2 = "old second\n";
  double duration = 0;                    // of one whole run

  void SetUp() override {
    char tmpl[] = "/tmp/sprig-outputs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    write_account_inputs(dir);
    std::string tab, tab2;
    for (int i = 0; i < 150000; i++) {
      const std::string row = account_row(i);
      tab += row;
      if (i % 3 == 0) tab2 += row;
    }
    write_text_file(dir + "/tb", tab);
    write_text_file(dir + "/tb2", tab2);
    ASSERT_EQ(wait_status(start_split("r1", "r2", "tb2")), 0);
    other1 = read_text_file(dir + "/r1", "<missing>");
    other2 = read_text_file(dir + "/r2", "<missing>");
    double start = now();
    ASSERT_EQ(wait_status(start_split("r1", "r2")), 0);
    duration = now() - start;
    new1 = read_text_file(dir + "/r1", "<missing>");
    new2 = read_text_file(dir + "/r2", "<missing>");
    ASSERT_GT(new1.size(), 100000u);
    ASSERT_GT(new2.size(), 100000u);
    unlink((dir + "/r1").c_str());
    unlink((dir + "/r2").c_str());
  }

  void TearDown() override {
    for (const std::string &n : names_in(dir)) unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
  }

  // Runs `split s c t tb OUT1 OUT2` in a child process in the directory.
  pid_t start_split(const char *out1, const char *out2, const char *table = "tb") {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null < 0 || chdir(dir.c_str()) != 0) _exit(126);
      dup2(null, 1);
      start_run();
      char w0[] = "split", w1[] = "s", w2[] = "c", w3[] = "t";
      std::string w4 = table, o1 = out1, o2 = out2;
      char *argv[] = {w0, w1, w2, w3, w4.data(), o1.data(), o2.data(), nullptr};
      set_progname("split");
      exit(run_command(7, argv));
    }
    return pid;
  }

  // The child's exit status, or 1000 + the signal that ended it.
  static int wait_status(pid_t pid) {
    int ws = 0;
    if (waitpid(pid, &ws, 0) != pid) return -1;
    return WIFSIGNALED(ws) ? 1000 + WTERMSIG(ws) : WEXITSTATUS(ws);
  }

  void put_old_outputs() {
    write_text_file(dir + "/o1", old1);
    write_text_file(dir + "/o2", old2);
  }

  // Names of the directory other than the inputs and the outputs.
  std::vector<std::string> leftovers() {
    std::vector<std::string> extra;
    for (const std::string &n : names_in(dir))
      if (n != "s" && n != "c" && n != "t" && n != "tb" && n != "tb2" && n != "o1" && n != "o2")
        extra.push_back(n);
    return extra;
  }

  bool temporary_seen() {
    for (const std::string &n : names_in(dir))
      if (n[0] == '.') return true;
    return false;
  }

  // Each output old or new, never a part; the second new only after the
  // first; with a signal that can be caught, no temporary file left.
  void check_outputs(int sig, const std::string &when) {
    std::string got1 = read_text_file(dir + "/o1", "<missing>"), got2 = read_text_file(dir + "/o2", "<missing>");
    SCOPED_TRACE(when);
    EXPECT_TRUE(got1 == old1 || got1 == new1) << "o1 holds " << got1.size() << " bytes";
    EXPECT_TRUE(got2 == old2 || got2 == new2) << "o2 holds " << got2.size() << " bytes";
    if (got2 == new2) {
      EXPECT_EQ(got1, new1);
    }
    std::vector<std::string> extra = leftovers();
    if (sig == SIGKILL) {
      for (const std::string &n : extra) unlink((dir + "/" + n).c_str());
    } else {
      EXPECT_TRUE(extra.empty()) << "left behind: " << (extra.empty() ? "" : extra[0]);
    }
  }

  // A run that could not be started is a failure, and never a pid to
  // signal: kill(-1, ...) would reach every process there is.
  void kill_at(int sig, double delay, const std::string &when) {
    put_old_outputs();
    pid_t pid = start_split("o1", "o2");
    ASSERT_GT(pid, 0) << "fork: " << strerror(errno);
    sleep_for(delay);
    kill(pid, sig);
    int status = wait_status(pid);
    EXPECT_TRUE(status == 0 || status == 1000 + sig) << when << ": status " << status;
    check_outputs(sig, when);
  }

  // Stops the run while a temporary output is being written.
  void kill_while_writing(int sig, int nth, const std::string &when) {
    put_old_outputs();
    pid_t pid = start_split("o1", "o2");
    ASSERT_GT(pid, 0) << "fork: " << strerror(errno);
    int seen = 0, ws = 0;
    bool was = false;
    // Until the nth temporary file shows up, or the run ends first.
    while (waitpid(pid, &ws, WNOHANG) == 0) {
      bool is = temporary_seen();
      if (is && !was && ++seen == nth) break;
      was = is;
      sleep_for(0.0001);
    }
    int status = 0;
    if (seen == nth) {
      kill(pid, sig);
      status = wait_status(pid);
    } else {
      status = WIFSIGNALED(ws) ? 1000 + WTERMSIG(ws) : WEXITSTATUS(ws);
    }
    EXPECT_TRUE(status == 0 || status == 1000 + sig) << when << ": status " << status;
    check_outputs(sig, when);
  }
};

TEST_F(SplitOutputs, StoppedRunLeavesOldOrNewFiles) {
  for (int sig : {SIGKILL, SIGTERM}) {
    std::string name = strsignal(sig);
    for (double f : {0.05, 0.4, 0.7, 0.9})
      kill_at(sig, duration * f, name + " at " + std::to_string(f) + " of a run");
    kill_while_writing(sig, 1, name + " while writing o1");
    kill_while_writing(sig, 2, name + " while writing o2");
  }
  kill_while_writing(SIGINT, 1, "SIGINT while writing o1");
  kill_while_writing(SIGHUP, 2, "SIGHUP while writing o2");
  // The meter takes no timer signal: one from outside still cleans up.
  kill_while_writing(SIGALRM, 1, "SIGALRM while writing o1");
}

TEST_F(SplitOutputs, CompleteRunReplacesBoth) {
  put_old_outputs();
  chmod((dir + "/o2").c_str(), 0604);
  ASSERT_EQ(wait_status(start_split("o1", "o2")), 0);
  EXPECT_EQ(read_text_file(dir + "/o1", "<missing>"), new1);
  EXPECT_EQ(read_text_file(dir + "/o2", "<missing>"), new2);
  struct stat st;
  ASSERT_EQ(stat((dir + "/o2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_TRUE(leftovers().empty());
}

// Two runs at once on the same outputs, of two tables: each output is the
// complete output of one of them.
TEST_F(SplitOutputs, TwoRunsAtOnceGiveCompleteFiles) {
  // The second starts at once, or while the first is writing.
  for (double stagger : {0.0, 0.5, 0.7, 0.9}) {
    SCOPED_TRACE(stagger);
    put_old_outputs();
    pid_t a = start_split("o1", "o2");
    sleep_for(duration * stagger);
    pid_t b = start_split("o1", "o2", "tb2");
    EXPECT_EQ(wait_status(a), 0);
    EXPECT_EQ(wait_status(b), 0);
    std::string got1 = read_text_file(dir + "/o1", "<missing>"), got2 = read_text_file(dir + "/o2", "<missing>");
    EXPECT_TRUE(got1 == new1 || got1 == other1) << "o1 holds " << got1.size() << " bytes";
    EXPECT_TRUE(got2 == new2 || got2 == other2) << "o2 holds " << got2.size() << " bytes";
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace
