// What the tests that run whole commands share: the names in a directory,
// everything a descriptor holds, and the account inputs of the long runs
// (a schema, two classes, a tree and the rows of a large table).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "file_text.h"

inline std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// The bytes of the file open at fd, read from its start.
inline std::string slurp_fd(int fd) {
  std::string s;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
  return s;
}

// The schema s, the classes c and the tree t of the account runs in dir.
inline void write_account_inputs(const std::string &dir) {
  write_text_file(dir + "/s", "4\nname string 8\nbalance number 7\ncontact string 7\nlimit number 5\n");
  write_text_file(dir + "/c", "class string 5 { yes, no }\n");
  write_text_file(dir + "/t",
                  "IF balance <= 500\n    IF contact = \"?\"\n        CLASSIFIED no\n"
                  "        CLASSIFIED yes\n    IF limit < balance\n        CLASSIFIED yes\n"
                  "        CLASSIFIED no\n");
}

// Row i of the account runs' tables, with its line break.
inline std::string account_row(int i) {
  static const char *const contacts[] = {"letter", "phone", "?"};
  char row[80];
  snprintf(row, sizeof row, "n%d %d %s %d\n", i, int(i * 7919LL % 3000) - 500, contacts[i % 3],
           int(i * 104729LL % 2500));
  return row;
}
