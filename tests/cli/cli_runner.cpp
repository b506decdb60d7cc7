// Runs one command-line case against the built executable and compares what
// it did with what the case expects, byte for byte.
//
//   cli_runner MAIN CASE FIXTURES [SPRIG]
//
// MAIN is the classic executable, CASE a case file, FIXTURES the directory of
// shared input files, SPRIG the front-door executable. The program is started
// in a fresh temporary directory, through a symbolic link under the name the
// case gives: to SPRIG when that name's last part is "sprig", else to MAIN.
//
// A case file is a list of directives, one a line. Lines starting with '#'
// and empty lines are comments. Some directives are followed by a block: the
// lines directly after them that start with '|'. "| text" is the line "text"
// and a lone "|" an empty line; each block line ends with a newline, except
// that a line "\ no newline" after the block removes the last one.
//
//   prog NAME              start under NAME, which may hold directories
//                          (default "main")
//   args WORD ...          further arguments, split at blanks
//   arg TEXT               one further argument: the rest of the line as it
//                          stands ("arg" alone is the empty argument)
//   stdin                  standard input: the block (default: empty)
//   stdin < FIXTURE        standard input: a fixture file
//   stdin closed           start with standard input closed
//   stdin from NAME        standard input: the file or directory NAME of the
//                          working directory, opened for reading
//   stdout > PATH          send standard output to PATH (e.g. /dev/full)
//                          instead of comparing it
//   stdout closed          start with standard output closed
//   env NAME=VALUE         set an environment variable for the run
//   limit fsize N          run under a file size limit of N bytes
//   umask MODE             run with this umask (octal)
//   dir NAME               a directory (with its parents)
//   file NAME              an input file holding the block
//   file NAME < FIXTURE    an input file copied from a fixture
//   symlink NAME TARGET    a symbolic link NAME whose content is TARGET
//   chmod NAME MODE        set a file's permission bits (octal) before the run
//   status N               expected exit status (default 0)
//   stdout                 expected standard output: the block (default: empty)
//   stderr                 expected standard error: the block (default: empty)
//   outfile NAME           a file expected after the run, holding the block
//   outfile NAME < FIXTURE the same, with a fixture's content
//   nofile NAME            a file that must not exist after the run
//   mode NAME MODE         a file whose permission bits (octal) after the
//                          run must be MODE
//   onlyfiles NAME ...     after the run the directory holds exactly these
//                          names besides the program links (no leftover
//                          temporary file)
//   then                   ends one run and begins the next, in the same
//                          directory: its files are there, and the next
//                          run's own "file" lines are added before it starts
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

struct named_text {
  std::string name;
  std::string text;
};

struct cli_run {
  std::string prog = "main";
  std::vector<std::string> args;
  std::string stdin_text;
  bool stdin_closed = false;
  std::string stdin_from;   // non-empty: standard input is opened from there
  std::string stdout_path;  // non-empty: standard output goes there
  bool stdout_closed = false;
  std::vector<named_text> files;
  std::vector<std::string> dirs;
  std::vector<std::string> env;
  long long fsize_limit = -1;  // no limit
  int umask_bits = -1;         // the runner's own
  std::vector<std::pair<std::string, std::string>> symlinks;  // name, target
  std::vector<std::pair<std::string, int>> chmods;
  int status = 0;
  std::string want_stdout;
  std::string want_stderr;
  std::vector<named_text> outfiles;
  std::vector<std::string> nofiles;
  std::vector<std::pair<std::string, int>> modes;
  bool check_only = false;
  std::vector<std::string> only;
};

[[noreturn]] static void fail_setup(const std::string &what) {
  fprintf(stderr, "cli_runner: %s\n", what.c_str());
  exit(2);
}

static bool read_file(const std::string &path, std::string *text) {
  FILE *fp = fopen(path.c_str(), "rb");
  if (!fp) return false;
  text->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text->append(buf, n);
  fclose(fp);
  return true;
}

static void write_file(const std::string &path, const std::string &text) {
  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp || fwrite(text.data(), 1, text.size(), fp) != text.size() || fclose(fp) != 0)
    fail_setup("cannot write " + path);
}

// Creates the directories leading to `path` (relative to the current one).
static void make_parents(const std::string &path) {
  for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
    std::string dir = path.substr(0, i);
    if (!dir.empty() && mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      fail_setup("cannot make directory " + dir);
  }
}

static std::vector<std::string> split_words(const std::string &s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') j++;
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

struct case_reader {
  std::vector<std::string> lines;
  size_t pos = 0;
  std::string case_name;
  std::string fixtures;

  [[noreturn]] void bad(const std::string &what) {
    fail_setup(case_name + ":" + std::to_string(pos) + ": " + what);
  }

  // The block after a directive.
  std::string block() {
    std::string text;
    while (pos < lines.size() && !lines[pos].empty() && lines[pos][0] == '|') {
      const std::string &l = lines[pos++];
      if (l.size() > 1 && l[1] != ' ') bad("block line must start with \"| \"");
      if (l.size() > 2) text += l.substr(2);
      text += '\n';
    }
    if (pos < lines.size() && lines[pos] == "\\ no newline") {
      if (text.empty()) bad("\"\\ no newline\" without a block");
      text.pop_back();
      pos++;
    }
    return text;
  }

  std::string fixture(const std::string &name) {
    std::string text;
    if (!read_file(fixtures + "/" + name, &text)) bad("no fixture " + name);
    return text;
  }

  // "NAME" followed by a block, or "NAME < FIXTURE".
  named_text content(const std::string &rest) {
    std::vector<std::string> w = split_words(rest);
    if (w.size() == 1) return {w[0], block()};
    if (w.size() == 3 && w[1] == "<") return {w[0], fixture(w[2])};
    bad("expected NAME or NAME < FIXTURE");
  }
};

static std::vector<cli_run> read_case(const std::string &path, const std::string &fixtures) {
  std::string text;
  if (!read_file(path, &text)) fail_setup("cannot read " + path);
  case_reader r;
  r.case_name = path;
  r.fixtures = fixtures;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    r.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  std::vector<cli_run> runs(1);
  while (r.pos < r.lines.size()) {
    std::string line = r.lines[r.pos++];
    if (line.empty() || line[0] == '#') continue;
    if (line == "then") {
      runs.emplace_back();
      continue;
    }
    cli_run &c = runs.back();
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::vector<std::string> w = split_words(rest);
    if (key == "prog" && w.size() == 1) {
      c.prog = w[0];
    } else if (key == "args") {
      c.args.insert(c.args.end(), w.begin(), w.end());
    } else if (key == "arg") {
      c.args.push_back(rest);
    } else if (key == "stdin") {
      if (w.empty())
        c.stdin_text = r.block();
      else if (w.size() == 1 && w[0] == "closed")
        c.stdin_closed = true;
      else if (w.size() == 2 && w[0] == "<")
        c.stdin_text = r.fixture(w[1]);
      else if (w.size() == 2 && w[0] == "from")
        c.stdin_from = w[1];
      else
        r.bad("bad stdin directive");
    } else if (key == "stdout" && w.size() == 2 && w[0] == ">") {
      c.stdout_path = w[1];
    } else if (key == "stdout" && w.size() == 1 && w[0] == "closed") {
      c.stdout_closed = true;
    } else if (key == "stdout" && w.empty()) {
      c.want_stdout = r.block();
    } else if (key == "stderr" && w.empty()) {
      c.want_stderr = r.block();
    } else if (key == "status" && w.size() == 1) {
      c.status = atoi(w[0].c_str());
    } else if (key == "env" && w.size() == 1 && w[0].find('=') != std::string::npos) {
      c.env.push_back(w[0]);
    } else if (key == "limit" && w.size() == 2 && w[0] == "fsize") {
      c.fsize_limit = atoll(w[1].c_str());
    } else if (key == "umask" && w.size() == 1) {
      c.umask_bits = int(strtol(w[0].c_str(), nullptr, 8));
    } else if (key == "symlink" && w.size() == 2) {
      c.symlinks.emplace_back(w[0], w[1]);
    } else if (key == "chmod" && w.size() == 2) {
      c.chmods.emplace_back(w[0], int(strtol(w[1].c_str(), nullptr, 8)));
    } else if (key == "mode" && w.size() == 2) {
      c.modes.emplace_back(w[0], int(strtol(w[1].c_str(), nullptr, 8)));
    } else if (key == "onlyfiles") {
      c.check_only = true;
      c.only.insert(c.only.end(), w.begin(), w.end());
    } else if (key == "dir" && w.size() == 1) {
      c.dirs.push_back(w[0]);
    } else if (key == "file") {
      c.files.push_back(r.content(rest));
    } else if (key == "outfile") {
      c.outfiles.push_back(r.content(rest));
    } else if (key == "nofile" && w.size() == 1) {
      c.nofiles.push_back(w[0]);
    } else {
      r.bad("unknown directive: " + line);
    }
  }
  return runs;
}

// One line of a text shown so that blanks at its end, control characters
// and the presence of its newline can all be seen: "$" marks the newline.
static std::string visible(const std::string &line, bool has_newline) {
  std::string out;
  for (unsigned char ch : line) {
    if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\\') {
      out += "\\\\";
    } else if (ch < 32 || ch >= 127) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out += char(ch);
    }
  }
  out += has_newline ? "$" : "[no newline at end]";
  return out;
}

static std::vector<std::string> visible_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool nl = end != std::string::npos;
    if (!nl) end = text.size();
    lines.push_back(visible(text.substr(start, end - start), nl));
    start = end + 1;
  }
  return lines;
}

static void show_difference(const std::string &what, const std::string &want,
                            const std::string &got) {
  std::vector<std::string> w = visible_lines(want), g = visible_lines(got);
  size_t n = w.size() > g.size() ? w.size() : g.size();
  size_t first = n;
  for (size_t i = 0; i < n && first == n; i++)
    if (i >= w.size() || i >= g.size() || w[i] != g[i]) first = i;
  printf("MISMATCH in %s (line ends shown as $; first difference at line %zu)\n",
         what.c_str(), first + 1);
  printf("--- expected (%zu bytes)\n", want.size());
  for (size_t i = 0; i < w.size(); i++)
    printf("%c%4zu  %s\n", i < g.size() && w[i] == g[i] ? ' ' : '-', i + 1, w[i].c_str());
  printf("+++ actual (%zu bytes)\n", got.size());
  for (size_t i = 0; i < g.size(); i++)
    printf("%c%4zu  %s\n", i < w.size() && w[i] == g[i] ? ' ' : '+', i + 1, g[i].c_str());
}

static int remove_tree(const std::string &dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  return system(cmd.c_str());
}

// The program links made so far, by the first part of their names.
static std::vector<std::string> prog_links;

// The names in the working directory must be exactly those of "onlyfiles",
// besides the program links.
static int check_only_names(const cli_run &c, const std::string &work) {
  std::vector<std::string> want = c.only, got;
  for (const std::string &l : prog_links) {
    bool listed = false;
    for (const std::string &w : want) listed = listed || w == l;
    if (!listed) want.push_back(l);
  }
  DIR *d = opendir(work.c_str());
  if (!d) fail_setup("cannot list " + work);
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") got.push_back(n);
  }
  closedir(d);
  int failures = 0;
  for (const std::string &n : got) {
    bool listed = false;
    for (const std::string &w : want) listed = listed || w == n;
    if (!listed) {
      printf("MISMATCH: unexpected file %s in the directory\n", n.c_str());
      failures++;
    }
  }
  for (const std::string &w : want) {
    bool found = false;
    for (const std::string &n : got) found = found || w == n;
    if (!found) {
      printf("MISMATCH: file %s is missing from the directory\n", w.c_str());
      failures++;
    }
  }
  return failures;
}

// Runs the program once as `c` says, in the current directory `work` under
// `root`, and reports every way in which it did not do what was expected.
// Returns the number of mismatches.
static int run_one(const cli_run &c, const std::string &root, const std::string &work,
                   const char *main_path, const char *sprig_path) {
  for (const std::string &d : c.dirs) {
    make_parents(d + "/");
  }
  for (const named_text &f : c.files) {
    make_parents(f.name);
    write_file(f.name, f.text);
  }
  for (const auto &l : c.symlinks) {
    make_parents(l.first);
    unlink(l.first.c_str());
    if (symlink(l.second.c_str(), l.first.c_str()) != 0) fail_setup("cannot link " + l.first);
  }
  for (const auto &m : c.chmods)
    if (chmod(m.first.c_str(), mode_t(m.second)) != 0) fail_setup("cannot chmod " + m.first);
  if (c.prog.empty() || c.prog[0] == '/') fail_setup("prog must be a relative name");
  struct stat st;
  if (lstat(c.prog.c_str(), &st) != 0) {
    make_parents(c.prog);
    size_t slash = c.prog.rfind('/');
    bool front = c.prog.substr(slash == std::string::npos ? 0 : slash + 1) == "sprig";
    if (front && !sprig_path) fail_setup("no sprig executable given");
    if (symlink(front ? sprig_path : main_path, c.prog.c_str()) != 0)
      fail_setup("cannot link " + c.prog);
    prog_links.push_back(c.prog.substr(0, c.prog.find('/')));
  }
  std::string stdin_path = root + "/stdin", stdout_path = root + "/stdout",
              stderr_path = root + "/stderr";
  write_file(stdin_path, c.stdin_text);

  std::string exec_path = "./" + c.prog;
  std::vector<char *> child_argv;
  child_argv.push_back(const_cast<char *>(c.prog.c_str()));
  for (const std::string &a : c.args) child_argv.push_back(const_cast<char *>(a.c_str()));
  child_argv.push_back(nullptr);

  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) fail_setup("cannot fork");
  if (pid == 0) {
    int in = open(c.stdin_from.empty() ? stdin_path.c_str() : c.stdin_from.c_str(), O_RDONLY);
    std::string out_path = c.stdout_path.empty() ? stdout_path : c.stdout_path;
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
    if (c.stdin_closed) close(0);
    if (c.stdout_closed) close(1);
    for (const std::string &e : c.env) putenv(const_cast<char *>(e.c_str()));
    if (c.umask_bits >= 0) umask(mode_t(c.umask_bits));
    if (c.fsize_limit >= 0) {
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = rlim_t(c.fsize_limit);
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
    }
    alarm(60);  // a safety net against a hanging program, not a time limit
    execv(exec_path.c_str(), child_argv.data());
    _exit(127);
  }
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) != pid) fail_setup("waitpid failed");

  int failures = 0;
  if (WIFSIGNALED(wstatus)) {
    printf("MISMATCH: killed by signal %d (%s), expected exit status %d\n",
           WTERMSIG(wstatus), strsignal(WTERMSIG(wstatus)), c.status);
    failures++;
  } else if (WEXITSTATUS(wstatus) != c.status) {
    printf("MISMATCH: exit status %d, expected %d\n", WEXITSTATUS(wstatus), c.status);
    failures++;
  }
  std::string got;
  if (c.stdout_path.empty() && !c.stdout_closed) {
    read_file(stdout_path, &got);
    if (got != c.want_stdout) {
      show_difference("standard output", c.want_stdout, got);
      failures++;
    }
  }
  read_file(stderr_path, &got);
  if (got != c.want_stderr) {
    show_difference("standard error", c.want_stderr, got);
    failures++;
  }
  for (const named_text &f : c.outfiles) {
    if (!read_file(work + "/" + f.name, &got)) {
      printf("MISMATCH: output file %s is missing\n", f.name.c_str());
      failures++;
    } else if (got != f.text) {
      show_difference("file " + f.name, f.text, got);
      failures++;
    }
  }
  for (const std::string &name : c.nofiles) {
    if (lstat((work + "/" + name).c_str(), &st) == 0) {
      printf("MISMATCH: file %s exists but should not\n", name.c_str());
      failures++;
    }
  }
  for (const auto &m : c.modes) {
    if (stat((work + "/" + m.first).c_str(), &st) != 0) {
      printf("MISMATCH: file %s is missing\n", m.first.c_str());
      failures++;
    } else if (int(st.st_mode & 07777) != m.second) {
      printf("MISMATCH: file %s has mode %03o, expected %03o\n", m.first.c_str(),
             unsigned(st.st_mode & 07777), unsigned(m.second));
      failures++;
    }
  }
  if (c.check_only) failures += check_only_names(c, work);
  return failures;
}

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) fail_setup("usage: cli_runner MAIN CASE FIXTURES [SPRIG]");
  char main_path[4096], sprig_buf[4096];
  if (!realpath(argv[1], main_path)) fail_setup(std::string("no executable ") + argv[1]);
  const char *sprig_path = nullptr;
  if (argc == 5) {
    if (!realpath(argv[4], sprig_buf)) fail_setup(std::string("no executable ") + argv[4]);
    sprig_path = sprig_buf;
  }
  std::vector<cli_run> runs = read_case(argv[2], argv[3]);

  const char *tmp = getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/sprig-cli-XXXXXX";
  std::vector<char> root_buf(root.begin(), root.end());
  root_buf.push_back('\0');
  if (!mkdtemp(root_buf.data())) fail_setup("cannot make a temporary directory");
  root = root_buf.data();
  std::string work = root + "/work";
  if (mkdir(work.c_str(), 0777) != 0) fail_setup("cannot make " + work);
  if (chdir(work.c_str()) != 0) fail_setup("cannot enter " + work);

  int failures = 0;
  for (size_t i = 0; i < runs.size(); i++) {
    int f = run_one(runs[i], root, work, main_path, sprig_path);
    if (f && runs.size() > 1) printf("(in run %zu of %zu)\n", i + 1, runs.size());
    failures += f;
  }

  if (chdir("/") != 0) fail_setup("cannot leave " + work);
  if (failures) {
    printf("case %s failed; its directory is kept: %s\n", argv[2], root.c_str());
    return 1;
  }
  remove_tree(root);
  return 0;
}
