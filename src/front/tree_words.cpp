// A tree in the CSV's words: names, units, missing values, the rows at each
// node and the attributes' shares of the information gained.
#include "tree_words.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "dt_io.h"
#include "dt_util.h"
#include "encoding.h"
#include "info.h"
#include "outputs.h"
#include "reads.h"

// ---------------------------------------------------------------------------
// Shown names and units.

void plain_display_names(display_names *dn, const schema *sch, const class_sch *cl) {
  // Sets everything apply_import_json may later override, so an attribute or class it never
  // mentions keeps its schema name. Scale 0 with no date flag makes shown_number print the stored
  // integer unchanged. The per-attribute vectors get one slot for each attribute, which is what
  // makes indexing them by a valid attribute number safe.
  dn->attr.clear();
  dn->scale.assign(sch->size > 0 ? sch->size : 0, 0);
  dn->date.assign(sch->size > 0 ? sch->size : 0, 0);
  for (int a = 0; a < sch->size; a++) dn->attr.push_back(name_of_attrib(a, sch));
  dn->cls.clear();
  for (int c = 0; c < cl->nos_classes; c++) dn->cls.push_back(name_of_class(c, cl));
}

// The "name" and "original" of one entry of import.json: 1 with *name set
// (and *original, when the entry gives one), 0 with *why set.
static int entry_names(const nlohmann::json &e, const char *list, std::string *name,
                       std::string *original, std::string *why) {
  if (!e.is_object()) {
    *why = std::string("an entry of \"") + list + "\" is not an object";
    return 0;
  }
  auto n = e.find("name");
  if (n == e.end() || !n->is_string()) {
    *why = std::string("an entry of \"") + list + "\" has no \"name\" text";
    return 0;
  }
  *name = n->get<std::string>();
  *original = *name;
  // A missing "original" is fine, as the schema name is already in place; one that is present must
  // be text, so even an explicit null is refused, unlike a null "scale".
  auto o = e.find("original");
  if (o != e.end()) {
    if (!o->is_string()) {
      *why = std::string("\"original\" of ") + *name + " is not a text";
      return 0;
    }
    *original = o->get<std::string>();
  }
  return 1;
}

// Starts from the plain names and overwrites them entry by entry, so a repeated name takes its
// last entry. Both lists are optional. On a 0 return `dn` may be half changed: entries before the
// bad one have been applied, and the caller should not go on to use it.
int apply_import_json(display_names *dn, const std::string &text, const schema *sch,
                      const class_sch *cl, std::string *why) {
  // With exceptions turned off, bad syntax gives a discarded value instead of a throw, so it is
  // reported through *why like the other failures.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    *why = "not valid JSON";
    return 0;
  }
  if (!j.is_object()) {
    *why = "not a JSON object";
    return 0;
  }
  plain_display_names(dn, sch, cl);
  auto cols = j.find("columns");
  if (cols != j.end()) {
    if (!cols->is_array()) {
      *why = "\"columns\" is not a list";
      return 0;
    }
    for (const nlohmann::json &e : *cols) {
      std::string name, original;
      if (!entry_names(e, "columns", &name, &original, why)) return 0;
      int scale = 0;
      auto s = e.find("scale");
      if (s != e.end() && !s->is_null()) {
        // Half the int range is far more than a real scale needs and keeps the negation of a scale
        // in shown_number from overflowing.
        if (!s->is_number_integer() || s->get<long long>() < INT_MIN / 2 ||
            s->get<long long>() > INT_MAX / 2) {
          *why = "\"scale\" of " + name + " is not a whole number";
          return 0;
        }
        scale = (int)s->get<long long>();
      }
      attr_no a = get_attr_no(name.c_str(), sch);
      if (a < 0) continue;
      dn->attr[a] = original;
      // Only number columns carry a scale or a date flag; whatever the entry says for another
      // column is type-checked and then dropped.
      dn->scale[a] = is_attr_num(a, sch) ? scale : 0;
      auto date = e.find("date");
      dn->date[a] = is_attr_num(a, sch) && date != e.end() && date->is_boolean() && date->get<bool>();
    }
  }
  auto classes = j.find("classes");
  if (classes != j.end()) {
    if (!classes->is_array()) {
      *why = "\"classes\" is not a list";
      return 0;
    }
    for (const nlohmann::json &e : *classes) {
      std::string name, original;
      if (!entry_names(e, "classes", &name, &original, why)) return 0;
      class_no c = get_class_no(name.c_str(), cl);
      if (c >= 0) dn->cls[c] = original;
    }
  }
  return 1;
}

// Keeps the directory with its slash: "data/x/s.txt" gives "data/x/import.json". A path with no
// slash gives the bare name, looked up in the current directory.
std::string import_json_beside(const char *schema_path) {
  const char *slash = strrchr(schema_path, '/');
  if (!slash) return "import.json";
  return std::string(schema_path, (size_t)(slash - schema_path + 1)) + "import.json";
}

void load_display_names(display_names *dn, const char *schema_path, const schema *sch,
                        const class_sch *cl, const char *cmd) {
  plain_display_names(dn, sch, cl);
  std::string path = import_json_beside(schema_path);
  FILE *fp = fopen(path.c_str(), "r");
  if (!fp) {
    // Only a file that does not exist means "no import"; any other failure to open, such as a
    // permission error, ends the run rather than silently showing plain names.
    if (errno == ENOENT) return;
    fprintf(stderr, "sprig %s: couldn't read %s: %s\n", cmd, path.c_str(), strerror(errno));
    exit(1);
  }
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  // The error flag has to be taken before fclose, after which the stream may no longer be touched.
  int failed = ferror(fp);
  fclose(fp);
  std::string why;
  if (failed) {
    fprintf(stderr, "sprig %s: couldn't read %s\n", cmd, path.c_str());
    exit(1);
  }
  if (!apply_import_json(dn, text, sch, cl, &why)) {
    fprintf(stderr, "sprig %s: %s beside the schema: %s\n", cmd, path.c_str(), why.c_str());
    exit(1);
  }
}

// Works on the decimal digits, not on floating point, so no place is rounded. With scale 2, 1234
// shows as "12.34" and -5 as "-0.05"; with scale -3, 24 shows as "24000".
std::string shown_number(const display_names *dn, attr_no attr, int val) {
  int k = (attr >= 0 && (size_t)attr < dn->scale.size()) ? dn->scale[attr] : 0;
  long long v = val;
  // Days from 1970-01-01, as the date.
  if (attr >= 0 && (size_t)attr < dn->date.size() && dn->date[attr] && k <= 0 && k >= -6) {
    // The guard on k limits the factor to 10^6, so the product of any int stays well inside long
    // long. A date column with a scale outside -6 to 0 falls through and is shown as a number.
    long long days = v;
    for (int i = 0; i < -k; i++) days *= 10;
    return iso_date(days);
  }
  if (k == 0) return std::to_string(v);
  if (v != 0 && (k > DISPLAY_FULL_SCALE || k < -DISPLAY_FULL_SCALE))
    return std::to_string(v) + "e" + std::to_string(-k);
  // The sign is set aside so that the zero padding below goes between it and the digits. Since v
  // is a long long, negating the smallest int is safe.
  std::string sign = v < 0 ? "-" : "";
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (k < 0) {
    if (v == 0) return "0";
    return sign + digits + std::string((size_t)-k, '0');
  }
  // Pads so that at least one digit stands before the point: for 5 at scale 2, two zeros give
  // "005", and the point goes in at position 1, making "0.05".
  if (digits.size() <= (size_t)k) digits.insert(0, (size_t)k + 1 - digits.size(), '0');
  digits.insert(digits.size() - (size_t)k, ".");
  return sign + digits;
}

// The reference points into `dn` or to a static string, so it holds only while dn->attr is left
// unchanged.
const std::string &attr_shown(const display_names *dn, attr_no a) {
  static const std::string unknown = "?";
  return (a >= 0 && (size_t)a < dn->attr.size()) ? dn->attr[a] : unknown;
}

static int attr_scale(const display_names *dn, attr_no a) {
  return (a >= 0 && (size_t)a < dn->scale.size()) ? dn->scale[a] : 0;
}

// 10^d: "10", "0.01", or "1e-40" past the full-length limit.
static std::string power_of_ten(long long d) {
  if (d > DISPLAY_FULL_SCALE || d < -DISPLAY_FULL_SCALE) return "1e" + std::to_string(d);
  if (d >= 0) return "1" + std::string((size_t)d, '0');
  return "0." + std::string((size_t)(-d - 1), '0') + "1";
}

int missing_child(const decision &dec) {
  if (dec.class_ != N_const || (dec.op != OP_le && dec.op != OP_lt)) return -1;
  // The test itself tells: a row whose cell holds the missing number.
  std::vector<tuple_elem> row((size_t)dec.attr + 1);
  // The row is just long enough to reach the tested column, and only that cell is set. Asking
  // satisfies itself keeps the wording in step with where rows really go.
  row[(size_t)dec.attr].num = NULL_NUM;
  return satisfies(dec, row.data(), nullptr);
}

// A test for the missing value itself: a number column against the missing
// number, a string column against the missing mark.
static bool tests_missing(const decision &dec) {
  if (dec.class_ == N_const) return dec.op == OP_eq && dec.inf.n_c.val == NULL_NUM;
  return dec.class_ == S_const && strcmp(dec.inf.s_c.val, null_str) == 0;
}

// The condition of child `i` without a word on missing values.
static std::string plain_condition(const display_names *dn, const decision &dec, int i) {
  std::string s = attr_shown(dn, dec.attr);
  // Returns before the operator is written, so the reserved missing value never appears as a
  // constant in the text.
  if (tests_missing(dec)) return s + (i == 0 ? " is missing" : " is not missing");
  s += ' ';
  s += i == 0 ? name_of_dec_op(dec.op) : name_of_not_dec_op(dec.op);
  s += ' ';
  switch (dec.class_) {
    case N_const:
      s += shown_number(dn, dec.attr, dec.inf.n_c.val);
      break;
    case S_const:
      s += quoted_constant(dec.inf.s_c.val);
      break;
    case S_set:
      s += "{}";
      break;
    case N_pair: {
      // Stored values compare; in the CSV's units the second side carries
      // the factor between the two scales.
      s += attr_shown(dn, dec.inf.pair.att2);
      // Stored values are the shown ones times 10^scale. With scales 1 and 3, a stored a < b means
      // A x 10 < B x 1000, that is A < B x 100, and d = 3 - 1 = 2 gives that 100.
      long long d = (long long)attr_scale(dn, dec.inf.pair.att2) - attr_scale(dn, dec.attr);
      if (d != 0) s += " x " + power_of_ten(d);
      break;
    }
    case S_pair:
      s += attr_shown(dn, dec.inf.pair.att2);
      break;
    case C_leaf:
      break;
  }
  return s;
}

std::string shown_test(const display_names *dn, const decision &dec) {
  return plain_condition(dn, dec, 0);
}

std::string shown_condition(const display_names *dn, const decision &dec, int i) {
  std::string s = plain_condition(dn, dec, i);
  // missing_child gives -1 for tests it does not cover, which matches neither child, so the suffix
  // appears on at most one side of a test.
  if (missing_child(dec) == i) s += " or missing";
  return s;
}

const std::string &class_shown(const display_names *dn, class_no c) {
  static const std::string unknown = "?";
  return (c >= 0 && (size_t)c < dn->cls.size()) ? dn->cls[c] : unknown;
}

// Gives null for an empty tree, for a child number out of range and for an empty child slot, so
// callers must check the result.
const tree_node *leaf_of_tuple(tuple tup, const tree_node *tn) {
  while (tn && !is_leaf(tn->dec)) {
    int i = satisfies(tn->dec, tup, nullptr);
    if (i < 0 || i >= tn->nos_children) return nullptr;
    tn = tn->children[i];
  }
  return tn;
}

// ---------------------------------------------------------------------------
// Rows at the nodes, and the information their tests gain.

table *read_class_tables(const char *const *names, int nos_tabs, schema *sch) {
  // The vector is deliberately never freed, which keeps the returned pointer valid until the
  // process ends. It has at least one element, so the pointer can be used even for no tables.
  std::vector<table> &tabs = *new std::vector<table>((size_t)(nos_tabs > 0 ? nos_tabs : 1));
  for (int c = 0; c < nos_tabs; c++) read_table_or_exit(read_open(names[c]), &tabs[(size_t)c], sch);
  return tabs.data();
}

void count_node_rows(const decision_tree *dt, const table *tabs, node_class_rows *out) {
  out->clear();
  const int n = dt->cl->nos_classes;
  for (int c = 0; c < n; c++)
    for (tuple tup : tabs[c].tups) {
      const tree_node *tn = dt->tree;
      while (tn) {
        // The entry is created on a node's first row, so a node no row reaches has none in the
        // map; readers must use find and take absence as zero rows.
        std::vector<long long> &v = (*out)[tn];
        if (v.empty()) v.assign((size_t)n, 0);
        v[(size_t)c]++;
        if (is_leaf(tn->dec)) break;
        int i = satisfies(tn->dec, tup, nullptr);
        // A row with no child to go to stops here, yet stays counted at the nodes it has already
        // passed. The counts of the children can then add up to less than their parent's.
        tn = i >= 0 && i < tn->nos_children ? tn->children[i] : nullptr;
      }
    }
}

// Rows times the entropy of their classes, in bits.
static double weighted_entropy(const node_class_rows &rows, const tree_node *tn) {
  auto it = rows.find(tn);
  if (it == rows.end()) return 0.0;
  std::vector<int> counts(it->second.begin(), it->second.end());
  long long total = 0;
  for (long long v : it->second) total += v;
  return (double)total * entropy_from_ints((int)counts.size(), counts.data());
}

// Gains are kept in rows times bits rather than per row, so tests at different depths add up
// directly. If a root holds 4 rows of each of two classes and its test separates them fully, it
// gains 8 x 1 - 0 = 8; a test of two attributes would credit 4 to each.
std::vector<attr_share> attribute_importance(const decision_tree *dt, const node_class_rows &rows) {
  std::vector<double> gain;
  std::vector<bool> tested;
  auto add = [&](attr_no a, double g) {
    if (a < 0) return;
    if ((size_t)a >= gain.size()) {
      gain.resize((size_t)a + 1, 0.0);
      tested.resize((size_t)a + 1, false);
    }
    gain[(size_t)a] += g;
    // Kept apart from the gain so that an attribute whose tests gain nothing is still listed, with
    // share 0.
    tested[(size_t)a] = true;
  };
  std::vector<const tree_node *> todo;
  if (dt->tree) todo.push_back(dt->tree);
  while (!todo.empty()) {
    const tree_node *tn = todo.back();
    todo.pop_back();
    if (is_leaf(tn->dec)) continue;
    double g = weighted_entropy(rows, tn);
    for (int i = 0; i < tn->nos_children; i++)
      if (tn->children[i]) {
        g -= weighted_entropy(rows, tn->children[i]);
        todo.push_back(tn->children[i]);
      }
    if (g < 0) g = 0;  // rounding, or rows the walk lost below
    bool pair = tn->dec.class_ == N_pair || tn->dec.class_ == S_pair;
    add(tn->dec.attr, pair ? g / 2 : g);
    if (pair) add(tn->dec.inf.pair.att2, g / 2);
  }
  double sum = 0;
  for (double g : gain) sum += g;
  std::vector<attr_share> shares;
  // Avoids dividing by zero when no test gains anything, as with a tree that is a single leaf or
  // rows of one class; written as a negation, it also catches a NaN sum.
  if (!(sum > 0)) return shares;
  for (size_t a = 0; a < gain.size(); a++)
    if (tested[a]) shares.push_back({(attr_no)a, gain[a] / sum});
  // Shares were pushed in attribute order, and a stable sort keeps that order among equal ones.
  std::stable_sort(shares.begin(), shares.end(),
                   [](const attr_share &x, const attr_share &y) { return x.share > y.share; });
  return shares;
}
