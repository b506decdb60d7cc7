// The CSV path of sprig import, in memory. The first input byte chooses the
// options (separator, hold-out, header, marks of the numbers); the rest is
// the CSV text. Every input ends in a refusal with a message, or in tables
// that read back under their schema, with the kept rows and the rows left
// out adding up to the CSV's rows; on three threads with chunks of a few
// bytes the import makes exactly what it makes on one.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "csv_import.h"
#include "csv_read.h"
#include "db.h"
#include "db_io.h"
#include "fuzz_common.h"
#include "gen_io.h"
#include "par_read.h"
#include "threads.h"

#include <nlohmann/json.hpp>

namespace {

struct outcome {
  int ok = 0;
  std::string err;
  import_tables t;
};

outcome run(const std::string &csv, const std::vector<std::string> &opts) {
  std::vector<std::string> words = {"import", "fuzz.csv"};
  words.insert(words.end(), opts.begin(), opts.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  outcome o;
  stderr_capture cap;
  o.ok = import_in_memory(csv, (int)words.size(), argv.data(), &o.t);
  o.err = cap.text();
  return o;
}

bool same(const outcome &a, const outcome &b) {
  return a.ok == b.ok && a.err == b.err && a.t.schema == b.t.schema && a.t.classes == b.t.classes &&
         a.t.json == b.t.json && a.t.train == b.t.train && a.t.test == b.t.test &&
         a.t.test_all == b.t.test_all && a.t.test_labels == b.t.test_labels;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const unsigned o = data[0];
  std::vector<std::string> opts;
  static const char *const seps[] = {nullptr, ";", "tab", "|"};
  if (seps[o & 3]) opts.insert(opts.end(), {"--sep", seps[o & 3]});
  if (o & 4) opts.insert(opts.end(), {"--test", "0.5"});
  bool no_header = o & 8;
  if (no_header) opts.push_back("--no-header");
  if (o & 16) opts.insert(opts.end(), {"--decimal", ","});
  if (o & 32) opts.insert(opts.end(), {"--thousands", o & 16 ? "." : ","});
  std::string csv(reinterpret_cast<const char *>(data) + 1, size - 1);

  par_config saved = par_get_config();
  set_nos_threads(1);
  outcome one = run(csv, opts);
  set_nos_threads(3);
  par_set_config(par_config{1 + (o >> 6), 0, 1});
  outcome three = run(csv, opts);
  set_nos_threads(0);
  par_set_config(saved);
  FUZZ_CHECK(same(one, three), "three threads in small chunks make what one makes");

  if (!one.ok) {
    FUZZ_CHECK(!one.err.empty() && one.err.back() == '\n', "a refusal says why");
    return 0;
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
  return 0;
}
