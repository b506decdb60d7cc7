// `sprig predict` and `sprig import --like`: a CSV read with the encoding an
// earlier import recorded in its import.json, column by column under the
// same rule (encoding.h).
#include "predict.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "csv_import.h"
#include "csv_source.h"
#include "db.h"
#include "dt.h"
#include "encoding.h"
#include "evaluate.h"
#include "gen_io.h"
#include "guards.h"
#include "inputs.h"
#include "outputs.h"
#include "progress.h"
#include "reads.h"
#include "strcmpl.h"
#include "tree_draw.h"

const char *const predict_usage =
    "sprig predict DIR TREE NEW.csv [-o OUT.csv] [--skip-bad] [--eval] [--sep SEP]";
const char *const import_like_usage =
    "sprig import --like DIR NEW.csv [--out NEWDIR] [--sep SEP] [--force]";

namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &items) {
  std::string r;
  for (size_t i = 0; i < items.size(); i++)
    r += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return r;
}

std::string plural(long n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A CSV being read with an import's encoding.
struct like_source {
  const char *cmd;           // "sprig predict", "sprig import"
  std::string dir;           // the import's directory
  import_encoding enc;
  const char *data = nullptr;  // the CSV
  char sep = ',';
  std::string text;
  size_t nf = 0;                       // fields of the header
  std::vector<std::string> header_raw;  // the header's fields as they stand
  std::vector<int> field_of;           // per column of the encoding: its field
  int class_field = -1;                // the class column's field, or -1
  // per column of the encoding
  std::vector<long> rounded, outside, cut;
  std::vector<encoded_field> enc_fields;
  std::vector<std::string> values;  // per column: the value as encoded (texts cut)
  decimal scratch;
};

// DIR/import.json read into src->enc: false after a message.
bool load_encoding(like_source *src) {
  std::string path = src->dir + "/import.json", why;
  if (!read_import_encoding(path, &src->enc, &why)) {
    fprintf(stderr, "%s: %s: %s\n", src->cmd, path.c_str(), why.c_str());
    return false;
  }
  if (src->enc.identity.empty()) {
    fprintf(stderr,
            "%s: %s records no encoding identity: an older sprig import wrote it; import its "
            "CSV again to encode new data like it\n",
            src->cmd, path.c_str());
    return false;
  }
  if (src->enc.identity != encoding_identity(src->enc)) {
    fprintf(stderr,
            "%s: %s: its encoding identity does not match its columns and classes (was it "
            "edited?)\n",
            src->cmd, path.c_str());
    return false;
  }
  for (const class_encoding &c : src->enc.classes)
    if (c.file.empty()) {
      fprintf(stderr, "%s: %s: class %s has no table file\n", src->cmd, path.c_str(),
              c.name.c_str());
      return false;
    }
  size_t n = src->enc.columns.size();
  src->rounded.assign(n, 0);
  src->outside.assign(n, 0);
  src->cut.assign(n, 0);
  src->enc_fields.assign(n, encoded_field());
  src->values.assign(n, std::string());
  return true;
}

// The header's field named `original` (or, failing that, `name`), or -1.
int field_named(const std::vector<std::string> &header, const std::string &original,
                const std::string &name) {
  for (size_t i = 0; i < header.size(); i++)
    if (header[i] == original) return (int)i;
  for (size_t i = 0; i < header.size(); i++)
    if (header[i] == name) return (int)i;
  return -1;
}

// Finds the import's columns in the header by name: false after a message
// naming those it lacks. Columns the import does not know get a note.
bool take_header(like_source *src, const csv_record &r) {
  std::vector<std::string> header(r.fields->begin(), r.fields->begin() + (long)r.nf);
  src->nf = r.nf;
  for (std::string_view v : *r.raw) src->header_raw.emplace_back(v);
  std::vector<bool> used(r.nf, false);
  std::vector<std::string> lacking;
  for (const column_encoding &c : src->enc.columns) {
    int f = field_named(header, c.original, c.name);
    src->field_of.push_back(f);
    if (f < 0)
      lacking.push_back(quoted_text(c.original));
    else
      used[(size_t)f] = true;
  }
  if (!lacking.empty()) {
    fprintf(stderr, "%s: %s lacks %s of the import %s/: %s\n", src->cmd, src->data,
            lacking.size() == 1 ? "a column" : "columns", src->dir.c_str(),
            listed(lacking).c_str());
    return false;
  }
  src->class_field = field_named(header, src->enc.class_original, src->enc.class_name);
  if (src->class_field >= 0) used[(size_t)src->class_field] = true;
  std::vector<std::string> extra;
  for (size_t i = 0; i < header.size(); i++)
    if (!used[i]) extra.push_back(quoted_text(header[i]));
  if (!extra.empty())
    fprintf(stderr, "note: %s %s %s not in the import %s/ and passed over\n",
            extra.size() == 1 ? "the column" : "the columns", listed(extra).c_str(),
            extra.size() == 1 ? "is" : "are", src->dir.c_str());
  return true;
}

// Encodes the record's values into src->enc_fields and src->values: false
// with the reason in *why when it cannot be.
bool encode_row(like_source *src, const csv_record &r, std::string *why) {
  if (r.nf != src->nf) {
    *why = "expected " + std::to_string(src->nf) + " values, found " + std::to_string(r.nf);
    return false;
  }
  if (r.nul) {
    *why = "a NUL byte in a value";
    return false;
  }
  for (size_t c = 0; c < src->enc.columns.size(); c++) {
    const column_encoding &col = src->enc.columns[c];
    std::string &v = src->values[c];
    v = (*r.fields)[(size_t)src->field_of[c]];
    encoded_field &e = src->enc_fields[c];
    if (encode_field(col.is_num, col.scale, &v, &src->scratch, &e) == FIELD_not_number) {
      *why = "column " + quoted_text(col.original) + ": " + quoted_text(trimmed(v)) +
             " is no number";
      return false;
    }
  }
  return true;
}

// The counts of a row that was taken.
void count_row(like_source *src) {
  for (size_t c = 0; c < src->enc.columns.size(); c++) {
    const encoded_field &e = src->enc_fields[c];
    if (e.kind == FIELD_number) {
      src->rounded[c] += e.num.rounded;
      src->outside[c] += e.num.outside;
    }
    src->cut[c] += e.cut;
  }
}

// The class number of the record's class value: -1 when it has none,
// -2 (after a message) when the import knows no such class.
int class_of_record(const like_source *src, const csv_record &r) {
  if (src->class_field < 0) return -1;
  const std::string &v = (*r.fields)[(size_t)src->class_field];
  if (is_missing(v)) return -1;
  int cn = class_number(src->enc, v);
  if (cn >= 0) return cn;
  std::vector<std::string> known;
  for (const class_encoding &c : src->enc.classes) known.push_back(quoted_text(c.original));
  fprintf(stderr, "%s:%ld: the class %s is not one of the import %s/'s: %s\n", src->data, r.line,
          quoted_text(v).c_str(), src->dir.c_str(), listed(known).c_str());
  return -2;
}

// The warnings of values the encoding changed.
void warn_counts(const like_source *src) {
  for (size_t c = 0; c < src->enc.columns.size(); c++) {
    const column_encoding &col = src->enc.columns[c];
    std::vector<std::string> what;
    if (src->rounded[c])
      what.push_back(plural(src->rounded[c], "value", "values") +
                     " rounded to the column's scale");
    if (src->outside[c])
      what.push_back(plural(src->outside[c], "value", "values") +
                     " beyond the range of the column's scale, stored as " +
                     std::to_string(STORED_OUTSIDE) + " or -" + std::to_string(STORED_OUTSIDE) +
                     " (past every threshold)");
    if (src->cut[c])
      what.push_back(plural(src->cut[c], "text", "texts") + " longer than " +
                     std::to_string((int)TOK_MAX) + " characters cut");
    if (!what.empty())
      fprintf(stderr, "warning: column %s: %s\n", col.name.c_str(), listed(what).c_str());
  }
}

// Reads the CSV's text and its records through `on_row` (the header taken
// first): false after a message.
bool read_source(like_source *src, const std::function<bool(const csv_record &)> &on_row) {
  if (!read_csv_text(src->data, &src->text)) return false;
  bool header = true;
  return read_csv_records(src->data, src->text, src->sep, [&](const csv_record &r) {
    if (header) {
      header = false;
      return take_header(src, r);
    }
    return on_row(r);
  });
}

bool parse_sep(const char *v, char *sep) {
  std::string s = v;
  if (s == "tab" || s == "\\t") s = "\t";
  if (s == "comma") s = ",";
  if (s == "semicolon") s = ";";
  if (s.size() != 1 || s[0] == '"' || s[0] == ' ' || s[0] == '\n' || s[0] == '\r') return false;
  *sep = s[0];
  return true;
}

int usage(const char *line, const std::string &msg) {
  if (!msg.empty()) fprintf(stderr, "%s\n", msg.c_str());
  fprintf(stderr, "usage: %s\n", line);
  return 1;
}

std::string dir_without_slash(const char *d) {
  std::string s = d;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// ---------------------------------------------------------------------------
// predict

// The leaf's certainty factor, in percent, as a fraction.
std::string certainty_text(int cf) {
  if (cf < 0) cf = 0;
  char buf[32];
  snprintf(buf, sizeof buf, "%d.%02d", cf / 100, cf % 100);
  return buf;
}

int run_predict(int argc, char **argv) {
  like_source src;
  src.cmd = "sprig predict";
  std::vector<const char *> pos;
  const char *out = nullptr;
  bool skip_bad = false, eval = false, sep_given = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-o" || a == "--sep") && i + 1 >= argc)
      return usage(predict_usage, "sprig predict: " + a + " needs a value");
    if (a == "-o") {
      out = argv[++i];
    } else if (a == "--sep") {
      if (!parse_sep(argv[++i], &src.sep))
        return usage(predict_usage, std::string("sprig predict: --sep wants one character, "
                                                "such as ; or tab, not ") + argv[i]);
      sep_given = true;
    } else if (a == "--skip-bad") {
      skip_bad = true;
    } else if (a == "--eval") {
      eval = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage(predict_usage, "sprig predict: unknown option " + a);
    } else {
      pos.push_back(argv[i]);
    }
  }
  if (pos.size() != 3) return usage(predict_usage, "");
  src.dir = dir_without_slash(pos[0]);
  const char *tree_name = pos[1];
  src.data = pos[2];
  if (!load_encoding(&src)) return 1;
  if (!sep_given) src.sep = src.enc.separator;
  if (out && strcmp(out, "-") != 0)
    for (const char *in : {src.data, tree_name})
      if (same_file(out, in)) {
        fprintf(stderr, "sprig predict: output %s is also an input\n", out);
        return 1;
      }

  std::string schema_name = src.dir + "/schema", class_name = src.dir + "/classes";
  static schema sch;
  read_checked_schema(open_input(schema_name.c_str()), &sch);
  class_sch *cl = read_checked_classes(open_input(class_name.c_str()));
  std::string why;
  if (!schema_matches_encoding(&sch, cl, src.enc, &why)) {
    fprintf(stderr, "sprig predict: %s does not match %s/import.json: %s\n",
            schema_name.c_str(), src.dir.c_str(), why.c_str());
    return 1;
  }
  guard_tree_import("sprig predict", tree_name, src.enc, src.dir, src.data);
  static decision_tree dt;
  input tin = open_input(tree_name);
  FILE *tfp = reopen_input(tin);
  front_read_tree_file(tree_name, tfp, &dt, &sch, cl, schema_name.c_str(), class_name.c_str());
  close_input(tfp);

  std::string text;  // the predictions
  confusion cm;
  empty_confusion(&cm, cl->nos_classes);
  long bad = 0, first_bad = 0, rows = 0;
  std::vector<tuple_elem> tup(src.enc.columns.size());
  bool header_written = false;
  auto add_fields = [&](const std::vector<std::string_view> &raw) {
    for (size_t i = 0; i < raw.size(); i++) {
      if (i) text += src.sep;
      text.append(raw[i]);
    }
  };
  bool ok = read_source(&src, [&](const csv_record &r) {
    if (!header_written) {
      std::vector<std::string_view> h(src.header_raw.begin(), src.header_raw.end());
      add_fields(h);
      text += src.sep + std::string("predicted") + src.sep + "certainty\n";
      header_written = true;
    }
    if (!encode_row(&src, r, &why)) {
      if (!skip_bad) {
        fprintf(stderr, "%s:%ld: %s\n", src.data, r.line, why.c_str());
        return false;
      }
      if (!bad++) first_bad = r.line;
      return true;
    }
    int actual = eval ? class_of_record(&src, r) : -1;
    if (actual == -2) return false;
    count_row(&src);
    for (size_t c = 0; c < src.enc.columns.size(); c++) {
      const encoded_field &e = src.enc_fields[c];
      if (src.enc.columns[c].is_num)
        tup[c].num = e.kind == FIELD_number ? e.num.value : NULL_NUM;
      else
        tup[c].str = e.kind == FIELD_text ? intern_text(src.values[c].c_str()) : null_str;
    }
    class_no p = classify_tuple(tup.data(), &dt);
    const tree_node *leaf = leaf_of_tuple(tup.data(), dt.tree);
    if (p < 0 || p >= cl->nos_classes || !leaf) {
      fprintf(stderr, "%s:%ld: the tree cannot classify this row\n", src.data, r.line);
      return false;
    }
    if (actual >= 0) confusion_cell(&cm, actual, p)++;
    add_fields(*r.raw);
    text += src.sep + csv_field(src.enc.classes[(size_t)p].original, src.sep) + src.sep +
            certainty_text(leaf->dec.inf.c_c.cf) + "\n";
    rows++;
    return true;
  });
  if (!ok) return 1;
  if (!header_written) {
    std::vector<std::string_view> h(src.header_raw.begin(), src.header_raw.end());
    add_fields(h);
    text += src.sep + std::string("predicted") + src.sep + "certainty\n";
  }
  if (bad)
    fprintf(stderr, "warning: %s that could not be encoded %s left out (the first on line %ld)\n",
            plural(bad, "row", "rows").c_str(), bad == 1 ? "was" : "were", first_bad);
  warn_counts(&src);
  if (eval && src.class_field < 0) {
    fprintf(stderr, "sprig predict: --eval needs the class column %s in %s\n",
            quoted_text(src.enc.class_original).c_str(), src.data);
    return 1;
  }
  FILE *fp = out && strcmp(out, "-") != 0 ? write_open(out) : stdout;
  fwrite(text.data(), 1, text.size(), fp);
  if (fp != stdout) finish_output(fp);
  if (eval) {
    display_names dn;
    load_display_names(&dn, schema_name.c_str(), &sch, cl, "predict");
    eval_figures ef;
    figures_of(&cm, &ef);
    print_eval_text(stderr, &cm, &ef, dn.cls);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// import --like

// The text of a file, or false.
bool file_text(const std::string &path, std::string *text) {
  FILE *fp = fopen(path.c_str(), "rb");
  if (!fp) return false;
  char chunk[4096];
  size_t n;
  text->clear();
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) text->append(chunk, n);
  bool ok = !ferror(fp);
  fclose(fp);
  return ok;
}

// Where the rows go when the CSV has no class column.
const char *const ALL_ROWS = "all.tab";

int run_import_like(int argc, char **argv) {
  like_source src;
  src.cmd = "sprig import";
  const char *like = nullptr, *out = nullptr;
  bool force = false, sep_given = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool takes = a == "--like" || a == "--out" || a == "--sep";
    if (takes && i + 1 >= argc) return usage(import_like_usage, a + " needs a value");
    if (a == "--like") {
      like = argv[++i];
    } else if (a == "--out") {
      out = argv[++i];
      if (!*out) return usage(import_like_usage, "--out needs a directory name");
    } else if (a == "--sep") {
      if (!parse_sep(argv[++i], &src.sep))
        return usage(import_like_usage,
                     std::string("--sep wants one character, such as ; or tab, not ") + argv[i]);
      sep_given = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--class" || a == "--test" || a == "--seed") {
      return usage(import_like_usage,
                   a + " cannot go with --like: the encoding, classes included, is DIR's");
    } else if (a.size() > 1 && a[0] == '-') {
      return usage(import_like_usage, "unknown option " + a);
    } else if (!src.data) {
      src.data = argv[i];
    } else {
      return usage(import_like_usage, "one DATA file only, not also " + a);
    }
  }
  if (!like || !src.data) return usage(import_like_usage, "");
  src.dir = dir_without_slash(like);
  if (!load_encoding(&src)) return 1;
  if (!sep_given) src.sep = src.enc.separator;
  std::string schema_text, classes_text;
  for (auto [name, dst] : {std::pair<const char *, std::string *>{"schema", &schema_text},
                           {"classes", &classes_text}})
    if (!file_text(src.dir + "/" + name, dst)) {
      fprintf(stderr, "sprig import: couldn't read %s/%s: %s\n", src.dir.c_str(), name,
              strerror(errno));
      return 1;
    }
  std::string dir = out ? dir_without_slash(out) : import_default_dir(src.data);
  std::error_code ec;
  if (std::filesystem::equivalent(dir, src.dir, ec)) {
    fprintf(stderr, "sprig import: %s is the import %s/ itself; choose another directory with "
                    "--out\n", dir.c_str(), src.dir.c_str());
    return 1;
  }

  size_t ncl = src.enc.classes.size();
  // The tables per class, then the one of the rows when there is no class
  // column, written in memory.
  std::vector<char *> bufs(ncl + 1, nullptr);
  std::vector<size_t> lens(ncl + 1, 0);
  std::vector<FILE *> tables(ncl + 1, nullptr);
  for (size_t t = 0; t <= ncl; t++) {
    tables[t] = open_memstream(&bufs[t], &lens[t]);
    if (!tables[t]) out_of_memory();
  }
  std::vector<long> class_rows(ncl, 0);
  long rows = 0, skipped = 0;
  std::vector<long> missing(src.enc.columns.size(), 0);
  std::string why;
  bool ok = read_source(&src, [&](const csv_record &r) {
    if (!encode_row(&src, r, &why)) {
      fprintf(stderr, "%s:%ld: %s\n", src.data, r.line, why.c_str());
      return false;
    }
    int cn = (int)ncl;
    if (src.class_field >= 0) {
      cn = class_of_record(&src, r);
      if (cn == -2) return false;
      if (cn == -1) {
        skipped++;
        return true;
      }
      class_rows[(size_t)cn]++;
    }
    count_row(&src);
    rows++;
    FILE *t = tables[(size_t)cn];
    for (size_t c = 0; c < src.enc.columns.size(); c++) {
      if (src.enc_fields[c].kind == FIELD_missing) missing[c]++;
      print_encoded(t, src.enc.columns[c].width, src.enc_fields[c], src.values[c]);
      fputs("  ", t);
    }
    fputc('\n', t);
    return true;
  });
  std::vector<std::string> table_text(ncl + 1);
  for (size_t t = 0; t <= ncl; t++) {
    if (fclose(tables[t]) != 0) out_of_memory();
    table_text[t].assign(bufs[t], lens[t]);
    free(bufs[t]);
  }
  if (!ok) return 1;
  if (rows == 0 && skipped == 0) {
    fprintf(stderr, "%s has a header line but no rows\n", src.data);
    return 1;
  }
  bool by_class = src.class_field >= 0;

  using nlohmann::ordered_json;
  ordered_json j;
  j["source"] = src.data;
  j["separator"] = std::string(1, src.sep);
  j["like"] = src.dir;
  j["class"] = {{"name", src.enc.class_name}, {"original", src.enc.class_original}};
  ordered_json cols = ordered_json::array();
  for (size_t c = 0; c < src.enc.columns.size(); c++) {
    const column_encoding &col = src.enc.columns[c];
    cols.push_back({{"name", col.name},
                    {"original", col.original},
                    {"type", col.is_num ? "number" : "string"},
                    {"scale", col.scale},
                    {"width", col.width},
                    {"missing", missing[c]},
                    {"rounded", src.rounded[c] > 0},
                    {"outside", src.outside[c]},
                    {"cut", src.cut[c]}});
  }
  j["columns"] = cols;
  ordered_json cls = ordered_json::array(), files = ordered_json::array();
  for (size_t c = 0; c < ncl; c++) {
    const class_encoding &ce = src.enc.classes[c];
    cls.push_back({{"name", ce.name},
                   {"original", ce.original},
                   {"rows", class_rows[c]},
                   {"train", class_rows[c]},
                   {"test", 0},
                   {"file", ce.file}});
    if (by_class) files.push_back(ce.file);
  }
  j["classes"] = cls;
  j["rows"] = {{"total", rows}, {"train", by_class ? rows : 0}, {"test", by_class ? 0 : rows},
               {"skipped", skipped}};
  j["test"] = nullptr;
  ordered_json test_files = ordered_json::array();
  if (!by_class) test_files.push_back(ALL_ROWS);
  j["tables"] = {{"train", files}, {"test", test_files}};
  j["encoding"] = {{"identity", src.enc.identity}};

  std::vector<std::pair<std::string, std::string>> put = {
      {"schema", schema_text},
      {"classes", classes_text},
      {"import.json", j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n"}};
  if (by_class)
    for (size_t c = 0; c < ncl; c++) put.push_back({src.enc.classes[c].file, table_text[c]});
  else
    put.push_back({ALL_ROWS, table_text[ncl]});
  bool placed = place_import_files(src.data, dir, force, put);
  if (!placed) return 1;
  if (skipped)
    fprintf(stderr, "warning: %s without a class %s left out\n",
            plural(skipped, "row", "rows").c_str(), skipped == 1 ? "was" : "were");
  warn_counts(&src);

  std::string d = import_shell_word(dir), old = import_shell_word(src.dir);
  printf("%s: %s, encoded like %s/ (separator %s)\n", src.data,
         plural(rows, "row", "rows").c_str(), old.c_str(),
         src.sep == '\t' ? "tab" : ("\"" + std::string(1, src.sep) + "\"").c_str());
  if (by_class) {
    std::string list;
    for (size_t c = 0; c < ncl; c++)
      list += (c ? ", " : "") + src.enc.classes[c].name + " " + std::to_string(class_rows[c]);
    printf("%s: %s\n", plural((long)ncl, "class", "classes").c_str(), list.c_str());
  } else {
    printf("no class column %s: all rows in %s/%s\n",
           quoted_text(src.enc.class_original).c_str(), d.c_str(), ALL_ROWS);
  }
  printf("wrote %s/\nnext:\n", d.c_str());
  if (by_class)
    printf("  sprig eval %s/schema %s/classes %s/tree %s/*.tab\n", d.c_str(), d.c_str(),
           old.c_str(), d.c_str());
  else
    printf("  sprig class %s/schema %s/classes %s/tree %s/%s\n", d.c_str(), d.c_str(),
           old.c_str(), d.c_str(), ALL_ROWS);
  return 0;
}

}  // namespace

int cmd_predict(int argc, char **argv) {
  int status = run_predict(argc, argv);
  progress_end();
  return status;
}

int cmd_import_like(int argc, char **argv) {
  int status = run_import_like(argc, argv);
  progress_end();
  fflush(stdout);
  return status;
}
