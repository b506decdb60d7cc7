// The front door's guards against mixed-up inputs.
#include "guards.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "csv_import.h"
#include "progress.h"

namespace {

// A bare name such as "t.tab" gives ".", and "/t.tab" gives "/" rather than an empty string, so
// that the result can always be followed by a slash and a file name.
std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Both paths must exist for canonical() to resolve them, links included. A path that cannot be
// resolved counts as different, which leaves refuse_other to compare identities instead of passing
// the pair.
bool same_dir(const std::string &a, const std::string &b) {
  std::error_code e1, e2;
  auto ca = std::filesystem::canonical(a, e1), cb = std::filesystem::canonical(b, e2);
  return !e1 && !e2 && ca == cb;
}

// An import that a file belongs to.
struct tie {
  // Spelled as the user gave the path, since it goes into messages and suggested commands.
  std::string dir;     // the import's directory
  std::string source;  // the CSV it read
  import_encoding enc;
};

// The import whose import.json lies in `dir`, when it can be read.
bool import_in(const std::string &dir, tie *t) {
  std::string path = dir + "/import.json", why;
  if (access(path.c_str(), F_OK) != 0) return false;
  // An import.json that is there but cannot be read counts as no import: the reason in `why` is
  // dropped, and the guards then have nothing to compare.
  if (!read_import_encoding(path, &t->enc, &why)) return false;
  t->dir = dir;
  t->source = t->enc.source;
  return true;
}

// The table names an import.json lists, relative to its directory.
std::vector<std::string> listed_tables(const std::string &dir) {
  // A file that cannot be opened or parsed gives the same empty list as one that names no tables.
  std::vector<std::string> names;
  FILE *fp = fopen((dir + "/import.json").c_str(), "rb");
  if (!fp) return names;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) text.append(chunk, n);
  fclose(fp);
  // With exceptions turned off, bad JSON comes back as a discarded value, which is not an object
  // and so fails the next test.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return names;
  auto tables = j.find("tables");
  if (tables != j.end() && tables->is_object())
    for (const char *side : {"train", "test"}) {
      auto list = tables->find(side);
      if (list != tables->end() && list->is_array())
        for (const nlohmann::json &v : *list)
          if (v.is_string()) names.push_back(v.get<std::string>());
    }
  // Apart from the two lists under "tables", a "test" object may name one table as a plain string.
  auto test = j.find("test");
  if (test != j.end() && test->is_object()) {
    auto v = test->find("table");
    if (v != test->end() && v->is_string()) names.push_back(v->get<std::string>());
  }
  return names;
}

// The import that wrote the table `path`: that of its directory, or of the
// directory above, whose import.json lists it.
bool import_of_table(const std::string &path, tie *t) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return false;
  std::filesystem::path d = abs.parent_path();
  std::string rel = abs.filename().string();
  std::string shown = dir_of(path);
  // For data/train/0-a.tab the first round looks in data/train for the name "0-a.tab", the second
  // in data for "train/0-a.tab". The names must match exactly as text.
  for (int up = 0; up < 2 && !d.empty(); up++) {
    for (const std::string &name : listed_tables(d.string()))
      if (name == rel) {
        // A directory that lists the table settles the search: when its encoding cannot be read,
        // the directory above is not tried.
        if (!import_in(d.string(), t)) return false;
        // import_in has set the absolute directory; the user's spelling replaces it.
        t->dir = shown;
        return true;
      }
    rel = d.filename().string() + "/" + rel;
    d = d.parent_path();
    // Keeps `shown` in step with `d`: "data/train" becomes "data", "train" becomes ".", and "."
    // becomes "..".
    shown = shown == "." ? ".." : shown.find('/') == std::string::npos ? "." : dir_of(shown);
  }
  return false;
}

std::string kind_of(const column_encoding &c) {
  return c.is_num ? "a number of scale " + std::to_string(c.scale) : std::string("a string");
}

// The first difference of `a` (there) from `b` (in `b_dir`), or empty.
std::string difference(const import_encoding &a, const import_encoding &b,
                       const std::string &b_dir) {
  std::string in = " in " + b_dir + "/";
  // The columns both sides have are compared before the counts, so a column missing in the middle
  // is reported where the two part. Columns a, b, c there against a, c here give "column 2 is b
  // there and c", not a difference in number.
  size_t n = std::min(a.columns.size(), b.columns.size());
  for (size_t i = 0; i < n; i++) {
    const column_encoding &x = a.columns[i], &y = b.columns[i];
    if (x.name != y.name)
      return "column " + std::to_string(i + 1) + " is " + x.name + " there and " + y.name + in;
    // The scale counts only when both are numbers; for strings it is ignored.
    if (x.is_num != y.is_num || (x.is_num && x.scale != y.scale))
      return "column " + x.name + " is " + kind_of(x) + " there and " + kind_of(y) + in;
  }
  // At most one of these two tests can hold, as n is the smaller count.
  if (a.columns.size() > n) return "column " + a.columns[n].name + " there is not" + in;
  if (b.columns.size() > n) return "column " + b.columns[n].name + in + " is not there";
  if (a.class_name != b.class_name)
    return "the class column is " + a.class_name + " there and " + b.class_name + in;
  size_t m = std::min(a.classes.size(), b.classes.size());
  for (size_t i = 0; i < m; i++)
    if (a.classes[i].name != b.classes[i].name)
      return "class " + std::to_string(i) + " is " + a.classes[i].name + " there and " +
             b.classes[i].name + in;
  if (a.classes.size() != b.classes.size())
    return std::to_string(a.classes.size()) + " classes there and " +
           std::to_string(b.classes.size()) + in;
  // Empty means only that names, kinds, scales and classes agree; refuse_other has its own wording
  // for identities that differ all the same.
  return "";
}

// The identity recorded in the import wins; it is worked out from the encoding only when none was
// recorded.
std::string id_of(const import_encoding &e) {
  return e.identity.empty() ? encoding_identity(e) : e.identity;
}

// Refuses `what` (a file of the import `t`) when its encoding is not that of
// the import `ref`, ending with `hint`, or else the suggestion to encode the
// CSV of `t` like `ref`.
void refuse_other(const char *cmd, const std::string &what, const tie &t, const tie &ref,
                  const std::string &hint = "") {
  // Separate imports may be mixed as long as their identities agree. Past this line the run always
  // ends with status 1, so a guard that returns has found nothing to refuse.
  if (same_dir(t.dir, ref.dir) || id_of(t.enc) == id_of(ref.enc)) return;
  std::string diff = difference(t.enc, ref.enc, ref.dir);
  if (diff.empty()) diff = "the encoding identities differ";
  progress_end();
  std::string csv = t.source.empty() ? "DATA.csv" : import_shell_word(t.source);
  std::string h = hint.empty() ? "encode its CSV like " + ref.dir + "/ with: sprig import --like " +
                                     import_shell_word(ref.dir) + " " + csv
                               : hint;
  fprintf(stderr, "%s: %s comes from the import %s/, whose encoding is not that of %s/: %s; %s\n",
          cmd, what.c_str(), t.dir.c_str(), ref.dir.c_str(), diff.c_str(), h.c_str());
  exit(1);
}

// `i` counts from 0, so 0 gives "first" and 10 gives "11th".
std::string ordinal(int i) {
  static const char *const words[] = {"first", "second", "third", "fourth", "fifth",
                                      "sixth", "seventh", "eighth", "ninth", "tenth"};
  if (i < 10) return words[i];
  int n = i + 1;
  // 11 to 13 take "th" in every hundred and must be tested before the last digit: 21 gives "21st",
  // but 111 gives "111th".
  const char *suffix = (n % 100 >= 11 && n % 100 <= 13) ? "th"
                       : n % 10 == 1                    ? "st"
                       : n % 10 == 2                    ? "nd"
                       : n % 10 == 3                    ? "rd"
                                                        : "th";
  return std::to_string(n) + suffix;
}

// The class a table's name N-CLASS.tab gives, or empty.
std::string class_in_name(const std::string &path) {
  std::string b = base_of(path);
  size_t i = 0;
  while (i < b.size() && b[i] >= '0' && b[i] <= '9') i++;
  // The length i + 6 leaves room for the dash, one character of class name and ".tab". For
  // "0-yes.tab", i is 1 and the name is the 9 - 4 - 1 - 1 = 3 characters from position 2, "yes".
  // The number itself is not checked against anything.
  if (i == 0 || i >= b.size() || b[i] != '-' || b.size() < i + 6 ||
      b.compare(b.size() - 4, 4, ".tab") != 0)
    return "";
  return b.substr(i + 1, b.size() - 4 - i - 1);
}

}  // namespace

// Looks first at the class names in the file names, which needs no import, then at the import each
// table comes from. Either one ends the run on a mismatch.
void guard_class_tables(const char *cmd, const char *schema_name, const class_sch *cl,
                        char *const *tables, int nos_tables) {
  for (int i = 0; i < nos_tables && i < cl->nos_classes; i++) {
    std::string named = class_in_name(tables[i]);
    if (named.empty() || named == cl->names[i]) continue;
    // Only a name that belongs to another class of the schema is refused; an unknown one proves
    // nothing and passes. With classes no and yes, 0-yes.tab in first place is refused, while
    // 0-old.tab is let through.
    for (int j = 0; j < cl->nos_classes; j++)
      if (named == cl->names[j]) {
        progress_end();
        fprintf(stderr, "%s: %s holds class %s, but stands %s, where %s belongs\n", cmd,
                tables[i], named.c_str(), ordinal(i).c_str(), cl->names[i]);
        exit(1);
      }
  }
  tie ref;
  // Without a readable import beside the schema there is no reference, and the tables' imports are
  // not compared.
  if (!import_in(dir_of(schema_name), &ref)) return;
  for (int i = 0; i < nos_tables; i++) {
    tie t;
    if (import_of_table(tables[i], &t)) refuse_other(cmd, tables[i], t, ref);
  }
}

void guard_tree_import(const char *cmd, const char *tree_name, const import_encoding &enc,
                       const std::string &dir, const char *data) {
  tie t, ref;
  if (!import_in(dir_of(tree_name), &t)) return;
  // `ref` takes the encoding the caller already holds, so no import.json is read for it. Its
  // source stays empty, which does no harm because refuse_other uses only the source of `t`.
  ref.dir = dir;
  ref.enc = enc;
  refuse_other(cmd, tree_name, t, ref,
               "predict with the tree's own import: sprig predict " + import_shell_word(t.dir) +
                   " " + import_shell_word(tree_name) + " " + import_shell_word(data));
}

void guard_tree_schema(const char *cmd, const char *tree_name, const char *schema_name) {
  tie t, ref;
  // Both the tree and the schema must lie beside a readable import; otherwise nothing is compared.
  if (import_in(dir_of(tree_name), &t) && import_in(dir_of(schema_name), &ref))
    refuse_other(cmd, tree_name, t, ref,
                 "give the schema and classes of the tree's import " + t.dir + "/");
}

// Compares by position and stops at the first mismatch; `why` is written only when the result is
// false. The scales of numbers are not compared here.
bool schema_matches_encoding(const schema *sch, const class_sch *cl, const import_encoding &enc,
                             std::string *why) {
  // The counts must agree before the loop below, which indexes the columns by attribute number.
  if ((size_t)sch->size != enc.columns.size()) {
    *why = std::to_string(sch->size) + " attributes against " +
           std::to_string(enc.columns.size()) + " columns";
    return false;
  }
  for (int i = 0; i < sch->size; i++) {
    const attribute &a = sch->elems[i];
    const column_encoding &c = enc.columns[(size_t)i];
    // Any type other than ET_num is taken for a string.
    if (c.name != a.name || c.is_num != (a.type == ET_num)) {
      *why = "attribute " + std::to_string(i + 1) + " is " + a.name + " (" +
             (a.type == ET_num ? "number" : "string") + ") against the column " + c.name + " (" +
             (c.is_num ? "number" : "string") + ")";
      return false;
    }
  }
  if (enc.class_name != cl->det.name) {
    *why = "the class attribute is " + std::string(cl->det.name) + " against " + enc.class_name;
    return false;
  }
  if ((size_t)cl->nos_classes != enc.classes.size()) {
    *why = std::to_string(cl->nos_classes) + " classes against " +
           std::to_string(enc.classes.size());
    return false;
  }
  // Order matters as well as the names: no, yes against yes, no fails with "class 0 is no against
  // yes".
  for (int i = 0; i < cl->nos_classes; i++)
    if (enc.classes[(size_t)i].name != cl->names[i]) {
      *why = "class " + std::to_string(i) + " is " + cl->names[i] + " against " +
             enc.classes[(size_t)i].name;
      return false;
    }
  return true;
}
