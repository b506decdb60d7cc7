// `sprig predict` and `sprig import --like`: a CSV read with the encoding an
// earlier import recorded in its import.json, column by column under the
// same rule (encoding.h).
#include "predict.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "csv_import.h"
#include "csv_read.h"
#include "db.h"
#include "dt.h"
#include "encoding.h"
#include "evaluate.h"
#include "gen_io.h"
#include "guards.h"
#include "inputs.h"
#include "outputs.h"
#include "progress.h"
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

// `value` as one CSV field with separator `sep`: as it stands, or in double
// quotes (with quotes doubled) when it holds the separator, a quote, a line
// break, or blanks at either end.
std::string csv_field(const std::string &value, char sep) {
  bool quote = !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                  value.back() == ' ' || value.back() == '\t');
  for (char c : value)
    if (c == sep || c == '"' || c == '\n' || c == '\r') quote = true;
  if (!quote) return value;
  std::string r = "\"";
  for (char c : value) r += c == '"' ? std::string("\"\"") : std::string(1, c);
  return r + "\"";
}

// A CSV being read with an import's encoding.
struct like_source {
  const char *cmd;           // "sprig predict", "sprig import"
  const char *meter = nullptr;  // the meter's word for the pass over the rows (none: no meter)
  std::string dir;           // the import's directory
  import_encoding enc;
  const char *data = nullptr;  // the CSV
  char sep = ',';
  std::string buf;             // the CSV's text, when it is read as a stream
  std::string_view text;       // the CSV's text, without a byte-order mark
  size_t header_at = SIZE_MAX;          // where the header's record begins
  size_t nf = 0;                        // fields of the header
  std::vector<std::string> header_raw;  // the header's fields as they stand
  std::vector<int> field_of;            // per column of the encoding: its field
  std::vector<value_form> forms;        // per column: how its numbers are written
  int class_field = -1;                 // the class column's field, or -1
  // per column of the encoding, over the rows taken
  std::vector<long> rounded, outside, cut;
};

// The encoding of the rows of one part of the CSV, and why the part stopped.
struct row_coder {
  std::vector<encoded_field> fields;  // per column: the field as encoded
  std::vector<std::string> values;    // per column: its text (cut)
  decimal scratch;
  std::string class_value;
  std::vector<long> rounded, outside, cut;  // per column, over the rows taken
  long long error_line = 0;
  std::string error;
};

void start_coder(const like_source *src, row_coder *rc) {
  size_t n = src->enc.columns.size();
  rc->fields.assign(n, encoded_field());
  rc->values.assign(n, std::string());
  rc->rounded.assign(n, 0);
  rc->outside.assign(n, 0);
  rc->cut.assign(n, 0);
  rc->error.clear();
}

// Stops the part at the row of line `line`, for the reason `why`.
bool stop_at(row_coder *rc, long long line, std::string why) {
  rc->error_line = line;
  rc->error = std::move(why);
  return false;
}

// DIR/import.json (its text `json`, named `path`) taken as src->enc: false
// after a message.
bool take_encoding(like_source *src, const std::string &path, const std::string *json) {
  std::string why;
  if (!(json ? parse_import_encoding(*json, &src->enc, &why)
             : read_import_encoding(path, &src->enc, &why))) {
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
  for (const column_encoding &c : src->enc.columns)
    src->forms.push_back(column_form(src->enc.numbers, c.is_date));
  return true;
}

// DIR/import.json read into src->enc: false after a message.
bool load_encoding(like_source *src) {
  return take_encoding(src, src->dir + "/import.json", nullptr);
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
  std::vector<std::string> header(r.fields, r.fields + r.nf);
  src->nf = (size_t)r.nf;
  src->header_at = r.at;
  for (int i = 0; i < r.nf; i++) src->header_raw.emplace_back(r.raw[i]);
  std::vector<bool> used((size_t)r.nf, false);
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

// A record of empty values holds nothing; before the header, neither does
// one empty value.
bool all_empty(const csv_record &r) {
  for (int i = 0; i < r.nf; i++)
    if (!r.fields[i].empty()) return false;
  return true;
}

// The CSV's header, from src->text: false after a message. A CSV without
// one (nothing but empty values) has no rows either.
bool header_of(like_source *src) {
  csv_text t{src->text.data(), src->text.size(), src->sep, true};
  csv_fault fault;
  bool empty = false, got = false;
  long long line = 0;
  int r = csv_read(t, [&](const csv_record &rec) {
    bool e = all_empty(rec);
    if (e && rec.nf <= 1) return true;
    got = true;
    empty = e;
    line = rec.line;
    if (!e && !take_header(src, rec)) got = false;
    return false;
  }, &fault);
  if (r < 0) {
    fprintf(stderr, "%s:%lld: %s\n", src->data, fault.line, fault.what.c_str());
    return false;
  }
  if (got && empty) {
    fprintf(stderr, "%s:%lld: the header line holds separators only: it names no column\n",
            src->data, line);
    return false;
  }
  return r == 1 || got;
}

// The same, its messages written with the meter's line off the terminal.
bool read_header(like_source *src) {
  progress_hold();
  const bool ok = header_of(src);
  progress_release();
  return ok;
}

// Encodes the record's values into rc: false with the reason in *why when
// it cannot be.
bool encode_row(const like_source *src, row_coder *rc, const csv_record &r, std::string *why) {
  if ((size_t)r.nf != src->nf) {
    *why = "expected " + std::to_string(src->nf) + " values, found " + std::to_string(r.nf);
    return false;
  }
  if (r.nul) {
    *why = "a NUL byte in a value";
    return false;
  }
  for (size_t c = 0; c < src->enc.columns.size(); c++) {
    const column_encoding &col = src->enc.columns[c];
    std::string_view v = r.fields[src->field_of[c]];
    if (encode_field(col.is_num, col.scale, v, &rc->values[c], &rc->scratch, &rc->fields[c],
                     src->forms[c]) == FIELD_not_number) {
      *why = "column " + quoted_text(col.original) + ": " + quoted_text(trimmed(v)) +
             (col.is_date ? " is no date in the form YYYY-MM-DD" : " is no number");
      return false;
    }
  }
  return true;
}

// The counts of a row that was taken.
void count_row(row_coder *rc) {
  for (size_t c = 0; c < rc->fields.size(); c++) {
    const encoded_field &e = rc->fields[c];
    if (e.kind == FIELD_number) {
      rc->rounded[c] += e.num.rounded;
      rc->outside[c] += e.num.outside;
    }
    rc->cut[c] += e.cut;
  }
}

// The class number of the record's class value: -1 when it has none,
// -2 (the part stopped) when the import knows no such class.
int class_of_record(const like_source *src, row_coder *rc, const csv_record &r) {
  if (src->class_field < 0) return -1;
  std::string_view v = r.fields[src->class_field];
  if (is_missing(v)) return -1;
  rc->class_value.assign(v);
  int cn = class_number(src->enc, rc->class_value);
  if (cn >= 0) return cn;
  std::vector<std::string> known;
  for (const class_encoding &c : src->enc.classes) known.push_back(quoted_text(c.original));
  stop_at(rc, r.line, "the class " + quoted_text(v) + " is not one of the import " + src->dir +
                          "/'s: " + listed(known));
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

// Reads the CSV's rows after the header in parts on the threads, as import
// reads its rows: parts(n) once they are cut, begin(part) before each
// reading of a part (its coder then started), on_row(part, record) for each
// row, which gives false to stop (after stop_at). *used is the number of
// parts whose rows count, in file order; the coders' counts of those are
// added to src's. The meter shows the bytes of the rows read, under
// src->meter. False after a message.
bool read_rows(like_source *src, std::vector<row_coder> *rcs, size_t *used,
               const std::function<void(int nos_parts)> &parts,
               const std::function<void(int part)> &begin,
               const std::function<bool(int part, const csv_record &)> &on_row) {
  csv_text t{src->text.data(), src->text.size(), src->sep, true};
  std::vector<csv_part> settled;
  csv_fault fault;
  // What each part told the meter: where it last did, and how much in all
  // (taken back when the part is read again).
  struct part_meter {
    size_t at = SIZE_MAX;
    long long told = 0;
  };
  std::vector<part_meter> pms;
  if (src->meter) progress_counted(src->meter, (long long)t.size);
  int r = csv_read_parts(
      t,
      [&](int n) {
        rcs->resize((size_t)n);
        pms.resize((size_t)n);
        parts(n);
      },
      [&](int k) {
        start_coder(src, &(*rcs)[(size_t)k]);
        part_meter &pm = pms[(size_t)k];
        if (src->meter && pm.told) progress_add(-pm.told);
        pm = part_meter();
        begin(k);
      },
      [&](int k, const csv_record &rec) {
        part_meter &pm = pms[(size_t)k];
        if (pm.at == SIZE_MAX) pm.at = rec.at;
        if (rec.at - pm.at >= (64 << 10) && src->meter) {
          progress_add((long long)(rec.at - pm.at));
          pm.told += (long long)(rec.at - pm.at);
          pm.at = rec.at;
        }
        return rec.at == src->header_at || all_empty(rec) || on_row(k, rec);
      },
      &settled, &fault);
  if (r < 0) {
    if (src->meter) progress_end();
    fprintf(stderr, "%s:%lld: %s\n", src->data, fault.line, fault.what.c_str());
    return false;
  }
  *used = settled.size();
  if (r == 0) {
    if (src->meter) progress_end();
    const row_coder &rc = (*rcs)[*used - 1];
    fprintf(stderr, "%s:%lld: %s\n", src->data, rc.error_line, rc.error.c_str());
    return false;
  }
  if (src->meter) progress_at((long long)t.size);
  for (size_t k = 0; k < *used; k++)
    for (size_t c = 0; c < src->enc.columns.size(); c++) {
      src->rounded[c] += (*rcs)[k].rounded[c];
      src->outside[c] += (*rcs)[k].outside[c];
      src->cut[c] += (*rcs)[k].cut[c];
    }
  return true;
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

// Appends the leaf's certainty factor, in percent, as a fraction.
void add_certainty(std::string *to, int cf) {
  if (cf < 0) cf = 0;
  *to += std::to_string(cf / 100);
  *to += '.';
  *to += (char)('0' + cf % 100 / 10);
  *to += (char)('0' + cf % 10);
}

int run_predict(int argc, char **argv) {
  like_source src;
  src.cmd = "sprig predict";
  src.meter = "classifying";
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

  // The meter would get in the way of the predictions on the same terminal.
  if ((!out || strcmp(out, "-") == 0) && isatty(1)) progress_off();
  if (!csv_load(src.data, &src.buf, &src.text) || !read_header(&src)) return 1;

  // Each part's predictions, written in file order at the end.
  struct predict_part {
    std::string text;
    std::vector<long long> cells;  // its confusion, actual-major
    long bad = 0;
    long long first_bad = 0;
    std::vector<tuple_elem> tup;
  };
  const int ncl = cl->nos_classes;
  std::vector<std::string> predicted;  // per class: its field between separators
  for (const class_encoding &c : src.enc.classes)
    predicted.push_back(src.sep + csv_field(c.original, src.sep) + src.sep);
  std::vector<predict_part> pps;
  std::vector<row_coder> rcs;
  size_t used = 0;
  bool ok = read_rows(
      &src, &rcs, &used,
      [&](int n) {
        pps.resize((size_t)n);
        // Each part's rows and a little more.
        for (predict_part &pp : pps) pp.text.reserve(src.text.size() / (size_t)n * 9 / 8 + 64);
      },
      [&](int k) {
        predict_part &pp = pps[(size_t)k];
        pp.text.clear();
        pp.cells.assign((size_t)ncl * (size_t)ncl, 0);
        pp.bad = 0;
        pp.tup.assign(src.enc.columns.size(), tuple_elem());
      },
      [&](int k, const csv_record &r) {
        predict_part &pp = pps[(size_t)k];
        row_coder &rc = rcs[(size_t)k];
        std::string why;
        if (!encode_row(&src, &rc, r, &why)) {
          if (!skip_bad) return stop_at(&rc, r.line, why);
          if (!pp.bad++) pp.first_bad = r.line;
          return true;
        }
        int actual = eval ? class_of_record(&src, &rc, r) : -1;
        if (actual == -2) return false;
        count_row(&rc);
        for (size_t c = 0; c < src.enc.columns.size(); c++) {
          const encoded_field &e = rc.fields[c];
          if (src.enc.columns[c].is_num)
            pp.tup[c].num = e.kind == FIELD_number ? e.num.value : NULL_NUM;
          else
            pp.tup[c].str = e.kind == FIELD_text ? rc.values[c].c_str() : null_str;
        }
        class_no p = classify_tuple(pp.tup.data(), &dt);
        const tree_node *leaf = leaf_of_tuple(pp.tup.data(), dt.tree);
        if (p < 0 || p >= ncl || !leaf) return stop_at(&rc, r.line, "the tree cannot classify this row");
        if (actual >= 0) pp.cells[(size_t)actual * (size_t)ncl + (size_t)p]++;
        for (int i = 0; i < r.nf; i++) {
          if (i) pp.text += src.sep;
          pp.text.append(r.raw[i]);
        }
        pp.text += predicted[(size_t)p];
        add_certainty(&pp.text, leaf->dec.inf.c_c.cf);
        pp.text += '\n';
        return true;
      });
  if (!ok) return 1;
  long bad = 0;
  long long first_bad = 0;
  confusion cm;
  empty_confusion(&cm, ncl);
  for (size_t k = 0; k < used; k++) {
    if (pps[k].bad && !bad) first_bad = pps[k].first_bad;
    bad += pps[k].bad;
    for (size_t i = 0; i < cm.cells.size(); i++) cm.cells[i] += pps[k].cells[i];
  }
  std::string header;
  for (size_t i = 0; i < src.header_raw.size(); i++) {
    if (i) header += src.sep;
    header += src.header_raw[i];
  }
  header += src.sep + std::string("predicted") + src.sep + "certainty\n";
  progress_hold();
  if (bad)
    fprintf(stderr, "warning: %s that could not be encoded %s left out (the first on line %lld)\n",
            plural(bad, "row", "rows").c_str(), bad == 1 ? "was" : "were", first_bad);
  warn_counts(&src);
  if (eval && src.class_field < 0) {
    fprintf(stderr, "sprig predict: --eval needs the class column %s in %s\n",
            quoted_text(src.enc.class_original).c_str(), src.data);
    return 1;
  }
  FILE *fp = out && strcmp(out, "-") != 0 ? write_open(out) : stdout;
  progress_release();
  long long bytes = (long long)header.size();
  for (size_t k = 0; k < used; k++) bytes += (long long)pps[k].text.size();
  progress_counted("writing", bytes);
  fwrite(header.data(), 1, header.size(), fp);
  progress_add((long long)header.size());
  for (size_t k = 0; k < used; k++) {
    fwrite(pps[k].text.data(), 1, pps[k].text.size(), fp);
    progress_add((long long)pps[k].text.size());
  }
  // The meter's line is gone before any message about finishing the output.
  progress_end();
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

// Appends what m holds to *to (when given) and forgets it.
void mem_take(mem_table &m, std::string *to) {
  mem_end(m, [to](const char *b, size_t n) {
    if (to) to->append(b, n);
  });
}

// What --like makes of the CSV.
struct like_result {
  std::vector<std::string> tables;  // per class, then the one of every row
  std::vector<long> class_rows;
  long rows = 0, skipped = 0;
  bool by_class = false;  // the CSV has the class column
  std::string json;
};

// Reads src's CSV (src->text) and encodes its rows into *res: false after a
// message.
bool encode_like(like_source *src, like_result *res) {
  if (!read_header(src)) return false;
  const size_t ncl = src->enc.classes.size(), ncols = src->enc.columns.size();
  // Each part's tables per class, then the one of the rows when there is no
  // class column.
  struct like_part {
    std::vector<mem_table> tables;
    std::vector<long> class_rows, missing;
    long rows = 0, skipped = 0;
  };
  std::vector<like_part> lps;
  std::vector<row_coder> rcs;
  size_t used = 0;
  bool ok = read_rows(
      src, &rcs, &used, [&](int n) { lps.resize((size_t)n); },
      [&](int k) {
        like_part &lp = lps[(size_t)k];
        for (mem_table &m : lp.tables) mem_take(m, nullptr);
        lp.tables.assign(ncl + 1, mem_table());
        lp.class_rows.assign(ncl, 0);
        lp.missing.assign(ncols, 0);
        lp.rows = lp.skipped = 0;
      },
      [&](int k, const csv_record &r) {
        like_part &lp = lps[(size_t)k];
        row_coder &rc = rcs[(size_t)k];
        std::string why;
        if (!encode_row(src, &rc, r, &why)) return stop_at(&rc, r.line, why);
        int cn = (int)ncl;
        if (src->class_field >= 0) {
          cn = class_of_record(src, &rc, r);
          if (cn == -2) return false;
          if (cn == -1) {
            lp.skipped++;
            return true;
          }
          lp.class_rows[(size_t)cn]++;
        }
        count_row(&rc);
        lp.rows++;
        FILE *t = mem_open(lp.tables[(size_t)cn]);
        for (size_t c = 0; c < ncols; c++) {
          if (rc.fields[c].kind == FIELD_missing) lp.missing[c]++;
          print_encoded(t, src->enc.columns[c].width, rc.fields[c], rc.values[c]);
          fputs("  ", t);
        }
        fputc('\n', t);
        return true;
      });
  res->tables.assign(ncl + 1, std::string());
  res->class_rows.assign(ncl, 0);
  std::vector<long> missing(ncols, 0);
  for (size_t k = 0; k < lps.size(); k++) {
    like_part &lp = lps[k];
    for (size_t t = 0; t < lp.tables.size(); t++)
      mem_take(lp.tables[t], ok && k < used ? &res->tables[t] : nullptr);
    if (!ok || k >= used) continue;
    for (size_t c = 0; c < ncl; c++) res->class_rows[c] += lp.class_rows[c];
    for (size_t c = 0; c < ncols; c++) missing[c] += lp.missing[c];
    res->rows += lp.rows;
    res->skipped += lp.skipped;
  }
  if (!ok) return false;
  if (res->rows == 0 && res->skipped == 0) {
    if (src->meter) progress_end();
    fprintf(stderr, "%s has a header line but no rows\n", src->data);
    return false;
  }
  res->by_class = src->class_field >= 0;
  const bool by_class = res->by_class;
  const long rows = res->rows;

  using nlohmann::ordered_json;
  ordered_json j;
  j["source"] = src->data;
  j["separator"] = std::string(1, src->sep);
  if (src->enc.numbers.decimal != '.') j["decimal"] = std::string(1, src->enc.numbers.decimal);
  if (src->enc.numbers.thousands) j["thousands"] = std::string(1, src->enc.numbers.thousands);
  j["like"] = src->dir;
  j["class"] = {{"name", src->enc.class_name}, {"original", src->enc.class_original}};
  ordered_json cols = ordered_json::array();
  for (size_t c = 0; c < ncols; c++) {
    const column_encoding &col = src->enc.columns[c];
    ordered_json e = {{"name", col.name},
                      {"original", col.original},
                      {"type", col.is_num ? "number" : "string"},
                      {"scale", col.scale},
                      {"width", col.width},
                      {"missing", missing[c]},
                      {"rounded", src->rounded[c] > 0},
                      {"outside", src->outside[c]},
                      {"cut", src->cut[c]}};
    if (col.is_date) e["date"] = true;
    cols.push_back(e);
  }
  j["columns"] = cols;
  ordered_json cls = ordered_json::array(), files = ordered_json::array();
  for (size_t c = 0; c < ncl; c++) {
    const class_encoding &ce = src->enc.classes[c];
    cls.push_back({{"name", ce.name},
                   {"original", ce.original},
                   {"rows", res->class_rows[c]},
                   {"train", res->class_rows[c]},
                   {"test", 0},
                   {"file", ce.file}});
    if (by_class) files.push_back(ce.file);
  }
  j["classes"] = cls;
  j["rows"] = {{"total", rows}, {"train", by_class ? rows : 0}, {"test", by_class ? 0 : rows},
               {"skipped", res->skipped}};
  j["test"] = nullptr;
  ordered_json test_files = ordered_json::array();
  if (!by_class) test_files.push_back(ALL_ROWS);
  j["tables"] = {{"train", files}, {"test", test_files}};
  j["encoding"] = {{"identity", src->enc.identity}};
  res->json = j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  return true;
}

// The options of import --like.
struct like_args {
  const char *like = nullptr, *out = nullptr;
  bool force = false, sep_given = false;
};

// Reads the command line into *a and src: false after a message.
bool parse_like_args(int argc, char **argv, like_source *src, like_args *a) {
  for (int i = 1; i < argc; i++) {
    std::string w = argv[i];
    bool takes = w == "--like" || w == "--out" || w == "--sep";
    if (takes && i + 1 >= argc) return usage(import_like_usage, w + " needs a value"), false;
    if (w == "--like") {
      a->like = argv[++i];
    } else if (w == "--out") {
      a->out = argv[++i];
      if (!*a->out) return usage(import_like_usage, "--out needs a directory name"), false;
    } else if (w == "--sep") {
      if (!parse_sep(argv[++i], &src->sep))
        return usage(import_like_usage,
                     std::string("--sep wants one character, such as ; or tab, not ") + argv[i]),
               false;
      a->sep_given = true;
    } else if (w == "--force") {
      a->force = true;
    } else if (w == "--class" || w == "--test" || w == "--seed") {
      return usage(import_like_usage,
                   w + " cannot go with --like: the encoding, classes included, is DIR's"),
             false;
    } else if (w.size() > 1 && w[0] == '-') {
      return usage(import_like_usage, "unknown option " + w), false;
    } else if (!src->data) {
      src->data = argv[i];
    } else {
      return usage(import_like_usage, "one DATA file only, not also " + w), false;
    }
  }
  if (!a->like || !src->data) return usage(import_like_usage, ""), false;
  src->dir = dir_without_slash(a->like);
  return true;
}

int run_import_like(int argc, char **argv) {
  like_source src;
  src.cmd = "sprig import";
  src.meter = "encoding";
  like_args a;
  if (!parse_like_args(argc, argv, &src, &a)) return 1;
  if (!load_encoding(&src)) return 1;
  if (!a.sep_given) src.sep = src.enc.separator;
  std::string schema_text, classes_text;
  for (auto [name, dst] : {std::pair<const char *, std::string *>{"schema", &schema_text},
                           {"classes", &classes_text}})
    if (!file_text(src.dir + "/" + name, dst)) {
      fprintf(stderr, "sprig import: couldn't read %s/%s: %s\n", src.dir.c_str(), name,
              strerror(errno));
      return 1;
    }
  std::string dir = a.out ? dir_without_slash(a.out) : import_default_dir(src.data);
  std::error_code ec;
  if (std::filesystem::equivalent(dir, src.dir, ec)) {
    fprintf(stderr, "sprig import: %s is the import %s/ itself; choose another directory with "
                    "--out\n", dir.c_str(), src.dir.c_str());
    return 1;
  }
  if (!csv_load(src.data, &src.buf, &src.text)) return 1;
  like_result res;
  if (!encode_like(&src, &res)) return 1;
  progress_end();
  const size_t ncl = src.enc.classes.size();
  const bool by_class = res.by_class;
  const long rows = res.rows, skipped = res.skipped;

  std::vector<std::pair<std::string, std::string>> put = {
      {"schema", schema_text}, {"classes", classes_text}, {"import.json", res.json}};
  if (by_class)
    for (size_t c = 0; c < ncl; c++) put.push_back({src.enc.classes[c].file, res.tables[c]});
  else
    put.push_back({ALL_ROWS, res.tables[ncl]});
  bool placed = place_import_files(src.data, dir, a.force, put);
  if (!placed) return 1;
  if (skipped)
    fprintf(stderr, "warning: %s without a class %s left out\n",
            plural(skipped, "row", "rows").c_str(), skipped == 1 ? "was" : "were");
  warn_counts(&src);

  std::string d = import_shell_word(dir), old = import_shell_word(src.dir);
  show_import_summary(dir, [&] {
    printf("%s: %s, encoded like %s/ (separator %s)\n", src.data,
           plural(rows, "row", "rows").c_str(), old.c_str(),
           src.sep == '\t' ? "tab" : ("\"" + std::string(1, src.sep) + "\"").c_str());
    if (by_class) {
      std::string list;
      for (size_t c = 0; c < ncl; c++)
        list += (c ? ", " : "") + src.enc.classes[c].name + " " + std::to_string(res.class_rows[c]);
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
  });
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

int import_like_in_memory(const std::string &csv, const import_tables &like, int argc,
                          char **argv, import_tables *out) {
  like_source src;
  src.cmd = "sprig import";
  like_args a;
  if (!parse_like_args(argc, argv, &src, &a)) return 0;
  if (!take_encoding(&src, src.dir + "/import.json", &like.json)) return 0;
  if (!a.sep_given) src.sep = src.enc.separator;
  src.text = csv;
  if (!csv_text_taken(src.data, &src.text)) return 0;
  like_result res;
  if (!encode_like(&src, &res)) return 0;
  *out = import_tables();
  out->schema = like.schema;
  out->classes = like.classes;
  out->json = res.json;
  out->rows = res.rows;
  out->skipped = res.skipped;
  if (res.by_class)
    out->train.assign(res.tables.begin(), res.tables.end() - 1);
  else
    out->test_all = res.tables.back();
  return 1;
}
