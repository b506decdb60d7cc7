// Runs a command's entry (cmd_eval, cmd_dot, ...) in a child process, as the
// front door would, and gives its exit status and what it wrote: the entry
// may end the process with exit(1), which the test itself must survive.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_text.h"
#include "run_files.h"

struct entry_result {
  int status = -1;  // exit status, or -1 when the child did not exit
  std::string out;  // standard output
  std::string err;  // standard error
};

// argv[0] of the entry is args[0] (the command word). `cwd`, when not empty,
// is the directory the entry runs in.
inline entry_result run_entry(int (*entry)(int, char **), const std::vector<std::string> &args,
                              const std::string &cwd = "") {
  char out_name[] = "/tmp/entry_outXXXXXX", err_name[] = "/tmp/entry_errXXXXXX";
  int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
  unlink(out_name);
  unlink(err_name);
  entry_result r;
  if (out_fd < 0 || err_fd < 0) return r;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(99);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = entry((int)copy.size(), argv.data());
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  }
  int ws = 0;
  if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.out = slurp_fd(out_fd);
  r.err = slurp_fd(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

// A fresh directory under /tmp.
inline std::string scratch_dir() {
  char name[] = "/tmp/sprig_testXXXXXX";
  const char *d = mkdtemp(name);
  return d ? d : "";
}
