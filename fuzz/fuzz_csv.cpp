// The CSV path of sprig import and of import --like, in memory. The first
// input byte chooses the options (separator, hold-out, header, marks of the
// numbers); the rest is the CSV text, imported, then encoded like one of two
// fixed small imports (with a date column; on ';' with decimal commas and
// thousands points, when the options give the import --decimal ,). Every
// input ends in a refusal with a message, or in tables that read back under
// their schema, with the kept rows and the rows left out adding up to the
// CSV's rows; on three threads with chunks of a few bytes each makes exactly
// what it makes on one.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "csv_import.h"
#include "csv_read.h"
#include "encoding.h"
#include "db.h"
#include "db_io.h"
#include "fuzz_common.h"
#include "gen_io.h"
#include "par_read.h"
#include "predict.h"
#include "threads.h"

#include <nlohmann/json.hpp>

namespace {

struct outcome {
  int ok = 0;
  std::string err;
  import_tables t;
};

bool same(const outcome &a, const outcome &b) {
  return a.ok == b.ok && a.err == b.err && a.t.schema == b.t.schema && a.t.classes == b.t.classes &&
         a.t.json == b.t.json && a.t.train == b.t.train && a.t.test == b.t.test &&
         a.t.test_all == b.t.test_all && a.t.test_labels == b.t.test_labels;
}

// The import of `csv`, or with `like` its import --like.
outcome run(const std::string &csv, const std::vector<std::string> &opts,
            const import_tables *like = nullptr) {
  std::vector<std::string> words = {"import", "fuzz.csv"};
  if (like) words = {"import", "--like", "fixed", "fuzz.csv"};
  words.insert(words.end(), opts.begin(), opts.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  outcome o;
  stderr_capture cap;
  o.ok = like ? import_like_in_memory(csv, *like, (int)words.size(), argv.data(), &o.t)
              : import_in_memory(csv, (int)words.size(), argv.data(), &o.t);
  o.err = cap.text();
  return o;
}

// The same run on one thread, then on three in chunks of a few bytes.
outcome run_twice(const std::string &csv, const std::vector<std::string> &opts, unsigned o,
                  const import_tables *like = nullptr) {
  par_config saved = par_get_config();
  set_nos_threads(1);
  outcome one = run(csv, opts, like);
  set_nos_threads(3);
  par_set_config(par_config{1 + (o >> 6), 0, 1});
  outcome three = run(csv, opts, like);
  set_nos_threads(0);
  par_set_config(saved);
  FUZZ_CHECK(same(one, three), "three threads in small chunks make what one makes");
  return one;
}

long lines_in(const std::string &s) {
  long n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// The rows of a table file read under the schema, or -1 when it does not read.
long table_rows(const std::string &text, schema *sch) {
  mem_in in(text);
  table tab;
  read_error = nullptr;
  if (!read_table_one_thread(in.fp, &tab, sch, 0)) return -1;
  return tab.size;
}

// The records of the CSV that are rows: after the header (the first record
// that is more than one empty value), those that hold a value.
long csv_rows(const std::string &csv, char sep, bool header) {
  std::string text = csv.compare(0, 3, "\xEF\xBB\xBF") == 0 ? csv.substr(3) : csv;
  csv_text t{text.data(), text.size(), sep};
  long rows = 0;
  bool before = header;
  csv_fault fault;
  csv_read(t, [&](const csv_record &r) {
    bool empty = true;
    for (int i = 0; i < r.nf; i++) empty = empty && r.fields[i].empty();
    if (before) {
      if (!(empty && r.nf <= 1)) before = false;
    } else if (!empty) {
      rows++;
    }
    return true;
  }, &fault);
  return rows;
}

// The fixed imports the input is encoded like: their CSV and options.
const char *const FIXED_CSV[2] = {
    "n,s,d,k\n1.5,a,2020-01-02,x\n2.25,b,2021-03-04,y\n-3,a,,x\n12,c,1999-12-31,y\n",
    "n;s;k\n\"1,5\";a;x\n2.000,25;b;y\n-3;;x\n0,125;c;y\n",
};
const std::vector<std::string> FIXED_OPTS[2] = {{}, {"--decimal", ",", "--thousands", "."}};

const import_tables &fixed_import(int which) {
  static import_tables fixed[2];
  static bool made[2];
  if (!made[which]) {
    outcome o = run(FIXED_CSV[which], FIXED_OPTS[which]);
    FUZZ_CHECK(o.ok, "the fixed import is made");
    fixed[which] = o.t;
    made[which] = true;
  }
  return fixed[which];
}

// The import of the input: a refusal with a message, or tables that read
// back with every row counted.
void check_import(const std::string &csv, const std::vector<std::string> &opts, unsigned o,
                  bool no_header) {
  outcome one = run_twice(csv, opts, o);
  if (!one.ok) {
    FUZZ_CHECK(!one.err.empty() && one.err.back() == '\n', "a refusal says why");
    return;
  }
  const import_tables &t = one.t;
  mem_in sch_in(t.schema);
  schema sch;
  FUZZ_CHECK(read_schema(sch_in.fp, &sch) == 1, "the schema reads back");
  mem_in cls_in(t.classes);
  class_sch *cl = read_class_sch(cls_in.fp);
  FUZZ_CHECK(cl != nullptr && cl->nos_classes == (int)t.train.size(), "the class schema reads back");
  long kept = 0, tested = 0;
  for (size_t c = 0; c < t.train.size(); c++) {
    long n = table_rows(t.train[c], &sch);
    FUZZ_CHECK(n >= 0, "a training table reads back under the schema");
    kept += n;
    if (!t.test[c].empty()) {
      long m = table_rows(t.test[c], &sch);
      FUZZ_CHECK(m >= 0, "a test table reads back under the schema");
      tested += m;
    }
  }
  FUZZ_CHECK(kept + tested == t.rows, "the tables hold every kept row once");
  FUZZ_CHECK(table_rows(t.test_all, &sch) == tested || (tested == 0 && t.test_all.empty()),
             "test.tab holds the test rows");
  FUZZ_CHECK(lines_in(t.test_labels) == tested, "a label for every test row");
  nlohmann::json j = nlohmann::json::parse(t.json, nullptr, false);
  FUZZ_CHECK(j.is_object() && j["separator"].is_string(), "import.json names the separator");
  char sep = j["separator"].get<std::string>()[0];
  FUZZ_CHECK(t.rows + t.skipped == csv_rows(csv, sep, !no_header),
             "kept rows and rows left out add up to the CSV's rows");
}

// The input encoded like a fixed import: a refusal with a message, or the
// fixed import's schema and tables that read back under it, every row of
// the CSV kept or counted as left out, and an import.json whose encoding is
// the fixed one's.
void check_like(const std::string &csv, const std::vector<std::string> &opts, unsigned o) {
  const import_tables &fixed = fixed_import(o & 16 ? 1 : 0);
  outcome one = run_twice(csv, opts, o, &fixed);
  if (!one.ok) {
    FUZZ_CHECK(!one.err.empty() && one.err.back() == '\n', "a refusal of --like says why");
    return;
  }
  const import_tables &t = one.t;
  FUZZ_CHECK(t.schema == fixed.schema && t.classes == fixed.classes,
             "--like keeps the import's schema and classes");
  mem_in sch_in(t.schema);
  schema sch;
  FUZZ_CHECK(read_schema(sch_in.fp, &sch) == 1, "the schema reads back");
  long kept = 0;
  for (const std::string &tab : t.train) {
    long n = table_rows(tab, &sch);
    FUZZ_CHECK(n >= 0, "a --like table reads back under the schema");
    kept += n;
  }
  if (t.train.empty()) {
    kept = table_rows(t.test_all, &sch);
    FUZZ_CHECK(kept >= 0 && t.skipped == 0, "the table of every row reads back");
  }
  FUZZ_CHECK(kept == t.rows, "the --like tables hold every kept row once");
  import_encoding enc, was;
  std::string why;
  FUZZ_CHECK(parse_import_encoding(t.json, &enc, &why) && parse_import_encoding(fixed.json, &was, &why),
             "the import.json of --like reads back");
  FUZZ_CHECK(enc.identity == was.identity && encoding_identity(enc) == enc.identity,
             "the import.json of --like records the import's encoding");
  FUZZ_CHECK(t.rows + t.skipped == csv_rows(csv, enc.separator, true),
             "kept rows and rows left out add up to the CSV's rows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const unsigned o = data[0];
  std::vector<std::string> opts, like_opts;
  static const char *const seps[] = {nullptr, ";", "tab", "|"};
  if (seps[o & 3]) opts.insert(opts.end(), {"--sep", seps[o & 3]});
  like_opts = opts;
  if (o & 4) opts.insert(opts.end(), {"--test", "0.5"});
  bool no_header = o & 8;
  if (no_header) opts.push_back("--no-header");
  if (o & 16) opts.insert(opts.end(), {"--decimal", ","});
  if (o & 32) opts.insert(opts.end(), {"--thousands", o & 16 ? "." : ","});
  std::string csv(reinterpret_cast<const char *>(data) + 1, size - 1);
  check_import(csv, opts, o, no_header);
  check_like(csv, like_opts, o);
  return 0;
}
