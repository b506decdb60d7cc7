// How whole runs end. A run that runs out of memory on several threads ends
// once, with "out of memory" and status 1, and leaves no temporary output;
// the progress meter on a terminal never ends a run, which writes what it
// writes without a terminal, and shows the bytes done of the total.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_text.h"
#include "run_files.h"

#ifndef SPRIG_MAIN_EXE
#error "the build defines SPRIG_MAIN_EXE"
#endif
#ifndef SPRIG_FRONT_EXE
#error "the build defines SPRIG_FRONT_EXE"
#endif

namespace {

// The hidden names of the directory: temporary outputs left behind.
std::string temporaries_in(const std::string &dir) {
  std::string found;
  for (const std::string &n : names_in(dir))
    if (n[0] == '.') found += n + " ";
  return found;
}

struct run_result {
  int status = -1;   // the exit status, or 1000 + the signal that ended it
  std::string err;   // standard error, or what the terminal showed
};

int status_of(int ws) { return WIFSIGNALED(ws) ? 1000 + WTERMSIG(ws) : WEXITSTATUS(ws); }

// In a child: the environment of the run and its words as argv.
void exec_in(const std::string &dir, const std::string &exe, const std::vector<std::string> &args,
             const std::vector<std::string> &env) {
  if (chdir(dir.c_str()) != 0) _exit(126);
  for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
  std::vector<char *> argv{const_cast<char *>(exe.c_str())};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(exe.c_str(), argv.data());
  _exit(126);
}

// Runs exe with args in dir, standard output thrown away, under an address
// space of `limit` bytes (0: none).
run_result run_plain(const std::string &dir, const std::string &exe, const std::vector<std::string> &args,
                     const std::vector<std::string> &env, rlim_t limit = 0) {
  run_result r;
  char err_name[] = "/tmp/sprig_errXXXXXX";
  int err_fd = mkstemp(err_name);
  if (err_fd < 0) return r;
  unlink(err_name);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err_fd, 2);
    if (limit) {
      struct rlimit rl = {limit, limit};
      if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(126);
    }
    exec_in(dir, exe, args, env);
  }
  int ws = 0;
  if (pid > 0 && waitpid(pid, &ws, 0) == pid) r.status = status_of(ws);
  r.err = slurp_fd(err_fd);
  close(err_fd);
  return r;
}

// The same with standard error on a terminal: r.err is what it showed.
// With out_too, standard output goes to the same terminal.
run_result run_on_terminal(const std::string &dir, const std::string &exe,
                           const std::vector<std::string> &args, const std::vector<std::string> &env,
                           bool out_too = false) {
  run_result r;
  fflush(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(126);
    dup2(null, 0);
    if (!out_too) dup2(null, 1);
    exec_in(dir, exe, args, env);
  }
  if (pid < 0) return r;
  // Until the terminal is closed by the run's end (EIO).
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.err.append(buf, (size_t)n);
  int ws = 0;
  if (waitpid(pid, &ws, 0) == pid) r.status = status_of(ws);
  close(master);
  return r;
}

// A directory with a schema, two classes, a tree, a table of 200,000 rows and
// the tables of a class each of its first 30,000 rows.
class RunEnds : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    char tmpl[] = "/tmp/sprig-ends-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    write_account_inputs(dir);
    std::string tab, few;
    for (int i = 0; i < 200000; i++) {
      const std::string row = account_row(i);
      tab += row;
      if (i < 30000) few += row;
    }
    write_text_file(dir + "/tb", tab);
    write_text_file(dir + "/few", few);
    // The tables of learn: split's outputs of the first rows (learning takes
    // longer than classifying), whose tree differs from t.
    ASSERT_EQ(run_plain(dir, SPRIG_MAIN_EXE, {"split", "s", "c", "t", "few", "yes.tab", "no.tab"}, {}).status, 0);
  }

  void TearDown() override {
    for (const std::string &n : names_in(dir)) unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
  }
};

// ---------------------------------------------------------------------------
// Out of memory on several threads: under an address-space limit near what
// the run needs, it runs out on the main thread or on a worker, at a moment
// that changes from run to run. Every run ends with status 0, or with 1 and
// "out of memory" alone, never by a signal, and leaves no temporary output.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPRIG_NO_LIMIT_TESTS 1  // the sanitizers reserve more than any such limit
#endif

TEST_F(RunEnds, OutOfMemoryOnThreadsEndsCleanly) {
#ifdef SPRIG_NO_LIMIT_TESTS
  GTEST_SKIP() << "address-space limits are left to the builds without sanitizers";
#endif
  const std::vector<std::string> commands[] = {
      {"class", "s", "c", "t", "tb"},
      {"split", "s", "c", "t", "tb", "o1", "o2"},
      {"learn", "1", "s", "c", "tree", "yes.tab", "no.tab"},
  };
  const rlim_t mb = rlim_t(1) << 20;
  for (const std::vector<std::string> &args : commands) {
    for (const char *threads : {"SPRIG_THREADS=3", "SPRIG_THREADS=8"}) {
      SCOPED_TRACE(args[0] + " " + threads);
      bool failed_once = false;
      auto check = [&](rlim_t limit) {
        run_result r = run_plain(dir, SPRIG_MAIN_EXE, args, {threads}, limit);
        SCOPED_TRACE("limit " + std::to_string(limit / mb) + " MB");
        EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err;
        EXPECT_EQ(r.err, r.status == 1 ? "out of memory\n" : "");
        EXPECT_EQ(temporaries_in(dir), "");
        failed_once |= r.status != 0;
        return r.status == 0;
      };
      // The least limit of a ladder from 8 MB up that the run fits in, then
      // limits around it, where it runs out sometimes and at various steps.
      rlim_t need = 8 * mb;
      while (!check(need) && need < (rlim_t(4) << 30)) need += need / 4;
      for (int i = 0; i < 60; i++) check(need / 2 + need * rlim_t(i * 37 % 60) / 100);
      EXPECT_TRUE(failed_once);
      for (const char *o : {"o1", "o2", "tree"}) unlink((dir + "/" + o).c_str());
    }
  }
}

// ---------------------------------------------------------------------------
// The progress meter draws on a terminal beside the run and never ends it.

TEST_F(RunEnds, MeterOnTerminalLeavesRunAlone) {
  struct front_case {
    std::vector<std::string> args;  // after "sprig"
    std::vector<std::string> outputs;
  } cases[] = {
      {{"split", "s", "c", "t", "tb", "o1", "o2"}, {"o1", "o2"}},
      {{"learn", "1", "s", "c", "tree", "yes.tab", "no.tab"}, {"tree"}},
  };
  const std::string blank = "\r" + std::string(60, ' ') + "\r";
  for (const front_case &fc : cases) {
    for (const char *threads : {"SPRIG_THREADS=1", "SPRIG_THREADS=4"}) {
      SCOPED_TRACE(fc.args[0] + " " + threads);
      // Drawn at once and every millisecond after.
      run_result plain = run_plain(dir, SPRIG_FRONT_EXE, fc.args, {threads, "SPRIG_METER_MS=1"});
      ASSERT_EQ(plain.status, 0) << plain.err;
      EXPECT_EQ(plain.err, "");
      std::vector<std::string> want;
      for (const std::string &o : fc.outputs) want.push_back(read_text_file(dir + "/" + o, "<missing>"));
      for (const std::string &o : fc.outputs) unlink((dir + "/" + o).c_str());

      run_result tty = run_on_terminal(dir, SPRIG_FRONT_EXE, fc.args, {threads, "SPRIG_METER_MS=1"});
      EXPECT_EQ(tty.status, 0) << tty.err;
      EXPECT_NE(tty.err.find("\rsprig: "), std::string::npos) << tty.err;
      // Only meter lines, the last one erased.
      ASSERT_GE(tty.err.size(), blank.size());
      EXPECT_EQ(tty.err.substr(tty.err.size() - blank.size()), blank);
      for (size_t at = 0, end; at < tty.err.size(); at = end + 1) {
        end = std::min(tty.err.find('\r', at), tty.err.size());
        std::string line = tty.err.substr(at, end - at);
        EXPECT_TRUE(line.rfind("sprig: ", 0) == 0 || line.find_first_not_of(' ') == std::string::npos) << line;
      }
      for (size_t i = 0; i < fc.outputs.size(); i++)
        EXPECT_EQ(read_text_file(dir + "/" + fc.outputs[i], "<missing>"), want[i]) << fc.outputs[i];
      EXPECT_EQ(temporaries_in(dir), "");
    }
  }
}

// Whether `text` holds a meter line with figures: "sprig: PHASE D.D of D.D
// MB (D%)", each D one or more digits; of the phase `phase` when given, and
// with `whole`, at 100% with the bytes done the same as the total.
bool has_figures(const std::string &text, const char *phase = nullptr, bool whole = false) {
  auto digits = [&](size_t *at) {
    size_t from = *at;
    while (*at < text.size() && isdigit((unsigned char)text[*at])) ++*at;
    return *at > from;
  };
  auto word = [&](size_t *at, const char *w) {
    if (text.compare(*at, strlen(w), w) != 0) return false;
    *at += strlen(w);
    return true;
  };
  for (size_t start = text.find("sprig: "); start != std::string::npos;
       start = text.find("sprig: ", start + 1)) {
    size_t at = start + 7;
    while (at < text.size() && islower((unsigned char)text[at])) at++;
    if (phase && text.compare(start + 7, at - start - 7, phase) != 0) continue;
    const size_t done_at = at + 1;
    if (!(at > start + 7 && word(&at, " ") && digits(&at) && word(&at, ".") && digits(&at)))
      continue;
    const std::string done = text.substr(done_at, at - done_at);
    const size_t total_at = at + 4;
    if (!(word(&at, " of ") && digits(&at) && word(&at, ".") && digits(&at))) continue;
    const std::string total = text.substr(total_at, at - total_at);
    const size_t percent_at = at + 5;
    if (!(word(&at, " MB (") && digits(&at) && word(&at, "%)"))) continue;
    if (!whole || (done == total && text.compare(percent_at, 4, "100%") == 0)) return true;
  }
  return false;
}

// The long steps show their bytes done of the total and the percent: the
// import's passes over the CSV, the check of each table, the learner's
// reading. The import writes the same files as without a terminal.
TEST_F(RunEnds, MeterShowsBytesAndPercent) {
  std::string csv = "name,balance,contact,limit,class\n";
  const std::string tab = read_text_file(dir + "/tb");
  for (size_t at = 0, end; at < tab.size(); at = end + 1) {
    end = tab.find('\n', at);
    char name[16], contact[16];
    int balance, limit;
    if (sscanf(tab.c_str() + at, "%15s %d %15s %d", name, &balance, contact, &limit) != 4) break;
    csv += std::string(name) + "," + std::to_string(balance) + "." + std::to_string(limit % 100) +
           "," + contact + "," + std::to_string(limit) + "," + (balance <= 500 ? "yes" : "no") + "\n";
  }
  write_text_file(dir + "/data.csv", csv);
  const std::vector<std::string> env = {"SPRIG_THREADS=1", "SPRIG_METER_MS=1"};
  namespace fs = std::filesystem;
  auto files_of = [&](const std::string &sub) {
    std::vector<std::string> texts;
    std::vector<std::string> names = names_in(dir + "/" + sub);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) texts.push_back(n + ":" + read_text_file(dir + "/" + sub + "/" + n));
    return texts;
  };
  // The names differ in every row: kept, as before the import left such a
  // column out.
  const std::vector<std::string> import = {"import", "data.csv", "--out", "proj", "--keep", "name"};
  run_result plain = run_plain(dir, SPRIG_FRONT_EXE, import, env);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  std::vector<std::string> want = files_of("proj");
  fs::remove_all(dir + "/proj");
  run_result tty = run_on_terminal(dir, SPRIG_FRONT_EXE, import, env);
  EXPECT_EQ(tty.status, 0) << tty.err;
  EXPECT_TRUE(has_figures(tty.err)) << tty.err.substr(0, 2000);
  EXPECT_NE(tty.err.find("sprig: writing "), std::string::npos);
  EXPECT_EQ(files_of("proj"), want);
  EXPECT_EQ(temporaries_in(dir), "");

  std::vector<std::string> tabs;
  for (const std::string &n : names_in(dir + "/proj"))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".tab") tabs.push_back("proj/" + n);
  std::sort(tabs.begin(), tabs.end());
  ASSERT_EQ(tabs.size(), 2u);
  const std::vector<std::string> after[] = {
      {"check", "proj/schema", tabs[0], tabs[1]},
      {"learn", "1", "proj/schema", "proj/classes", "tree", tabs[0], tabs[1]},
  };
  for (const std::vector<std::string> &args : after) {
    SCOPED_TRACE(args[0]);
    run_result r = run_on_terminal(dir, SPRIG_FRONT_EXE, args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_figures(r.err)) << r.err.substr(0, 2000);
  }

  // The tables read in chunks on several threads: the bytes the chunks read
  // are counted, though their reads leave the file's offset where it was.
  const std::vector<std::string> chunked = {"SPRIG_THREADS=4", "SPRIG_METER_MS=1", "SPRIG_CHUNK_BYTES=65536"};
  const std::vector<std::string> relearn = {"learn", "1", "proj/schema", "proj/classes", "tree4", tabs[0], tabs[1]};
  run_result r = run_on_terminal(dir, SPRIG_FRONT_EXE, relearn, chunked);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_figures(r.err, "reading")) << r.err.substr(0, 2000);
  EXPECT_EQ(read_text_file(dir + "/tree4", "<missing>"), read_text_file(dir + "/tree"));

  // predict reads the CSV (in chunks, as it is over a megabyte), classifies
  // its rows and writes them, each step to its whole size, and writes what
  // it writes without a terminal.
  for (const char *threads : {"SPRIG_THREADS=1", "SPRIG_THREADS=4"}) {
    SCOPED_TRACE(threads);
    const std::vector<std::string> predict = {"predict", "proj", "tree", "data.csv", "-o", "pred.csv"};
    run_result plain_p = run_plain(dir, SPRIG_FRONT_EXE, predict, {threads, "SPRIG_METER_MS=1"});
    ASSERT_EQ(plain_p.status, 0) << plain_p.err;
    const std::string want_p = read_text_file(dir + "/pred.csv", "<missing>");
    unlink((dir + "/pred.csv").c_str());
    run_result tty_p = run_on_terminal(dir, SPRIG_FRONT_EXE, predict, {threads, "SPRIG_METER_MS=1"});
    EXPECT_EQ(tty_p.status, 0) << tty_p.err;
    for (const char *phase : {"reading", "classifying", "writing"})
      EXPECT_TRUE(has_figures(tty_p.err, phase, true)) << phase << "\n" << tty_p.err.substr(0, 2000);
    // The warnings of the plain run, each on a line of its own.
    for (size_t at = 0, end; at < plain_p.err.size(); at = end + 1) {
      end = plain_p.err.find('\n', at);
      const std::string line = plain_p.err.substr(at, end - at);
      EXPECT_NE(tty_p.err.find("\r" + std::string(60, ' ') + "\r" + line), std::string::npos) << line;
    }
    EXPECT_EQ(read_text_file(dir + "/pred.csv", "<missing>"), want_p);
    unlink((dir + "/pred.csv").c_str());
    // Written to the terminal itself: the predictions alone, no meter.
    run_result shown = run_on_terminal(dir, SPRIG_FRONT_EXE, {"predict", "proj", "tree", "data.csv"},
                                       {threads, "SPRIG_METER_MS=1"}, true);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err.find("sprig: "), std::string::npos) << shown.err.substr(0, 2000);
    EXPECT_NE(shown.err.find("predicted"), std::string::npos);
  }
  EXPECT_EQ(temporaries_in(dir), "");
  fs::remove_all(dir + "/proj");
  unlink((dir + "/tree").c_str());
  unlink((dir + "/tree4").c_str());
}

}  // namespace
