// `sprig dot` and `sprig rules`.
#include "tree_draw.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db_io.h"
#include "par_read.h"
#include "dt_io.h"
#include "dt_util.h"
#include "gen_io.h"
#include "outputs.h"
#include "reads.h"
#include "start.h"

extern char **environ;

// ---------------------------------------------------------------------------
// DOT.

// Light colours that keep black text readable, class i taking colour i.
static const char *const palette[] = {
    "#8dd3c7", "#ffffb3", "#bebada", "#fb8072", "#80b1d3", "#fdb462",
    "#b3de69", "#fccde5", "#d9d9d9", "#bc80bd", "#ccebc5", "#ffed6f",
};
enum { PALETTE_SIZE = sizeof palette / sizeof palette[0] };

const char *class_colour(class_no cn) {
  return palette[(cn < 0 ? 0 : cn) % PALETTE_SIZE];
}

int utf8_length(const unsigned char *p) {
  int n;
  unsigned min;
  unsigned cp;
  if (p[0] >= 0xc2 && p[0] <= 0xdf) {
    n = 2, cp = p[0] & 0x1f, min = 0x80;
  } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
    n = 3, cp = p[0] & 0x0f, min = 0x800;
  } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
    n = 4, cp = p[0] & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (int i = 1; i < n; i++) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Appends the character at *p, which is no printable ASCII, as shown: a
// well-formed UTF-8 sequence as it is, any other byte (a control character,
// NUL and DEL among them, a byte outside UTF-8) as `backslash` and three
// octal digits. Moves *p past what it took. The text ends in a NUL, which no
// UTF-8 sequence runs over.
static void append_unprintable(std::string *d, const unsigned char **p, const char *backslash) {
  unsigned c = **p;
  int n = c >= 0x80 ? utf8_length(*p) : 0;
  if (n > 0) {
    d->append(reinterpret_cast<const char *>(*p), (size_t)n);
    *p += n;
    return;
  }
  char oct[8];
  snprintf(oct, sizeof oct, "%03o", c);
  *d += backslash;
  *d += oct;
  ++*p;
}

// `s` as a DOT string: double quotes and backslashes escaped, a line break
// as DOT's "\n", any other control character and any byte outside well-formed
// UTF-8 shown as a backslash and three octal digits.
static std::string dot_string(const std::string &s) {
  std::string d = "\"";
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s.c_str());
  const unsigned char *end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c == '"' || c == '\\') {
      d += '\\';
      d += (char)c;
      p++;
    } else if (c == '\n') {
      d += "\\n";
      p++;
    } else if (c >= 0x20 && c < 0x7f) {
      d += (char)c;
      p++;
    } else {
      // DOT reads "\\" as the one backslash the picture shows.
      append_unprintable(&d, &p, "\\\\");
    }
  }
  return d + "\"";
}

// `s` as a rule shows it: control characters (a line break too) and bytes
// outside well-formed UTF-8 as a backslash and three octal digits, as the
// picture shows them, so that every rule stays one line of text.
static std::string rule_text(const std::string &s) {
  std::string d;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s.c_str());
  const unsigned char *end = p + s.size();
  while (p < end) {
    if (*p >= 0x20 && *p < 0x7f)
      d += (char)*p++;
    else
      append_unprintable(&d, &p, "\\");
  }
  return d;
}

// Columns a text takes: its UTF-8 characters.
static size_t text_columns(const std::string &s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// `s` broken into lines of about DOT_WRAP_COLUMNS: a blank where the line
// would grow longer becomes a line break; a word longer than that stands on
// a line of its own. Every other byte, other blanks and line breaks of `s`
// among them, stays as it is.
enum { DOT_WRAP_COLUMNS = 24 };
static std::string wrapped(const std::string &s) {
  std::string out;
  size_t cols = 0;  // of the line so far
  for (size_t at = 0; at <= s.size();) {
    size_t end = s.find_first_of(" \n", at);
    if (end == std::string::npos) end = s.size();
    std::string word = s.substr(at, end - at);
    size_t w = text_columns(word);
    if (at > 0 && s[at - 1] == ' ') {
      // The blank before the word: a break when the word would pass the width.
      if (cols > 0 && cols + 1 + w > DOT_WRAP_COLUMNS) {
        out += '\n';
        cols = 0;
      } else {
        out += ' ';
        cols++;
      }
    }
    out += word;
    cols += w;
    if (end < s.size() && s[end] == '\n') {
      out += '\n';
      cols = 0;
    }
    at = end + 1;
  }
  return out;
}

// A leaf's rows and their classes: "14 rows" and "no 10, yes 4", the classes
// with rows in class order.
static std::string leaf_rows_text(const display_names *dn, const std::vector<long long> *counts) {
  long long total = 0;
  std::string classes;
  if (counts)
    for (size_t c = 0; c < counts->size(); c++) {
      if ((*counts)[c] == 0) continue;
      total += (*counts)[c];
      if (!classes.empty()) classes += ", ";
      classes += class_shown(dn, (class_no)c) + " " + std::to_string((*counts)[c]);
    }
  std::string s = std::to_string(total) + (total == 1 ? " row" : " rows");
  if (!classes.empty()) s += "\n" + wrapped(classes);
  return s;
}

void print_tree_dot(FILE *fp, const decision_tree *dt, const display_names *dn,
                    const node_class_rows *rows) {
  // Node numbers in pre-order, child 0 first.
  std::vector<const tree_node *> order;
  std::unordered_map<const tree_node *, int> id;
  std::vector<const tree_node *> todo;
  if (dt->tree) todo.push_back(dt->tree);
  while (!todo.empty()) {
    const tree_node *tn = todo.back();
    todo.pop_back();
    id[tn] = (int)order.size();
    order.push_back(tn);
    for (int i = tn->nos_children - 1; i >= 0; i--)
      if (tn->children[i]) todo.push_back(tn->children[i]);
  }
  fputs("digraph tree {\n", fp);
  fputs("    node [fontname=\"Helvetica\"];\n", fp);
  fputs("    edge [fontname=\"Helvetica\"];\n", fp);
  for (const tree_node *tn : order) {
    int n = id[tn];
    if (is_leaf(tn->dec)) {
      class_no c = tn->dec.inf.c_c.choice;
      std::string label = wrapped(class_shown(dn, c)) + "\n" + std::to_string(tn->dec.inf.c_c.cf) + "%";
      if (rows) {
        auto it = rows->find(tn);
        label += "\n" + leaf_rows_text(dn, it == rows->end() ? nullptr : &it->second);
      }
      fprintf(fp, "    n%d [shape=box, style=\"rounded,filled\", fillcolor=\"%s\", label=%s];\n",
              n, class_colour(c), dot_string(label).c_str());
      continue;
    }
    fprintf(fp, "    n%d [shape=box, label=%s];\n", n,
            dot_string(wrapped(shown_test(dn, tn->dec))).c_str());
    int missing = missing_child(tn->dec);
    for (int i = 0; i < tn->nos_children; i++)
      if (tn->children[i])
        fprintf(fp, "    n%d -> n%d [label=\"%s%s\"];\n", n, id[tn->children[i]],
                i == 0 ? "yes" : "no", i == missing ? " or missing" : "");
  }
  fputs("}\n", fp);
}

// ---------------------------------------------------------------------------
// Rules.

void print_tree_rules(FILE *fp, const decision_tree *dt, const display_names *dn,
                      table *tabs) {
  node_class_rows rows;
  if (tabs) count_node_rows(dt, tabs, &rows);
  // Pre-order, child 0 first; `path` holds the conditions from the root.
  struct condition {
    std::string text;
    bool or_missing;  // it says "or missing", and is bracketed among others
  };
  struct item {
    const tree_node *tn;
    size_t depth;    // number of conditions above the node
    condition cond;  // the condition of the edge into the node
  };
  std::vector<condition> path;
  std::vector<item> todo;
  if (dt->tree) todo.push_back({dt->tree, 0, {"", false}});
  while (!todo.empty()) {
    item it = std::move(todo.back());
    todo.pop_back();
    path.resize(it.depth > 0 ? it.depth - 1 : 0);
    if (it.depth > 0) path.push_back(std::move(it.cond));
    const tree_node *tn = it.tn;
    if (!is_leaf(tn->dec)) {
      int missing = missing_child(tn->dec);
      for (int i = tn->nos_children - 1; i >= 0; i--)
        if (tn->children[i])
          todo.push_back({tn->children[i], it.depth + 1, {shown_condition(dn, tn->dec, i), i == missing}});
      continue;
    }
    fputs("IF ", fp);
    if (path.empty()) fputs("true", fp);
    for (size_t k = 0; k < path.size(); k++) {
      if (k > 0) fputs(" AND ", fp);
      bool bracket = path[k].or_missing && path.size() > 1;
      fprintf(fp, bracket ? "(%s)" : "%s", rule_text(path[k].text).c_str());
    }
    class_no choice = tn->dec.inf.c_c.choice;
    fprintf(fp, " THEN %s (%d%%", rule_text(class_shown(dn, choice)).c_str(), tn->dec.inf.c_c.cf);
    if (tabs) {
      long long reach = 0, right = 0;
      auto at = rows.find(tn);
      if (at != rows.end()) {
        for (long long v : at->second) reach += v;
        if (choice >= 0 && (size_t)choice < at->second.size()) right = at->second[(size_t)choice];
      }
      fprintf(fp, ", %lld %s", reach, reach == 1 ? "row" : "rows");
      if (reach > 0) fprintf(fp, ", %.1f%% right", 100.0 * (double)right / (double)reach);
    }
    fputs(")\n", fp);
  }
  if (tabs) {
    fputc('\n', fp);
    print_importance(fp, attribute_importance(dt, rows), dn);
  }
}

void print_importance(FILE *fp, const std::vector<attr_share> &shares, const display_names *dn) {
  if (shares.empty()) {
    fputs("attribute importance: the tests gain no information over these rows\n", fp);
    return;
  }
  fputs("attribute importance (share of the information gained):\n", fp);
  size_t w = 0;
  for (const attr_share &s : shares) w = std::max(w, text_columns(rule_text(attr_shown(dn, s.attr))));
  for (const attr_share &s : shares) {
    std::string name = rule_text(attr_shown(dn, s.attr));
    fprintf(fp, "  %s", name.c_str());
    for (size_t i = text_columns(name); i < w; i++) fputc(' ', fp);
    fprintf(fp, "  %5.1f%%\n", 100.0 * s.share);
  }
}

// ---------------------------------------------------------------------------
// The commands.

[[noreturn]] static void dot_usage() {
  fputs("usage: sprig dot schema classes tree [tab1 ...] [--svg FILE] [--png FILE]\n", stderr);
  exit(1);
}

[[noreturn]] static void rules_usage() {
  fputs("usage: sprig rules schema classes tree [tab1 ...]\n", stderr);
  exit(1);
}

// A pipe whose two ends are closed in programs this one starts, and are
// none of the standard descriptors (which may be closed when this one is
// started), so that they can be moved onto 0 and 1 of a child.
static int child_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  for (int i = 0; i < 2; i++) {
    if (fds[i] > 2) continue;
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int err = errno;
    close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      close(fds[1 - i]);
      errno = err;
      return -1;
    }
  }
  return 0;
}

// Sends `text` to `to_dot` and copies what comes back from `from_dot` to
// `fp` (only up to a failed write, which `fp` then holds), until dot closes
// its output. Both descriptors are closed. Gives 1 when all of `text` went
// out, 0 when dot stopped reading early or the pipes failed.
static int exchange_with_dot(const std::string &text, int to_dot, int from_dot, FILE *fp) {
  fcntl(to_dot, F_SETFL, fcntl(to_dot, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  int sending = 1, ok = 1;
  char buf[65536];
  for (;;) {
    struct pollfd pf[2] = {{from_dot, POLLIN, 0}, {to_dot, POLLOUT, 0}};
    if (poll(pf, sending ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      ok = 0;
      break;
    }
    if (sending && pf[1].revents) {
      ssize_t n = write(to_dot, text.data() + sent, text.size() - sent);
      if (n > 0) sent += (size_t)n;
      if (n < 0 && errno != EAGAIN && errno != EINTR) ok = 0;
      if (sent == text.size() || !ok) {
        close(to_dot);
        sending = 0;
      }
    }
    if (pf[0].revents) {
      ssize_t n = read(from_dot, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        if (n < 0) ok = 0;
        break;
      }
      if (!ferror(fp)) fwrite(buf, 1, (size_t)n, fp);
    }
  }
  if (sending) close(to_dot);
  close(from_dot);
  return ok && sent == text.size();
}

// Runs Graphviz's dot program on `text` and writes the picture in `format`
// ("svg" or "png"), which dot gives on its standard output, to `out`. The
// picture goes through write_open, as every output does: it replaces the old
// file only once dot has succeeded and every byte of it arrived (dot itself
// ends with success after a failed write). Gives the exit status of the
// command; after a failure the old file is left as it was.
static int render_with_dot(const std::string &text, const char *format, const char *out) {
  FILE *fp = write_open(out);
  int to_dot[2], from_dot[2];
  if (child_pipe(to_dot) != 0) {
    fprintf(stderr, "sprig dot: couldn't make a pipe: %s\n", strerror(errno));
    return 1;
  }
  if (child_pipe(from_dot) != 0) {
    fprintf(stderr, "sprig dot: couldn't make a pipe: %s\n", strerror(errno));
    close(to_dot[0]);
    close(to_dot[1]);
    return 1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_dot[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_dot[1], 1);
  std::string tflag = std::string("-T") + format;
  char prog[] = "dot";
  char *args[] = {prog, const_cast<char *>(tflag.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "dot", &fa, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(to_dot[0]);
  close(from_dot[1]);
  if (rc != 0) {
    close(to_dot[1]);
    close(from_dot[0]);
    if (rc == ENOENT)
      fputs("sprig dot: Graphviz's dot program is not installed; "
            "install it with: apt-get install graphviz\n",
            stderr);
    else
      fprintf(stderr, "sprig dot: couldn't run dot: %s\n", strerror(rc));
    return 1;
  }
  // A dot that stops early must not end this process through SIGPIPE.
  struct sigaction ign, old;
  memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  int exchanged = exchange_with_dot(text, to_dot[1], from_dot[0], fp);
  sigaction(SIGPIPE, &old, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      fprintf(stderr, "sprig dot: couldn't wait for dot: %s\n", strerror(errno));
      return 1;
    }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !exchanged) {
    if (WIFEXITED(status))
      fprintf(stderr, "sprig dot: dot failed (exit status %d) writing %s\n",
              WEXITSTATUS(status), out);
    else
      fprintf(stderr, "sprig dot: dot failed writing %s\n", out);
    return 1;
  }
  // A failed write is reported, and the file removed, as the run ends.
  if (fflush(fp) != 0 || ferror(fp)) return 1;
  finish_output(fp);
  return 0;
}

// Refuses, before anything is written, a picture that would replace one of
// the inputs (import.json beside the schema among them) or the other picture.
static void refuse_clashing_pictures(const char *const *outs, int nos_outs,
                                     const std::vector<const char *> &pos) {
  std::string import_json = import_json_beside(pos[0]);
  std::vector<const char *> inputs = pos;
  inputs.push_back(import_json.c_str());
  for (int i = 0; i < nos_outs; i++) {
    int input = 0, twice = 0;
    for (const char *in : inputs) input = input || same_file(outs[i], in);
    for (int k = 0; k < i && !input; k++) twice = twice || same_file(outs[i], outs[k]);
    if (input || twice) {
      fprintf(stderr, "sprig dot: output %s is %s\n", outs[i],
              input ? "also an input" : "given twice");
      exit(1);
    }
  }
}

int cmd_dot(int argc, char **argv) {
  std::vector<const char *> pos;
  const char *svg = nullptr, *png = nullptr;  // the pictures asked for
  const char *outs[2];                        // the same in the order given
  int nos_outs = 0;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--svg") == 0 || strcmp(a, "--png") == 0) {
      const char **out = a[2] == 's' ? &svg : &png;
      if (*out || i + 1 >= argc) dot_usage();
      *out = argv[++i];
      outs[nos_outs++] = *out;
    } else if (a[0] == '-' && a[1] != '\0') {
      fprintf(stderr, "sprig dot: unknown option %s\n", a);
      dot_usage();
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() < 3) dot_usage();
  refuse_clashing_pictures(outs, nos_outs, pos);
  FILE *schema_fp = read_open(pos[0]);
  FILE *class_fp = read_open(pos[1]);
  FILE *tree_fp = read_open(pos[2]);
  static schema sch;
  read_schema_or_exit(schema_fp, &sch);
  class_sch *cl = read_class_sch_or_exit(class_fp);
  int nos_tabs = (int)pos.size() - 3;
  if (nos_tabs != 0 && nos_tabs != cl->nos_classes) {
    say_wrong_nos_tables("sprig dot", cl->nos_classes);
    dot_usage();
  }
  static decision_tree dt;
  read_tree_or_exit(tree_fp, &dt, &sch, cl);
  display_names dn;
  load_display_names(&dn, pos[0], &sch, cl, "dot");
  node_class_rows rows;
  if (nos_tabs > 0) count_node_rows(&dt, read_class_tables(pos.data() + 3, nos_tabs, &sch), &rows);
  const node_class_rows *shown_rows = nos_tabs > 0 ? &rows : nullptr;
  if (!svg && !png) {
    print_tree_dot(stdout, &dt, &dn, shown_rows);
    return 0;
  }
  char *buf = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&buf, &len);
  if (!mem) {
    fputs("sprig dot: out of memory\n", stderr);
    return 1;
  }
  print_tree_dot(mem, &dt, &dn, shown_rows);
  fclose(mem);
  std::string text(buf, len);
  free(buf);
  if (svg && render_with_dot(text, "svg", svg) != 0) return 1;
  if (png && render_with_dot(text, "png", png) != 0) return 1;
  return 0;
}

int cmd_rules(int argc, char **argv) {
  if (argc < 4) rules_usage();
  for (int i = 1; i < argc; i++)
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      fprintf(stderr, "sprig rules: unknown option %s\n", argv[i]);
      rules_usage();
    }
  const char *schema_name = argv[1];
  FILE *schema_fp = read_open(schema_name);
  FILE *class_fp = read_open(argv[2]);
  FILE *tree_fp = read_open(argv[3]);
  static schema sch;
  read_schema_or_exit(schema_fp, &sch);
  class_sch *cl = read_class_sch_or_exit(class_fp);
  int nos_tabs = argc - 4;
  if (nos_tabs != 0 && nos_tabs != cl->nos_classes) {
    say_wrong_nos_tables("sprig rules", cl->nos_classes);
    rules_usage();
  }
  static decision_tree dt;
  read_tree_or_exit(tree_fp, &dt, &sch, cl);
  display_names dn;
  load_display_names(&dn, schema_name, &sch, cl, "rules");
  print_tree_rules(stdout, &dt, &dn,
                   nos_tabs > 0 ? read_class_tables(argv + 4, nos_tabs, &sch) : nullptr);
  return 0;
}
