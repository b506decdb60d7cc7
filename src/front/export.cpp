// `sprig export`: a tree as a JSON document, one SQL expression, a Python
// function or a C function, over the CSV's column names and units.
//
// Every form stores a row's values exactly as the import stores a CSV field
// (encoding.h) and then compares stored values as the engine does:
// - a number x of a column of scale k becomes round(x x 10^k), half away from
//   zero, worked out from the decimal digits of its text (never through a
//   binary fraction): the first digits make the integer, the next digit
//   rounds; beyond the window it becomes +-STORED_OUTSIDE, and a missing
//   value NULL_NUM, which sorts below every stored number; a text is read
//   with the import's decimal and thousands marks, a value that is a number
//   in its language (a Python float, an SQL REAL) as a plain number;
// - a text is cut to the token limit at a UTF-8 character boundary, and a
//   missing one becomes "?".
#include "export.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db.h"
#include "dt.h"
#include "dt_util.h"
#include "encoding.h"
#include "guards.h"
#include "lexer.h"
#include "outputs.h"
#include "reads.h"
#include "start.h"
#include "tree_draw.h"
#include "tree_words.h"

namespace {

enum export_form { EX_json, EX_sql, EX_python, EX_c };

// Python refuses blocks nested more deeply than 100. The SQL repeats the
// tests above each leaf, and SQLite's memory grows fast with a long chain
// of them; learned trees are at most LEARN_DEPTH_LIMIT deep.
enum { PYTHON_MAX_DEPTH = 90, SQL_MAX_DEPTH = 100 };

struct export_input {
  export_form form = EX_json;
  std::string fn;      // the function's name (Python, C)
  const schema *sch = nullptr;
  const class_sch *cl = nullptr;
  const decision_tree *dt = nullptr;
  display_names dn;
  std::vector<char> date;  // per attribute: a number column of ISO dates, as days
  value_form numbers;      // the import's decimal and thousands marks
  std::string tree_name, source;  // for the header
  // Rows per class reaching each leaf, when tables were given.
  std::unordered_map<const tree_node *, std::vector<long long>> rows;
  bool counted = false;
};

// ---------------------------------------------------------------------------
// The walk every form writes the tree with: pre-order, child 0 first.
// open(tn, depth) comes before a test's children (and is all a leaf or a
// missing child, null, gets), between(tn, depth) after child 0 and
// close(tn, depth) after child 1. The stack is the walk's own, so a deep
// tree costs heap, not call stack.

template <class Open, class Between, class Close>
void walk_tree(const tree_node *root, Open open, Between between, Close close) {
  struct step {
    const tree_node *tn;
    int depth;
    int stage;  // 0: open, 1: between, 2: close
  };
  std::vector<step> todo{{root, 0, 0}};
  while (!todo.empty()) {
    step s = todo.back();
    todo.pop_back();
    bool test = s.tn && !is_leaf(s.tn->dec);
    if (s.stage == 0) {
      open(s.tn, s.depth);
      if (!test) continue;
      todo.push_back({s.tn, s.depth, 1});
      todo.push_back({s.tn->nos_children > 0 ? s.tn->children[0] : nullptr, s.depth + 1, 0});
    } else if (s.stage == 1) {
      between(s.tn, s.depth);
      todo.push_back({s.tn, s.depth, 2});
      todo.push_back({s.tn->nos_children > 1 ? s.tn->children[1] : nullptr, s.depth + 1, 0});
    } else {
      close(s.tn, s.depth);
    }
  }
}

// The deepest level of tests (0 for a leaf).
int test_depth(const tree_node *root) {
  int deepest = 0;
  walk_tree(
      root,
      [&](const tree_node *tn, int depth) {
        if (tn && !is_leaf(tn->dec) && depth + 1 > deepest) deepest = depth + 1;
      },
      [](const tree_node *, int) {}, [](const tree_node *, int) {});
  return deepest;
}

// The attributes the tests read, in schema order.
std::vector<attr_no> tested_attributes(const export_input &in) {
  std::vector<char> used((size_t)in.sch->size, 0);
  walk_tree(
      in.dt->tree,
      [&](const tree_node *tn, int) {
        if (!tn || is_leaf(tn->dec)) return;
        const decision &d = tn->dec;
        if (d.attr >= 0 && d.attr < in.sch->size) used[(size_t)d.attr] = 1;
        if ((d.class_ == N_pair || d.class_ == S_pair) && d.inf.pair.att2 >= 0 &&
            d.inf.pair.att2 < in.sch->size)
          used[(size_t)d.inf.pair.att2] = 1;
      },
      [](const tree_node *, int) {}, [](const tree_node *, int) {});
  std::vector<attr_no> r;
  for (attr_no a = 0; a < in.sch->size; a++)
    if (used[(size_t)a]) r.push_back(a);
  return r;
}

bool any_of_type(const export_input &in, const std::vector<attr_no> &attrs, bool num) {
  for (attr_no a : attrs)
    if ((bool)is_attr_num(a, in.sch) == num) return true;
  return false;
}

// ---------------------------------------------------------------------------
// What a test means, in words.

const std::string &column_name(const export_input &in, attr_no a) { return in.dn.attr[(size_t)a]; }
bool is_date(const export_input &in, attr_no a) { return in.date[(size_t)a] != 0; }
int column_scale(const export_input &in, attr_no a) { return in.dn.scale[(size_t)a]; }

// The import wrote its numbers with a decimal comma or thousands marks.
bool has_marks(const export_input &in) { return in.numbers.decimal != '.' || in.numbers.thousands; }
// A number column whose texts carry the import's marks (dates carry none).
bool is_marked(const export_input &in, attr_no a) {
  return has_marks(in) && is_attr_num(a, in.sch) && !is_date(in, a);
}

const char *stored_op(const decision &d) {
  if (d.class_ == S_const || d.class_ == S_pair) return "=";
  return d.op == OP_le ? "<=" : d.op == OP_lt ? "<" : "=";
}

// The outcome of a number test for stored values l and r: 0 when it holds.
int number_outcome(const decision &d, long long l, long long r) {
  bool holds = d.op == OP_eq ? l == r : d.op == OP_le ? l <= r : l < r;
  return holds ? 0 : 1;
}

bool is_missing_constant(const decision &d) {
  return d.class_ == S_const && strcmp(d.inf.s_c.val, null_str) == 0;
}

// The condition of branch i in the CSV's names and units, saying where a
// missing value goes: "Ozone <= 5 or missing", "contact is missing".
std::string branch_words(const export_input &in, const decision &d, int i) {
  return shown_condition(&in.dn, d, i);
}

// The leaf's certainty and, with tables, the rows that reach it.
std::string leaf_words(const export_input &in, const tree_node *tn) {
  std::string s = std::to_string(tn->dec.inf.c_c.cf) + "%";
  if (!in.counted) return s;
  long long n = 0;
  auto it = in.rows.find(tn);
  if (it != in.rows.end())
    for (long long c : it->second) n += c;
  return s + ", " + std::to_string(n) + (n == 1 ? " row" : " rows");
}

const std::string &class_name(const export_input &in, class_no c) {
  static const std::string unknown = "?";
  return c >= 0 && (size_t)c < in.dn.cls.size() ? in.dn.cls[(size_t)c] : unknown;
}

// ---------------------------------------------------------------------------
// Texts in each language.

std::string octal_byte(unsigned char c) {
  char b[8];
  snprintf(b, sizeof b, "\\%03o", c);
  return b;
}

// A text in a comment of one line: control characters, backslashes and bytes
// outside UTF-8 as a backslash and three octal digits, and a question mark
// after one so that no two make a trigraph.
std::string comment_text(const std::string &s) {
  std::string d;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s.c_str());
  const unsigned char *end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c >= 0x80) {
      int n = utf8_length(p);
      if (n > 0) {
        d.append(reinterpret_cast<const char *>(p), (size_t)n);
        p += n;
        continue;
      }
    }
    if (c < 0x20 || c >= 0x7f || c == '\\' || (c == '?' && !d.empty() && d.back() == '?'))
      d += octal_byte((unsigned char)c);
    else
      d += (char)c;
    p++;
  }
  return d;
}

bool valid_utf8(const std::string &s) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s.c_str());
  const unsigned char *end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      p++;
      continue;
    }
    int n = utf8_length(p);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string json_string(const std::string &s) {
  std::string d = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      d += '\\';
      d += (char)c;
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      d += b;
    } else {
      d += (char)c;
    }
  }
  return d + "\"";
}

std::string sql_identifier(const std::string &s) {
  std::string d = "\"";
  for (char c : s) d += c == '"' ? std::string("\"\"") : std::string(1, c);
  return d + "\"";
}

// A string literal; a text with control characters or bytes outside UTF-8
// as its bytes in hex.
std::string sql_string(const std::string &s) {
  bool plain = valid_utf8(s);
  for (unsigned char c : s) plain = plain && c >= 0x20 && c != 0x7f;
  if (plain) {
    std::string d = "'";
    for (char c : s) d += c == '\'' ? std::string("''") : std::string(1, c);
    return d + "'";
  }
  std::string d = "CAST(X'";
  for (unsigned char c : s) {
    char b[4];
    snprintf(b, sizeof b, "%02X", c);
    d += b;
  }
  return d + "' AS TEXT)";
}

// A Python string literal; a byte outside UTF-8 as the lone surrogate that
// Python's "surrogateescape" reads it as.
std::string python_string(const std::string &s) {
  std::string d = "\"";
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s.c_str());
  const unsigned char *end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    char b[16];
    if (c >= 0x80) {
      int n = utf8_length(p);
      if (n > 0) {
        d.append(reinterpret_cast<const char *>(p), (size_t)n);
        p += n;
        continue;
      }
      snprintf(b, sizeof b, "\\udc%02x", c);
      d += b;
    } else if (c == '"' || c == '\\') {
      d += '\\';
      d += (char)c;
    } else if (c < 0x20 || c == 0x7f) {
      snprintf(b, sizeof b, "\\x%02x", c);
      d += b;
    } else {
      d += (char)c;
    }
    p++;
  }
  return d + "\"";
}

// A C string literal: printable ASCII as it is, every other byte in octal, a
// question mark escaped so that no two make a trigraph.
std::string c_string(const std::string &s) {
  std::string d = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '?') {
      d += '\\';
      d += (char)c;
    } else if (c >= 0x20 && c < 0x7f) {
      d += (char)c;
    } else {
      d += octal_byte(c);
    }
  }
  return d + "\"";
}

// "10", "100", "0.1": the factor 10^k of a scale.
std::string factor_text(int k) {
  if (k > 6 || k < -6) return "1e" + std::to_string(k);
  if (k >= 0) return "1" + std::string((size_t)k, '0');
  return "0." + std::string((size_t)(-k - 1), '0') + "1";
}

// The magnitudes a stored number takes below the window have at most
// WINDOW_DIGITS digits; one of more is beyond it.
enum { WINDOW_DIGITS = 5 };
static_assert(STORED_WINDOW >= 10000 && STORED_WINDOW < 100000, "the window has five digits");

// `text` with every placeholder of `marks` replaced by what it stands for.
std::string replaced(const std::string &text,
                     std::initializer_list<std::pair<const char *, std::string>> marks) {
  std::string s = text;
  for (const auto &m : marks) {
    std::string mark = m.first;
    for (size_t p; (p = s.find(mark)) != std::string::npos;) s.replace(p, mark.size(), m.second);
  }
  return s;
}

// `text` of the forms with every mark replaced by the constant it stands for.
std::string with_limits(const std::string &text) {
  return replaced(text, {
                            {"{TOK_MAX}", std::to_string(TOK_MAX)},
                            {"{MISSING}", std::to_string(NULL_NUM)},
                            {"{OUTSIDE}", std::to_string(STORED_OUTSIDE)},
                            {"{WINDOW}", std::to_string(STORED_WINDOW)},
                            {"{DIGITS}", std::to_string(WINDOW_DIGITS)},
                            {"{ZEROS}", std::string(WINDOW_DIGITS, '0')},
                        });
}

// How the import's numbers are written, for the header comments, with the
// marks in `quote`: "a decimal comma and "." between groups of three digits".
std::string marks_words(const value_form &f, char quote) {
  std::string s = f.decimal == ',' ? "a decimal comma" : "a decimal point";
  if (f.thousands) s += std::string(" and ") + quote + f.thousands + quote + " between groups of three digits";
  return s;
}

// -1234.5 as the import's numbers write it: "-1.234,5".
std::string marked_example(const value_form &f) {
  std::string t = f.thousands ? std::string(1, f.thousands) : "";
  return "-1" + t + "234" + f.decimal + "5";
}

// `text` of a form for numbers written as `f` writes them: a line that
// begins with {marks} is kept (without the mark) only when the import has a
// decimal comma or a thousands mark, one that begins with {thousands} only
// when it has a thousands mark; {D} stands for the decimal mark, {TM} for
// the thousands mark.
std::string with_marks(const std::string &text, const value_form &f) {
  bool marks = f.decimal != '.' || f.thousands;
  std::string s;
  for (size_t b = 0; b < text.size();) {
    size_t e = text.find('\n', b);
    e = e == std::string::npos ? text.size() : e + 1;
    std::string line = text.substr(b, e - b);
    b = e;
    for (const auto &[prefix, keep] : {std::pair<std::string, bool>{"{marks}", marks},
                                       std::pair<std::string, bool>{"{thousands}", f.thousands != 0}})
      if (line.compare(0, prefix.size(), prefix) == 0) line = keep ? line.substr(prefix.size()) : "";
    s += line;
  }
  return replaced(s, {{"{D}", std::string(1, f.decimal)},
                      {"{TM}", f.thousands ? std::string(1, f.thousands) : ""}});
}

std::string indent(int depth, int width) { return std::string((size_t)(depth * width), ' '); }

// The first lines of a form's header comment, each after `comment`: the
// tree as `what`, and the CSV of its columns.
std::string code_title(const export_input &in, const char *comment, const char *what) {
  std::string c = comment;
  std::string o = c + " The tree " + comment_text(in.tree_name) + " as " + what + ", written by sprig export.\n";
  if (!in.source.empty()) o += c + " Its columns are those of " + comment_text(in.source) + ".\n";
  return o;
}

// ---------------------------------------------------------------------------
// JSON.

const char *branch_name(int i) { return i == 0 ? "yes" : "no"; }

// A threshold in the CSV's units: a JSON number, or a text where the units
// are no number (a date).
std::string json_number_text(const export_input &in, attr_no a, int v) {
  std::string t = shown_number(&in.dn, a, v);
  bool number = !t.empty() && !is_date(in, a);
  for (char c : t) number = number && strchr("0123456789.-+e", c);
  return number ? t : json_string(t);
}

void write_json(FILE *fp, const export_input &in) {
  std::string o = "{\n";
  if (!in.source.empty()) o += "  \"source\": " + json_string(in.source) + ",\n";
  // The marks the numbers of the CSV's texts are written with, as in
  // import.json; a plain import has none.
  if (in.numbers.decimal != '.') o += "  \"decimal\": " + json_string(std::string(1, in.numbers.decimal)) + ",\n";
  if (in.numbers.thousands) o += "  \"thousands\": " + json_string(std::string(1, in.numbers.thousands)) + ",\n";
  o += "  \"columns\": [\n";
  for (attr_no a = 0; a < in.sch->size; a++) {
    bool num = is_attr_num(a, in.sch);
    o += "    {\"name\": " + json_string(column_name(in, a)) + ", \"type\": \"" +
         (num ? "number" : "string") + "\"";
    if (num) o += ", \"scale\": " + std::to_string(column_scale(in, a));
    if (is_date(in, a)) o += ", \"date\": true";
    o += a + 1 < in.sch->size ? "},\n" : "}\n";
  }
  o += "  ],\n  \"classes\": [";
  for (size_t c = 0; c < in.dn.cls.size(); c++)
    o += (c ? ", " : "") + json_string(in.dn.cls[c]);
  o += "],\n  \"tree\": ";
  auto field = [&](int depth, const std::string &key, const std::string &value) {
    o += indent(depth + 2, 2) + json_string(key) + ": " + value + ",\n";
  };
  walk_tree(
      in.dt->tree,
      [&](const tree_node *tn, int depth) {
        if (!tn) {
          o += "null";
          return;
        }
        const decision &d = tn->dec;
        if (is_leaf(d)) {
          char cf[32];
          snprintf(cf, sizeof cf, "%.2f", d.inf.c_c.cf / 100.0);
          o += "{\"class\": " + json_string(class_name(in, d.inf.c_c.choice)) +
               ", \"certainty\": " + cf;
          if (in.counted) {
            o += ", \"rows\": {";
            auto it = in.rows.find(tn);
            for (size_t c = 0; c < in.dn.cls.size(); c++)
              o += (c ? ", " : "") + json_string(in.dn.cls[c]) + ": " +
                   std::to_string(it == in.rows.end() ? 0 : it->second[c]);
            o += "}";
          }
          o += "}";
          return;
        }
        o += "{\n";
        field(depth, "test", json_string(branch_words(in, d, 0)));
        bool pair = d.class_ == N_pair || d.class_ == S_pair;
        const char *kind = d.class_ == N_const   ? "number"
                           : d.class_ == N_pair  ? "number pair"
                           : d.class_ == S_const ? "string"
                           : d.class_ == S_pair  ? "string pair"
                                                 : "empty set";
        field(depth, "kind", json_string(kind));
        field(depth, "column", json_string(column_name(in, d.attr)));
        field(depth, "op", json_string(d.class_ == S_set ? "in" : stored_op(d)));
        if (d.class_ == N_const) {
          field(depth, "value", json_number_text(in, d.attr, d.inf.n_c.val));
          field(depth, "stored", std::to_string(d.inf.n_c.val));
          field(depth, "missing", json_string(branch_name(number_outcome(d, NULL_NUM, d.inf.n_c.val))));
        } else if (d.class_ == S_const) {
          field(depth, "value", json_string(d.inf.s_c.val));
          field(depth, "missing", json_string(branch_name(is_missing_constant(d) ? 0 : 1)));
        } else if (pair) {
          field(depth, "column2", json_string(column_name(in, d.inf.pair.att2)));
          // Where a row goes when one side, or both, is missing.
          std::string m = "{\"column\": ";
          if (d.class_ == N_pair) {
            m += json_string(branch_name(number_outcome(d, NULL_NUM, -STORED_OUTSIDE))) +
                 ", \"column2\": " +
                 json_string(branch_name(number_outcome(d, -STORED_OUTSIDE, NULL_NUM))) +
                 ", \"both\": " + json_string(branch_name(number_outcome(d, NULL_NUM, NULL_NUM)));
          } else {
            m += "\"no\", \"column2\": \"no\", \"both\": \"yes\"";
          }
          field(depth, "missing", m + "}");
        } else {
          field(depth, "value", "[]");
          field(depth, "missing", "\"yes\"");
        }
        o += indent(depth + 2, 2) + "\"yes\": ";
      },
      [&](const tree_node *, int depth) { o += ",\n" + indent(depth + 2, 2) + "\"no\": "; },
      [&](const tree_node *, int depth) { o += "\n" + indent(depth + 1, 2) + "}"; });
  o += "\n}\n";
  fputs(o.c_str(), fp);
}

// Refuses a JSON export of texts that are no UTF-8, which JSON cannot hold.
void refuse_non_utf8(const export_input &in) {
  std::vector<std::string> texts = in.dn.attr;
  texts.insert(texts.end(), in.dn.cls.begin(), in.dn.cls.end());
  walk_tree(
      in.dt->tree,
      [&](const tree_node *tn, int) {
        if (tn && tn->dec.class_ == S_const) texts.push_back(tn->dec.inf.s_c.val);
      },
      [](const tree_node *, int) {}, [](const tree_node *, int) {});
  for (const std::string &t : texts)
    if (!valid_utf8(t)) {
      fprintf(stderr, "sprig export: %s is no UTF-8 text, which JSON cannot hold\n",
              comment_text(t).c_str());
      exit(1);
    }
}

// ---------------------------------------------------------------------------
// SQL: one expression. A scalar subquery over the row's columns stores each
// tested column in steps (trimmed text, sign, mantissa and exponent, digits
// and where the point falls, stored value); the CASE compares the stored
// values.

struct sql_column {
  attr_no a;
  bool num;
  std::string alias;  // the stored value's name: "Ozone x10"
};

std::string sql_stored_text(const std::string &t) {
  // The byte where a long text is cut: back over up to three UTF-8
  // continuation bytes from the one after the token limit.
  std::string blob = "CAST(" + t + " AS BLOB)";
  auto cont = [&](int pos) {
    return "hex(substr(" + blob + ", " + std::to_string(pos) + ", 1)) GLOB '[89AB]?'";
  };
  int lim = TOK_MAX;
  std::string back = "CASE WHEN " + cont(lim + 1) + " THEN CASE WHEN " + cont(lim) +
                     " THEN CASE WHEN " + cont(lim - 1) + " THEN 3 ELSE 2 END ELSE 1 END ELSE 0 END";
  return "CASE WHEN " + t + " IS NULL OR trim(" + t + ", ' ' || char(9)) IN ('', '?', 'NA', 'NaN') THEN '?' WHEN length(" +
         blob + ") <= " + std::to_string(lim) + " THEN " + t + " ELSE CAST(substr(" + blob +
         ", 1, " + std::to_string(lim) + " - (" + back + ")) AS TEXT) END";
}

// The condition of branch i of a test over the stored values, which are
// never NULL there: the second branch negates the operator.
std::string sql_condition(const std::vector<sql_column> &cols, const decision &d, int i) {
  auto alias = [&](attr_no a) {
    for (const sql_column &c : cols)
      if (c.a == a) return sql_identifier(c.alias);
    return std::string("NULL");
  };
  std::string op = stored_op(d);
  if (i == 1) op = op == "<" ? ">=" : op == "<=" ? ">" : "<>";
  switch (d.class_) {
    case N_const:
      return alias(d.attr) + " " + op + " " + std::to_string(d.inf.n_c.val);
    case N_pair:
    case S_pair:
      return alias(d.attr) + " " + op + " " + alias(d.inf.pair.att2);
    case S_const:
      return alias(d.attr) + " " + op + " " + sql_string(d.inf.s_c.val);
    default:
      return i == 0 ? "1" : "0";
  }
}

void write_sql(FILE *fp, const export_input &in) {
  std::vector<attr_no> attrs = tested_attributes(in);
  std::vector<sql_column> cols;
  std::unordered_set<std::string> taken;  // SQL names ignore the case of ASCII letters
  for (attr_no a : attrs) {
    sql_column c{a, (bool)is_attr_num(a, in.sch), column_name(in, a)};
    if (c.num && column_scale(in, a) != 0) c.alias += " x" + factor_text(column_scale(in, a));
    auto key = [](std::string s) {
      for (char &ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
      return s;
    };
    std::string base = c.alias;
    for (int k = 2; taken.count(key(c.alias)); k++) c.alias = base + " #" + std::to_string(k);
    taken.insert(key(c.alias));
    cols.push_back(c);
  }
  std::string o;
  o += code_title(in, "--", "one SQL expression");
  o += with_limits(
      "-- Use it as SELECT <expression> FROM t, where t holds the CSV's columns under\n"
       "-- their own names. The values are best TEXT as the CSV gives them: a text is\n"
       "-- read exactly; an INTEGER is exact too; a REAL counts as SQLite writes it.\n"
       "-- NULL, '', '?', 'NA' and 'NaN' are missing. It gives the class the tree gives the\n"
       "-- row, as sprig predict does, or NULL when a number column holds no number.\n"
       "-- Inside, \"name x10\" is the value sprig stores for the column: round(value x 10),\n"
       "-- half away from zero, +-{OUTSIDE} beyond -{WINDOW}..{WINDOW} and {MISSING} when missing, so\n"
       "-- that a missing value is below every number; a missing text is '?'.\n");
  if (has_marks(in))
    o += "-- A TEXT value of a number column is read as the CSV writes its numbers\n-- ('" +
         marked_example(in.numbers) + "': " + marks_words(in.numbers, '\'') +
         ");\n-- an INTEGER or a REAL value is a plain number.\n";
  if (attrs.empty()) {
    const tree_node *tn = in.dt->tree;
    o += (tn && is_leaf(tn->dec) ? sql_string(class_name(in, tn->dec.inf.c_c.choice)) +
                                       "  -- " + comment_text(leaf_words(in, tn))
                                 : "NULL") +
         "\n";
    fputs(o.c_str(), fp);
    return;
  }
  // One WHEN per leaf, in tree order, holding every test on the way to it:
  // a rule per leaf, as sprig rules writes them. Nested CASEs would run
  // into SQLite's parser stack a few dozen levels down.
  bool nums = any_of_type(in, attrs, true);
  o += "(SELECT CASE\n";
  if (nums) {
    o += "  WHEN";
    bool first = true;
    for (const sql_column &c : cols)
      if (c.num) {
        o += (first ? " " : " OR ") + sql_identifier(c.alias) + " IS NULL";
        first = false;
      }
    o += " THEN NULL  -- a number column holds no number\n";
  }
  struct step {
    std::string sql, words;
  };
  std::vector<step> path;
  walk_tree(
      in.dt->tree,
      [&](const tree_node *tn, int) {
        if (tn && !is_leaf(tn->dec)) {
          path.push_back({sql_condition(cols, tn->dec, 0), branch_words(in, tn->dec, 0)});
          return;
        }
        for (size_t k = 0; k < path.size(); k++)
          o += std::string(k == 0 ? "  WHEN " : "   AND ") + path[k].sql + "  -- " +
               comment_text(path[k].words) + "\n";
        if (!tn)
          o += "  THEN NULL  -- no class\n";
        else
          o += "  THEN " + sql_string(class_name(in, tn->dec.inf.c_c.choice)) + "  -- " +
               comment_text(leaf_words(in, tn)) + "\n";
      },
      [&](const tree_node *tn, int) {
        path.back() = {sql_condition(cols, tn->dec, 1), branch_words(in, tn->dec, 1)};
      },
      [&](const tree_node *, int) { path.pop_back(); });
  o += "  END\n";
  // The steps, innermost last. Names of step values end in the attribute's
  // number; only the outermost step gives the stored values their names.
  // The marks' two steps make a number's text with them the text of the
  // same number without them.
  enum sql_step { TEXT, SIGN, SPLIT, MARK_PARTS, MARK_JOIN, DIGITS, STORED };
  std::vector<sql_step> steps = {TEXT, SIGN};
  if (nums) {
    steps.push_back(SPLIT);
    if (has_marks(in)) steps.insert(steps.end(), {MARK_PARTS, MARK_JOIN});
    steps.insert(steps.end(), {DIGITS, STORED});
  }
  int levels = (int)steps.size();
  auto nm = [](const char *stem, attr_no a) { return std::string(stem) + std::to_string(a); };
  const std::string mark_d = sql_string(std::string(1, in.numbers.decimal));
  const std::string mark_t = in.numbers.thousands ? sql_string(std::string(1, in.numbers.thousands)) : "";
  for (int level = levels; level >= 1; level--) {
    sql_step step = steps[(size_t)level - 1];
    std::string items;
    for (const sql_column &c : cols) {
      attr_no a = c.a;
      std::string t = nm("t", a), u = nm("u", a), d = nm("d", a), e = nm("e", a);
      std::string m = nm("m", a), n = nm("n", a), ok = nm("o", a), z = nm("z", a), k = nm("k", a);
      std::string q = nm("q", a), i = nm("i", a), f = nm("f", a);
      bool marked = is_marked(in, a);
      std::string col = sql_identifier(column_name(in, a));
      std::vector<std::string> v;
      if (!c.num) {
        if (step == TEXT) v.push_back("CAST(" + col + " AS TEXT) AS " + t);
        else if (step == SIGN) v.push_back(sql_stored_text(t) + " AS " + (level == levels ? sql_identifier(c.alias) : nm("s", a)));
        else v.push_back(nm("s", a) + (level == levels ? " AS " + sql_identifier(c.alias) : ""));
      } else if (step == TEXT && is_date(in, a)) {
        // A valid date becomes the text of its days from 1970-01-01.
        std::string tr = "trim(CAST(" + col + " AS TEXT), ' ' || char(9))";
        v.push_back("CASE WHEN " + tr + " IS NULL OR " + tr + " IN ('', '?', 'NA', 'NaN') THEN " + tr +
                    " WHEN " + tr + " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND date(julianday(" +
                    tr + ")) = " + tr + " THEN CAST(CAST(julianday(" + tr +
                    ") - 2440587.5 AS INTEGER) AS TEXT) ELSE 'no date' END AS " + t);
      } else if (step == TEXT) {
        v.push_back("trim(CAST(" + col + " AS TEXT), ' ' || char(9)) AS " + t);
        // An INTEGER or a REAL is a plain number; a text has the marks.
        if (marked) v.push_back("typeof(" + col + ") IN ('integer', 'real') AS " + q);
      } else if (step == SIGN) {
        v.push_back(t + " IS NULL OR " + t + " IN ('', '?', 'NA', 'NaN') AS " + m);
        v.push_back("substr(" + t + ", 1, 1) = '-' AS " + n);
        v.push_back("CASE WHEN substr(" + t + ", 1, 1) IN ('+', '-') THEN substr(" + t +
                    ", 2) ELSE " + t + " END AS " + u);
        if (marked) v.push_back(q);
      } else if (step == SPLIT) {
        std::string ep = "instr(upper(" + u + "), 'E')";
        v.push_back(m);
        v.push_back(n);
        v.push_back("CASE WHEN " + ep + " > 0 THEN substr(" + u + ", 1, " + ep + " - 1) ELSE " +
                    u + " END AS " + d);
        v.push_back("CASE WHEN " + ep + " > 0 THEN substr(" + u + ", " + ep +
                    " + 1) ELSE '0' END AS " + e);
        if (marked) v.push_back(q);
      } else if (step == MARK_PARTS || step == MARK_JOIN) {
        v.push_back(m);
        v.push_back(n);
        v.push_back(e);
        if (!marked) {
          v.push_back(d);
        } else if (step == MARK_PARTS) {
          // The digits before the decimal mark (all of a plain number's
          // mantissa), and those after it (NULL without one).
          std::string at = "instr(" + d + ", " + mark_d + ")";
          v.push_back(q);
          v.push_back("CASE WHEN NOT " + q + " AND " + at + " > 0 THEN substr(" + d + ", 1, " + at +
                      " - 1) ELSE " + d + " END AS " + i);
          v.push_back("CASE WHEN NOT " + q + " AND " + at + " > 0 THEN substr(" + d + ", " + at +
                      " + 1) END AS " + f);
        } else {
          // Digits on both sides; the thousands marks only between whole
          // groups: after one to three digits, every fourth character.
          std::string whole = i, groups;
          if (!mark_t.empty()) {
            whole = "replace(" + i + ", " + mark_t + ", '')";
            std::string g = "(length(" + i + ") - length(" + whole + "))";
            std::string first = "length(" + i + ") - 4 * " + g;
            groups = " AND (instr(" + i + ", " + mark_t + ") = 0 OR (" + first +
                     " BETWEEN 1 AND 3 AND substr(" + i + ", " + first +
                     " + 1) GLOB replace(hex(zeroblob(" + g + ")), '00', " + mark_t + " || '\?\?\?')))";
          }
          v.push_back("CASE WHEN " + q + " THEN " + i + " WHEN " + whole + " NOT GLOB '*[^0-9]*' AND (" +
                      f + " IS NULL OR " + f + " NOT GLOB '*[^0-9]*')" + groups + " THEN " + whole +
                      " || coalesce('.' || " + f + ", '') ELSE 'no number' END AS " + d);
        }
      } else if (step == DIGITS) {
        std::string x = "CASE WHEN substr(" + e + ", 1, 1) IN ('+', '-') THEN substr(" + e +
                        ", 2) ELSE " + e + " END";
        std::string digits = "ltrim(replace(" + d + ", '.', ''), '0')";
        v.push_back(m);
        v.push_back(n);
        v.push_back(d + " NOT GLOB '*[^0-9.]*' AND " + d + " GLOB '*[0-9]*' AND " + d +
                    " NOT GLOB '*.*.*' AND length(" + x + ") BETWEEN 1 AND 4 AND (" + x +
                    ") NOT GLOB '*[^0-9]*' AS " + ok);
        v.push_back(digits + " AS " + z);
        v.push_back("length(" + digits + ") + CAST(" + e + " AS INTEGER) - CASE WHEN instr(" + d +
                    ", '.') > 0 THEN length(" + d + ") - instr(" + d + ", '.') ELSE 0 END + " +
                    std::to_string(column_scale(in, a)) + " AS " + k);
      } else {
        v.push_back(with_limits("CASE WHEN " + m + " THEN {MISSING} WHEN NOT " + ok + " THEN NULL ELSE CASE WHEN " +
                    n + " THEN -1 ELSE 1 END * CASE WHEN " + z + " = '' OR " + k +
                    " < 0 THEN 0 WHEN " + k + " > {DIGITS} THEN {OUTSIDE} ELSE min({OUTSIDE}, CAST(substr(" + z +
                    " || '{ZEROS}', 1, " + k + ") AS INTEGER) + (substr(" + z + ", " + k +
                    " + 1, 1) >= '5')) END END AS ") + sql_identifier(c.alias));
      }
      for (const std::string &s : v) items += (items.empty() ? "" : ",\n") + indent(levels - level + 2, 2) + s;
    }
    // DISTINCT, over the one row, keeps SQLite from flattening the marks'
    // steps into the steps above them, which would copy each value into
    // every place that names it: they name theirs often enough for the
    // copies to fill gigabytes.
    bool distinct = step == MARK_PARTS || step == MARK_JOIN;
    o += indent(levels - level, 2) + (distinct ? " FROM (SELECT DISTINCT\n" : " FROM (SELECT\n") + items + "\n";
  }
  o += std::string((size_t)levels, ')') + ")\n";
  fputs(o.c_str(), fp);
}

// ---------------------------------------------------------------------------
// Python.

const char python_number[] =
    "_NUMBER = re.compile(r\"([+-]?)([0-9]*)(?:\\.([0-9]*))?(?:[eE]([+-]?[0-9]{1,4}))?\")\n"
    "{marks}# A number's text as the CSV writes it: \"{EXAMPLE}\".\n"
    "{marks}_CSV_NUMBER = re.compile(r\"([+-]?)({INT})(?:{RD}([0-9]*))?(?:[eE]([+-]?[0-9]{1,4}))?\")\n"
    "\n"
    "\n"
    "def _number(value, scale, column):\n"
    "    \"\"\"The integer sprig stores for `value` in a number column of scale `scale`.\n"
    "\n"
    "    From the decimal digits of the text: round(value x 10^scale), half away\n"
    "    from zero; +-{OUTSIDE} beyond -{WINDOW}..{WINDOW}; {MISSING} when missing.\n"
    "{marks}    A text is read as the CSV writes its numbers, an int or a float as\n"
    "{marks}    Python writes it.\n"
    "    \"\"\"\n"
    "    if value is None or (isinstance(value, float) and value != value):\n"
    "        return {MISSING}\n"
    "    if isinstance(value, bool) or not isinstance(value, (str, int, float)):\n"
    "        raise TypeError(\"%s: %r is no text or number\" % (column, value))\n"
    "    text = repr(value) if isinstance(value, float) else str(value)\n"
    "    text = text.strip(\" \\t\")\n"
    "    if text in (\"\", \"?\", \"NA\", \"NaN\"):\n"
    "        return {MISSING}\n"
    "    m = {MATCH}.fullmatch(text)\n"
    "    if not m or not (m.group(2) or m.group(3)):\n"
    "        raise ValueError(\"%s: %r is no number\" % (column, value))\n"
    "    digits = ({WHOLE} + (m.group(3) or \"\")).lstrip(\"0\")\n"
    "    keep = len(digits) + int(m.group(4) or 0) - len(m.group(3) or \"\") + scale\n"
    "    if not digits or keep < 0:\n"
    "        stored = 0\n"
    "    elif keep > {DIGITS}:\n"
    "        stored = {OUTSIDE}\n"
    "    else:\n"
    "        stored = int(digits[:keep].ljust(keep, \"0\") or \"0\") + (digits[keep:keep + 1] >= \"5\")\n"
    "        stored = min(stored, {OUTSIDE})\n"
    "    return -stored if m.group(1) == \"-\" else stored\n";

const char python_date[] =
    "_DATE = re.compile(r\"([0-9]{4})-([0-9]{2})-([0-9]{2})\")\n"
    "\n"
    "\n"
    "def _date(value, scale, column):\n"
    "    \"\"\"The integer sprig stores for an ISO date YYYY-MM-DD (a text or a\n"
    "    datetime.date): its days from 1970-01-01 as a number of scale `scale`.\"\"\"\n"
    "    if value is None or (isinstance(value, float) and value != value):\n"
    "        return {MISSING}\n"
    "    text = str(value).strip(\" \\t\")\n"
    "    if text in (\"\", \"?\", \"NA\", \"NaN\"):\n"
    "        return {MISSING}\n"
    "    m = _DATE.fullmatch(text)\n"
    "    y, mo, d = (int(g) for g in m.groups()) if m else (0, 0, 0)\n"
    "    leap = y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)\n"
    "    if not 1 <= mo <= 12 or not 1 <= d <= (31, 28 + leap, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)[mo - 1]:\n"
    "        raise ValueError(\"%s: %r is no date\" % (column, value))\n"
    "    y -= mo <= 2\n"
    "    era = (y if y >= 0 else y - 399) // 400\n"
    "    yoe = y - era * 400\n"
    "    doy = (153 * (mo - 3 if mo > 2 else mo + 9) + 2) // 5 + d - 1\n"
    "    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy\n"
    "    return _number(str(era * 146097 + doe - 719468), scale, column)\n";

const char python_text[] =
    "def _text(value):\n"
    "    \"\"\"The text sprig stores for `value`: \"?\" when missing, else at most\n"
    "    {TOK_MAX} bytes of its UTF-8, cut at a character boundary.\"\"\"\n"
    "    if value is None or (isinstance(value, float) and value != value):\n"
    "        return \"?\"\n"
    "    text = repr(value) if isinstance(value, float) else str(value)\n"
    "    if text.strip(\" \\t\") in (\"\", \"?\", \"NA\", \"NaN\"):\n"
    "        return \"?\"\n"
    "    raw = text.encode(\"utf-8\", \"surrogateescape\")\n"
    "    if len(raw) <= {TOK_MAX}:\n"
    "        return text\n"
    "    n = {TOK_MAX}\n"
    "    while n > 0 and raw[n] & 0xC0 == 0x80:\n"
    "        n -= 1\n"
    "    return raw[:n].decode(\"utf-8\", \"surrogateescape\")\n";


// ---------------------------------------------------------------------------
// C.

// The helpers, each named after the function ("@" stands for its name).
const char c_kept[] =
    "// The bytes sprig keeps of the text s: -1 when s stands for a missing value\n"
    "// (a null pointer, or empty, \"?\", \"NA\" or \"NaN\" with blanks around), else\n"
    "// at most {TOK_MAX}, cut at a UTF-8 character boundary.\n"
    "static long @_kept(const char *s) {\n"
    "  long b = 0, e = 0, n;\n"
    "  if (!s) return -1;\n"
    "  while (s[e]) e++;\n"
    "  n = e;\n"
    "  while (b < e && (s[b] == ' ' || s[b] == '\\t')) b++;\n"
    "  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\\t')) e--;\n"
    "  if (e == b || (e - b == 1 && s[b] == '\\?') || (e - b == 2 && s[b] == 'N' && s[b + 1] == 'A') ||\n"
    "      (e - b == 3 && s[b] == 'N' && s[b + 1] == 'a' && s[b + 2] == 'N'))\n"
    "    return -1;\n"
    "  if (n <= {TOK_MAX}) return n;\n"
    "  for (n = {TOK_MAX}; n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80; n--) {\n"
    "  }\n"
    "  return n;\n"
    "}\n";

const char c_is[] =
    "// 1 when the text sprig stores for s is the len bytes at c.\n"
    "static int @_is(const char *s, const char *c, long len) {\n"
    "  long n = @_kept(s), i;\n"
    "  if (n < 0) s = \"\\?\", n = 1;\n"
    "  if (n != len) return 0;\n"
    "  for (i = 0; i < n; i++)\n"
    "    if (s[i] != c[i]) return 0;\n"
    "  return 1;\n"
    "}\n";

const char c_same[] =
    "// 1 when sprig stores the same text for a and b.\n"
    "static int @_same(const char *a, const char *b) {\n"
    "  long n = @_kept(b);\n"
    "  if (n < 0) b = \"\\?\", n = 1;\n"
    "  return @_is(a, b, n);\n"
    "}\n";

const char c_number[] =
    "// The integer sprig stores for the text s of a number column of scale k,\n"
    "// worked out from its decimal digits: round(value x 10^k), half away from\n"
    "// zero; +-{OUTSIDE} beyond -{WINDOW}..{WINDOW}; {MISSING} when s is missing. Gives 1 with\n"
    "// *v set, 0 when s is no number.\n"
    "{marks}// s is written as the CSV writes its numbers, as in \"{EXAMPLE}\".\n"
    "static int @_number(const char *s, int k, int *v) {\n"
    "  const char *p, *q, *m;\n"
    "  long long sig = 0, frac = 0, e = 0, keep, i = 0, mag = 0;\n"
    "  int neg = 0, digits = 0, point = 0, ed = 0, eneg = 0, up = 0;\n"
    "{thousands}  int group = 0, groups = 0;\n"
    "  if (@_kept(s) < 0) {\n"
    "    *v = {MISSING};\n"
    "    return 1;\n"
    "  }\n"
    "  for (p = s; *p == ' ' || *p == '\\t'; p++) {\n"
    "  }\n"
    "  for (q = p; *q; q++) {\n"
    "  }\n"
    "  while (q > p && (q[-1] == ' ' || q[-1] == '\\t')) q--;\n"
    "  if (p < q && (*p == '+' || *p == '-')) neg = *p++ == '-';\n"
    "  for (m = p; p < q; p++) {\n"
    "    if (*p >= '0' && *p <= '9') {\n"
    "      digits++;\n"
    "{thousands}      group++;\n"
    "      frac += point;\n"
    "      if (sig > 0 || *p != '0') sig++;\n"
    "{thousands}    } else if (*p == '{TM}' && !point) {\n"
    "{thousands}      // One to three digits before the first mark, three after each.\n"
    "{thousands}      if (group == 0 || group > 3 || (groups > 0 && group != 3)) return 0;\n"
    "{thousands}      groups++;\n"
    "{thousands}      group = 0;\n"
    "    } else if (*p == '{D}' && !point) {\n"
    "{thousands}      if (groups > 0 && group != 3) return 0;\n"
    "      point = 1;\n"
    "    } else {\n"
    "      break;\n"
    "    }\n"
    "  }\n"
    "  if (!digits) return 0;\n"
    "{thousands}  if (groups > 0 && !point && group != 3) return 0;\n"
    "  if (p < q && (*p == 'e' || *p == 'E')) {\n"
    "    p++;\n"
    "    if (p < q && (*p == '+' || *p == '-')) eneg = *p++ == '-';\n"
    "    for (; p < q && *p >= '0' && *p <= '9' && ed < 5; p++, ed++) e = e * 10 + (*p - '0');\n"
    "    if (ed == 0 || ed == 5) return 0;\n"
    "  }\n"
    "  if (p != q) return 0;\n"
    "  // The digits the magnitude keeps before its point; the next one rounds.\n"
    "  keep = sig + (eneg ? -e : e) - frac + k;\n"
    "  if (sig > 0 && keep > {DIGITS}) {\n"
    "    mag = {OUTSIDE};\n"
    "  } else if (sig > 0 && keep >= 0) {\n"
    "    for (p = m; p < q && i <= keep; p++) {\n"
    "      if ({SKIP}) continue;\n"
    "      if (*p < '0' || *p > '9') break;\n"
    "      if (i == 0 && *p == '0') continue;\n"
    "      if (i < keep) mag = mag * 10 + (*p - '0');\n"
    "      else up = *p >= '5';\n"
    "      i++;\n"
    "    }\n"
    "    for (; i < keep; i++) mag *= 10;\n"
    "    mag += up;\n"
    "    if (mag > {OUTSIDE}) mag = {OUTSIDE};\n"
    "  }\n"
    "  *v = (int)(neg ? -mag : mag);\n"
    "  return 1;\n"
    "}\n";

const char c_date[] =
    "// The integer sprig stores for an ISO date YYYY-MM-DD (blanks around it\n"
    "// allowed): its days from 1970-01-01 as a number of scale k. Gives 1 with\n"
    "// *v set, 0 when s is no date.\n"
    "static int @_date(const char *s, int k, int *v) {\n"
    "  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};\n"
    "  const char *p = s;\n"
    "  char text[24], *q = text + sizeof text;\n"
    "  long long y, m, d, era, yoe, doy, doe, days, a;\n"
    "  int i;\n"
    "  if (@_kept(s) < 0) return @_number(s, k, v);\n"
    "  while (*p == ' ' || *p == '\\t') p++;\n"
    "  for (i = 0; i < 10; i++)\n"
    "    if (i == 4 || i == 7 ? p[i] != '-' : p[i] < '0' || p[i] > '9') return 0;\n"
    "  for (i = 10; p[i] == ' ' || p[i] == '\\t'; i++) {\n"
    "  }\n"
    "  if (p[i]) return 0;\n"
    "  y = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');\n"
    "  m = (p[5] - '0') * 10 + (p[6] - '0');\n"
    "  d = (p[8] - '0') * 10 + (p[9] - '0');\n"
    "  if (m < 1 || m > 12 || d < 1 ||\n"
    "      d > month_days[m - 1] + (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)))\n"
    "    return 0;\n"
    "  y -= m <= 2;\n"
    "  era = (y >= 0 ? y : y - 399) / 400;\n"
    "  yoe = y - era * 400;\n"
    "  doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;\n"
    "  doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;\n"
    "  days = era * 146097 + doe - 719468;\n"
    "  // Its decimal text, stored by the rule of every number.\n"
    "  *--q = 0;\n"
    "  a = days < 0 ? -days : days;\n"
    "  do {\n"
    "    *--q = (char)('0' + a % 10);\n"
    "    a /= 10;\n"
    "  } while (a);\n"
    "  if (days < 0) *--q = '-';\n"
    "  return @_number(q, k, v);\n"
    "}\n";

std::string c_helper(const char *text, const export_input &in) {
  std::string skip = "*p == '" + std::string(1, in.numbers.decimal) + "'";
  if (in.numbers.thousands) skip += " || *p == '" + std::string(1, in.numbers.thousands) + "'";
  std::string s = with_limits(replaced(with_marks(text, in.numbers),
                                       {{"{EXAMPLE}", marked_example(in.numbers)}, {"{SKIP}", skip}}));
  for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, in.fn);
  return s;
}

// ---------------------------------------------------------------------------
// What the Python and the C form share: the title, the helpers a tree needs,
// and the body, which tests the stored values x<attribute>.

// What the tests of a tree read and call.
struct code_needs {
  std::vector<attr_no> attrs;  // the tested columns, in schema order
  bool numbers = false;        // a number column is tested
  bool texts = false;          // a string column is tested
  bool dates = false;          // a date column is tested
  bool text_tests = false;     // a string equality or pair test
  bool text_pairs = false;     // a string pair test
};

code_needs needs_of(const export_input &in) {
  code_needs n;
  n.attrs = tested_attributes(in);
  for (attr_no a : n.attrs) {
    bool num = is_attr_num(a, in.sch);
    n.numbers = n.numbers || num;
    n.texts = n.texts || !num;
    n.dates = n.dates || is_date(in, a);
  }
  walk_tree(
      in.dt->tree,
      [&](const tree_node *tn, int) {
        if (!tn) return;
        dec_class k = tn->dec.class_;
        n.text_tests = n.text_tests || k == S_const || k == S_pair;
        n.text_pairs = n.text_pairs || k == S_pair;
      },
      [](const tree_node *, int) {}, [](const tree_node *, int) {});
  return n;
}

// The helper that stores a tested column's value: "number", "date", "text".
const char *stored_by(const export_input &in, attr_no a) {
  return !is_attr_num(a, in.sch) ? "text" : is_date(in, a) ? "date" : "number";
}

// A test over the stored values, in the form's language.
std::string code_condition(const export_input &in, const decision &d) {
  auto x = [](attr_no a) { return "x" + std::to_string(a); };
  const char *eq = "==";
  std::string op = d.op == OP_le ? "<=" : d.op == OP_lt ? "<" : eq;
  bool py = in.form == EX_python;
  switch (d.class_) {
    case N_const:
      return x(d.attr) + " " + op + " " + std::to_string(d.inf.n_c.val);
    case N_pair:
      return x(d.attr) + " " + op + " " + x(d.inf.pair.att2);
    case S_const:
      if (py) return x(d.attr) + " == " + python_string(d.inf.s_c.val);
      return in.fn + "_is(row[" + std::to_string(d.attr) + "], " + c_string(d.inf.s_c.val) +
             ", " + std::to_string(strlen(d.inf.s_c.val)) + ")";
    case S_pair:
      if (py) return x(d.attr) + " == " + x(d.inf.pair.att2);
      return in.fn + "_same(row[" + std::to_string(d.attr) + "], row[" +
             std::to_string(d.inf.pair.att2) + "])";
    default:
      return py ? "True" : "1";
  }
}

// How a language writes the body.
struct code_syntax {
  const char *comment;   // "#"
  int indent;            // spaces per level
  const char *no_class;  // the statement where a child is missing
  std::string (*literal)(const std::string &);  // a class name
  const char *end;       // after a statement
  const char *if_open, *if_close;  // around a test's condition
  const char *otherwise;  // before the second branch
  const char *close;      // after it, or nullptr
};

const code_syntax PYTHON_SYNTAX = {"#", 4, "return None", python_string, "", "if ", ":", "else:", nullptr};
const code_syntax C_SYNTAX = {"//", 2, "return 0", c_string, ";", "if (", ") {", "} else {", "}"};

// The tree as nested tests, one level deeper than the function.
void write_code_body(std::string &o, const export_input &in, const code_syntax &lang) {
  std::string comment = std::string("  ") + lang.comment + " ";
  walk_tree(
      in.dt->tree,
      [&](const tree_node *tn, int depth) {
        std::string ind = indent(depth + 1, lang.indent);
        if (!tn)
          o += ind + lang.no_class + lang.end + comment + "no class\n";
        else if (is_leaf(tn->dec))
          o += ind + "return " + lang.literal(class_name(in, tn->dec.inf.c_c.choice)) + lang.end +
               comment + comment_text(leaf_words(in, tn)) + "\n";
        else
          o += ind + lang.if_open + code_condition(in, tn->dec) + lang.if_close + comment +
               comment_text(branch_words(in, tn->dec, 0)) + "\n";
      },
      [&](const tree_node *tn, int depth) {
        o += indent(depth + 1, lang.indent) + lang.otherwise + comment +
             comment_text(branch_words(in, tn->dec, 1)) + "\n";
      },
      [&](const tree_node *, int depth) {
        if (lang.close) o += indent(depth + 1, lang.indent) + lang.close + "\n";
      });
}

// ---------------------------------------------------------------------------
// Python and C.

void write_python(FILE *fp, const export_input &in) {
  code_needs need = needs_of(in);
  std::string o = code_title(in, "#", "a Python function");
  o += "#\n"
       "# " + in.fn + "(row) gives the class the tree gives a row, as sprig predict\n"
       "# does. `row` maps the CSV's column names to their values: the text of a\n"
       "# field as a CSV reader gives it (read exactly, digit by digit), an int, a\n"
       "# float (read as repr() writes it), or None (missing; so are \"\", \"?\", \"NA\",\n"
       "# \"NaN\" and a float NaN). Only the columns the tree tests are read. A number\n"
       "# column's value that is no number raises ValueError.\n";
  if (has_marks(in))
    o += "# A number's text is read as the CSV writes its numbers (\"" + marked_example(in.numbers) +
         "\": a\n# " + marks_words(in.numbers, '"').substr(2) +
         "); an int or a float\n# is a plain number.\n";
  if (need.numbers || need.texts) o += "\n";
  if (need.numbers) {
    // A text's number with the import's marks; ints and floats are plain.
    const value_form &f = in.numbers;
    auto rx = [](char c) { return c == '.' ? std::string("\\.") : std::string(1, c); };
    std::string whole = "[0-9]*";
    if (f.thousands) whole = "[0-9]{1,3}(?:" + rx(f.thousands) + "[0-9]{3})+|" + whole;
    std::string digits = "m.group(2)";
    if (f.thousands) digits += ".replace(" + python_string(std::string(1, f.thousands)) + ", \"\")";
    o += "import re\n\n" +
         with_limits(replaced(
             with_marks(python_number, f),
             {{"{EXAMPLE}", marked_example(f)},
              {"{INT}", whole},
              {"{RD}", rx(f.decimal)},
              {"{MATCH}", has_marks(in) ? "(_CSV_NUMBER if isinstance(value, str) else _NUMBER)" : "_NUMBER"},
              {"{WHOLE}", digits}})) +
         "\n\n";
  }
  if (need.dates) o += with_limits(python_date) + "\n\n";
  if (need.texts) o += with_limits(python_text) + "\n\n";
  if (!need.numbers && !need.texts) o += "\n";
  o += "def " + in.fn + "(row):\n";
  for (attr_no a : need.attrs) {
    std::string key = python_string(column_name(in, a));
    o += "    x" + std::to_string(a) + " = _" + stored_by(in, a) + "(row[" + key + "]";
    if (is_attr_num(a, in.sch)) o += ", " + std::to_string(column_scale(in, a)) + ", " + key;
    o += ")\n";
  }
  write_code_body(o, in, PYTHON_SYNTAX);
  fputs(o.c_str(), fp);
}

void write_c(FILE *fp, const export_input &in) {
  code_needs need = needs_of(in);
  int ncols = in.sch->size;
  std::string o = code_title(in, "//", "a C function");
  o += "//\n"
       "//   const char *" + in.fn + "(const char *const row[" + std::to_string(ncols) + "]);\n"
       "//\n"
       "// gives the class the tree gives a row, as sprig predict does: a string that\n"
       "// lives as long as the program, or a null pointer when a number column holds\n"
       "// no number. row[i] is the text of column i as a CSV reader gives it\n"
       "// (quotes removed; numbers are read exactly, digit by digit), or a null\n"
       "// pointer for a missing value (so are \"\", \"?\", \"NA\" and \"NaN\"). The\n"
       "// columns, in this order:\n";
  for (attr_no a = 0; a < ncols; a++) {
    o += "//   row[" + std::to_string(a) + "]  " + comment_text(column_name(in, a));
    if (is_attr_num(a, in.sch)) {
      o += is_date(in, a) ? " (date YYYY-MM-DD, as days" : " (number";
      if (column_scale(in, a) != 0) o += ", stored x" + factor_text(column_scale(in, a));
      o += ")";
    } else {
      o += " (text)";
    }
    o += "\n";
  }
  if (has_marks(in))
    o += "// A number's text is written as the CSV writes its numbers (\"" +
         marked_example(in.numbers) + "\": a\n// " + marks_words(in.numbers, '"').substr(2) + ").\n";
  o += "// Only the columns the tree tests are read. C99 or C++, nothing to include.\n\n";
  // Only the helpers the tests call, which -Wunused-function would name.
  if (need.text_tests || need.numbers) o += c_helper(c_kept, in) + "\n";
  if (need.text_tests) o += c_helper(c_is, in) + "\n";
  if (need.text_pairs) o += c_helper(c_same, in) + "\n";
  if (need.numbers) o += c_helper(c_number, in) + "\n";
  if (need.dates) o += c_helper(c_date, in) + "\n";
  o += "const char *" + in.fn + "(const char *const *row) {\n";
  std::string decl, reads;
  for (attr_no a : need.attrs)
    if (is_attr_num(a, in.sch)) {
      std::string x = "x" + std::to_string(a);
      decl += (decl.empty() ? "  int " : ", ") + x;
      reads += std::string(reads.empty() ? "  if (" : " ||\n      ") + "!" + in.fn + "_" + stored_by(in, a) +
               "(row[" + std::to_string(a) + "], " + std::to_string(column_scale(in, a)) + ", &" + x + ")";
    }
  if (!decl.empty()) o += decl + ";\n" + reads + ")\n    return 0;\n";
  if (need.attrs.empty()) o += "  (void)row;\n";
  write_code_body(o, in, C_SYNTAX);
  o += "}\n";
  fputs(o.c_str(), fp);
}

// ---------------------------------------------------------------------------
// The command.

[[noreturn]] void export_usage() {
  fputs("usage: sprig export --json|--sql|--python|--c [--name NAME] [-o FILE]\n"
        "                    DIR|schema classes tree [tab1 ...]\n",
        stderr);
  exit(1);
}

bool is_identifier(const char *s) {
  if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || *s == '_')) return false;
  for (; *s; s++)
    if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') ||
          *s == '_'))
      return false;
  return true;
}

bool is_directory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The JSON object in the file `path` names marks of its numbers.
bool records_marks(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  if (!is) return false;
  nlohmann::json j = nlohmann::json::parse(is, nullptr, false);
  return j.is_object() && (j.contains("decimal") || j.contains("thousands"));
}

// Counts the rows of each class's table that reach each leaf.
void count_rows(export_input *in, table *tabs) {
  in->counted = true;
  size_t n = (size_t)in->cl->nos_classes;
  for (size_t c = 0; c < n; c++)
    for (tuple tup : tabs[c].tups) {
      const tree_node *leaf = leaf_of_tuple(tup, in->dt->tree);
      if (!leaf) continue;
      std::vector<long long> &r = in->rows[leaf];
      if (r.empty()) r.assign(n, 0);
      r[c]++;
    }
}

}  // namespace

int cmd_export(int argc, char **argv) {
  export_input in;
  int forms = 0;
  const char *name = nullptr, *out = nullptr;
  std::vector<char *> pos;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--json") == 0 || strcmp(a, "--sql") == 0 || strcmp(a, "--python") == 0 ||
        strcmp(a, "--c") == 0) {
      in.form = a[2] == 'j' ? EX_json : a[2] == 's' ? EX_sql : a[2] == 'p' ? EX_python : EX_c;
      forms++;
    } else if (strcmp(a, "--name") == 0 || strcmp(a, "-o") == 0) {
      if (i + 1 >= argc) export_usage();
      (a[1] == 'o' ? out : name) = argv[++i];
    } else if (a[0] == '-' && a[1] != '\0') {
      fprintf(stderr, "sprig export: unknown option %s\n", a);
      export_usage();
    } else {
      pos.push_back(argv[i]);
    }
  }
  if (forms != 1) {
    fputs("sprig export: give one of --json, --sql, --python and --c\n", stderr);
    export_usage();
  }
  if (name && (in.form == EX_json || in.form == EX_sql)) {
    fputs("sprig export: --name names the function of --python and --c\n", stderr);
    export_usage();
  }
  if (name && !is_identifier(name)) {
    fprintf(stderr, "sprig export: --name %s is no identifier (letters, digits and _)\n", name);
    exit(1);
  }
  in.fn = name ? name : in.form == EX_python ? "predict" : "sprig_predict";
  // DIR stands for DIR/schema and DIR/classes, as sprig import writes them.
  std::string schema_path, classes_path;
  size_t next = 0;
  if (!pos.empty() && is_directory(pos[0])) {
    std::string dir = pos[0];
    if (dir.back() != '/') dir += '/';
    schema_path = dir + "schema";
    classes_path = dir + "classes";
    next = 1;
  } else if (pos.size() >= 2) {
    schema_path = pos[0];
    classes_path = pos[1];
    next = 2;
  }
  if (pos.size() <= next) export_usage();
  const char *tree_path = pos[next];
  std::vector<char *> tab_paths(pos.begin() + (long)next + 1, pos.end());
  if (out) {
    std::string import_json = schema_path.substr(0, schema_path.rfind('/') + 1) + "import.json";
    std::vector<std::string> inputs = {schema_path, classes_path, tree_path, import_json};
    inputs.insert(inputs.end(), tab_paths.begin(), tab_paths.end());
    for (const std::string &p : inputs)
      if (same_file(out, p.c_str())) {
        fprintf(stderr, "sprig export: output %s is also an input\n", out);
        exit(1);
      }
  }
  FILE *schema_fp = read_open(schema_path.c_str());
  FILE *class_fp = read_open(classes_path.c_str());
  FILE *tree_fp = read_open(tree_path);
  static schema sch;
  read_schema_or_exit(schema_fp, &sch);
  class_sch *cl = read_class_sch_or_exit(class_fp);
  if (!tab_paths.empty() && (int)tab_paths.size() != cl->nos_classes) {
    say_wrong_nos_tables("sprig export", cl->nos_classes);
    export_usage();
  }
  // A tree or tables of another import than the schema's would be
  // exported with the wrong scales.
  guard_class_tables("sprig export", schema_path.c_str(), cl, tab_paths.data(),
                     (int)tab_paths.size());
  guard_tree_schema("sprig export", tree_path, schema_path.c_str());
  static decision_tree dt;
  read_tree_or_exit(tree_fp, &dt, &sch, cl);
  in.sch = &sch;
  in.cl = cl;
  in.dt = &dt;
  load_display_names(&in.dn, schema_path.c_str(), &sch, cl, "export");
  in.tree_name = tree_path;
  {
    import_encoding enc;
    std::string why;
    std::string import_json = schema_path.substr(0, schema_path.rfind('/') + 1) + "import.json";
    in.date = in.dn.date;
    in.date.resize((size_t)sch.size, 0);
    if (read_import_encoding(import_json, &enc, &why)) {
      in.source = enc.source;
    } else if (records_marks(import_json)) {
      // Its numbers would be read without their marks.
      fprintf(stderr, "sprig export: %s names marks of its numbers, but is no import.json of sprig import: %s\n",
              import_json.c_str(), why.c_str());
      exit(1);
    }
    // Every form reads a number's text with the import's marks, as sprig
    // import writes them.
    const value_form &f = enc.numbers;
    if ((f.decimal != '.' && f.decimal != ',') || (f.thousands && !strchr(",. ", f.thousands)) ||
        f.thousands == f.decimal) {
      std::string t = f.thousands ? "thousands mark \"" + comment_text(std::string(1, f.thousands)) + "\"" : "no thousands mark";
      fprintf(stderr, "sprig export: %s: decimal mark \"%s\" with %s is no pair that sprig import writes\n",
              import_json.c_str(), comment_text(std::string(1, f.decimal)).c_str(), t.c_str());
      exit(1);
    }
    in.numbers = f;
  }
  static std::vector<table> tabs;
  if (!tab_paths.empty()) {
    tabs.resize(tab_paths.size());
    for (size_t c = 0; c < tab_paths.size(); c++)
      read_table_or_exit(read_open(tab_paths[c]), &tabs[c], &sch);
    count_rows(&in, tabs.data());
  }
  int depth = test_depth(dt.tree);
  int limit = in.form == EX_python ? PYTHON_MAX_DEPTH : in.form == EX_sql ? SQL_MAX_DEPTH : 0;
  if (limit && depth > limit) {
    fprintf(stderr, "sprig export: the tree is %d tests deep; %s takes at most %d\n", depth,
            in.form == EX_python ? "--python" : "--sql", limit);
    return 1;
  }
  if (in.form == EX_json) refuse_non_utf8(in);
  FILE *fp = out && strcmp(out, "-") != 0 ? write_open(out) : stdout;
  switch (in.form) {
    case EX_json: write_json(fp, in); break;
    case EX_sql: write_sql(fp, in); break;
    case EX_python: write_python(fp, in); break;
    case EX_c: write_c(fp, in); break;
  }
  if (fp != stdout) finish_output(fp);
  return 0;
}
