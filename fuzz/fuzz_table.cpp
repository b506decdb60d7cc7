// Table reader and the two table printers. The first input byte chooses one
// of a few fixed schemas (widths positive, zero and negative, and a schema of
// no attributes); the rest is the table file. A table that reads must print
// as the report and as a table file exactly as the field rules written out
// here say, and the table file must read back to the same cells.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "db.h"
#include "db_io.h"
#include "fuzz_common.h"
#include "gen_io.h"
#include "par_read.h"
#include "threads.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

struct fixed_schema {
  std::vector<attribute> atts;
};

const fixed_schema schemas[] = {
    {{{"name", ET_str, 8}, {"balance", ET_num, 7}, {"contact", ET_str, 7}, {"limit", ET_num, 5}}},
    {{{"height", ET_num, 6}, {"colour", ET_str, 6}}},
    {{{"n", ET_num, 0}}},
    {{{"s", ET_str, -3}}},
    {{{"a_long_attribute_name", ET_str, 2}, {"b", ET_num, -4}, {"c", ET_str, 0}}},
    {{}},
};
const int nos_schemas = sizeof schemas / sizeof schemas[0];

std::string field(int width, const std::string &text) {
  long long w = width < 0 ? -(long long)width : width;
  long long pad = w - (long long)text.size();
  if (pad < 0) pad = 0;
  return width >= 0 ? std::string(pad, ' ') + text : text + std::string(pad, ' ');
}

std::string num_text(int v) { return v == NULL_NUM ? "?" : std::to_string(v); }

bool plain_name(const char *s) {
  auto start = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!start((unsigned char)s[0])) return false;
  for (const char *p = s + 1; *p; p++)
    if (!start((unsigned char)*p) && !(*p >= '0' && *p <= '9')) return false;
  return true;
}

std::string written_str(int width, const char *s) {
  if (plain_name(s)) return field(width, s);
  std::string q = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    switch (*p) {
      case '"': q += "\\\""; break;
      case '\'': q += "\\'"; break;
      case '\f': q += "\\f"; break;
      case '\n': q += "\\n"; break;
      case '\t': q += "\\t"; break;
      case '\\': q += "\\\\"; break;
      default:
        if (*p >= 32 && *p <= 126) {
          q += char(*p);
        } else {
          char oct[8];
          snprintf(oct, sizeof oct, "\\%03o", *p);
          q += oct;
        }
    }
  }
  q += "\"";
  long long pad = (long long)width - (long long)q.size();
  if (pad > 0) q += std::string(pad, ' ');
  return q;
}

std::string expected_report(const table &tab) {
  const schema *sch = tab.sch;
  std::string out;
  for (int a = 0; a < sch->size; a++) out += field(sch->elems[a].size, sch->elems[a].name) + "  ";
  out += "\n";
  for (int a = 0; a < sch->size; a++)
    out += std::string(sch->elems[a].size > 0 ? sch->elems[a].size : 0, '=') + "  ";
  out += "\n";
  for (tuple row : tab.tups) {
    for (int a = 0; a < sch->size; a++) {
      const attribute &at = sch->elems[a];
      out += (at.type == ET_num ? field(at.size, num_text(row[a].num)) : field(at.size, row[a].str)) + "  ";
    }
    out += "\n";
  }
  return out;
}

std::string expected_table_file(const table &tab) {
  const schema *sch = tab.sch;
  std::string out;
  for (tuple row : tab.tups) {
    for (int a = 0; a < sch->size; a++) {
      const attribute &at = sch->elems[a];
      out += (at.type == ET_num ? field(at.size, num_text(row[a].num)) : written_str(at.size, row[a].str)) + "  ";
    }
    out += "\n";
  }
  return out;
}

bool known_message(const char *msg) {
  static const char *const msgs[] = {"expecting number", "expecting string", "number out of range",
                                     "schema has no attributes"};
  if (!msg) return false;
  for (const char *m : msgs)
    if (strcmp(m, msg) == 0) return true;
  return false;
}

// A stream over a regular file in memory holding `text`, which the
// parallel reader may cut into chunks.
FILE *regular_file(const std::string &text) {
  int fd = memfd_create("fuzz_table", 0);
  if (fd < 0) abort();
  if (!text.empty() && write(fd, text.data(), text.size()) != (ssize_t)text.size()) abort();
  lseek(fd, 0, SEEK_SET);
  FILE *fp = fdopen(fd, "r");
  if (!fp) abort();
  return fp;
}

// The file of `text`, opened after a few tokens were read elsewhere (so
// that the token state holds something to keep or replace).
FILE *table_file(const std::string &text) {
  FILE *names = fmemopen((void *)"7 first second", 14, "r");
  while (read_token(names) != TOK_EOF) {
  }
  fclose(names);
  read_error = nullptr;
  return regular_file(text);
}

// What a table read leaves besides its rows: the read-error report, the
// token state and the bytes left in the stream, which is closed.
std::string what_is_left(FILE *fp, int ok) {
  std::string o;
  if (!ok) {
    mem_out err;
    print_read_error(err.fp, fp, "reading table");
    o += err.take();
  }
  o += std::to_string(my_tok) + " " + std::to_string(last_tok) + " " + std::to_string(tok_len) +
       " " + std::to_string(tok_num) + " " + std::to_string(tok_num_big) + " [" + tok_val + "]";
  unread_token(fp);
  o += std::string(" [") + tok_val + "]\n";
  for (int c; (c = getc(fp)) != EOF;) o += (char)c;
  fclose(fp);
  return o;
}

// Everything a table read leaves that anyone could see: result, message,
// cells (text pointers included), read-error report, token state, and the
// bytes left in the stream.
std::string read_outcome(const std::string &text, schema *sch, bool parallel) {
  FILE *fp = table_file(text);
  table tab;
  int ok = parallel ? par_read_table(fp, &tab, sch, 0) : read_table_one_thread(fp, &tab, sch, 0);
  std::string o = std::to_string(ok) + " " + (read_error ? read_error : "") + "\n";
  for (tuple row : tab.tups)
    for (int a = 0; a < sch->size; a++) {
      char cell[64];
      if (sch->elems[a].type == ET_num)
        snprintf(cell, sizeof cell, "%d ", row[a].num);
      else
        snprintf(cell, sizeof cell, "%p ", (const void *)row[a].str);
      o += cell;
    }
  return o + what_is_left(fp, ok);
}

// The same, with every cell's value (texts by their bytes): the rows of
// the one-thread reader, or those the parallel reader hands over as it reads
// (par_stream_rows), taken in the order it gives them to `done`.
std::string stream_outcome(const std::string &text, schema *sch, bool parallel) {
  FILE *fp = table_file(text);
  std::string cells;
  auto add_row = [&](std::string &to, const tuple_elem *row, const int *lens) {
    for (int a = 0; a < sch->size; a++) {
      if (sch->elems[a].type == ET_num) {
        to += std::to_string(row[a].num) + " ";
      } else {
        to += std::string("[") + row[a].str + "] ";
        if (lens && lens[a] != (int)strlen(row[a].str)) to += "<wrong length> ";
      }
    }
  };
  int ok;
  if (parallel) {
    std::vector<std::string> per_slot((size_t)par_stream_slots());
    ok = par_stream_rows(
        fp, sch,
        [&](int slot, const par_row &rows) {
          for (int i = 0; i < rows.nos; i++)
            add_row(per_slot[(size_t)slot], rows.cells + (size_t)i * sch->size, rows.lens + (size_t)i * sch->size);
        },
        [&](int slot) {
          cells += per_slot[(size_t)slot];
          per_slot[(size_t)slot].clear();
        },
        [&](int slot) { per_slot[(size_t)slot].clear(); });
  } else {
    table tab;
    ok = read_table_one_thread(fp, &tab, sch, 0);
    for (tuple row : tab.tups) add_row(cells, row, nullptr);
  }
  std::string o = std::to_string(ok) + " " + (read_error ? read_error : "") + "\n";
  if (ok) o += cells;  // on a failure the rows handed over are dropped
  return o + what_is_left(fp, ok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const fixed_schema &fs = schemas[data[0] % nos_schemas];
  static std::vector<schema> built;  // one schema record per fixed schema, kept for the run
  if (built.empty())
    for (const fixed_schema &f : schemas) {
      schema s;
      new_schema(&s, int(f.atts.size()));
      for (size_t i = 0; i < f.atts.size(); i++)
        set_attribute_in_schema(&s, int(i), f.atts[i].name, f.atts[i].type, f.atts[i].size);
      built.push_back(s);
    }
  schema *sch = &built[&fs - schemas];

  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  mem_in in(text);
  table tab;
  read_error = nullptr;
  int ok = read_table(in.fp, &tab, sch);
  FUZZ_CHECK(tab.sch == sch, "table keeps its schema");
  FUZZ_CHECK(tab.size == int(tab.tups.size()), "row count");
  if (!ok) {
    FUZZ_CHECK(known_message(read_error), "table failure message");
    mem_out err;
    print_read_error(err.fp, in.fp, "reading table");
    FUZZ_CHECK(is_report(err.take(), "reading table"), "read-error report");
  }
  if (sch->size == 0) FUZZ_CHECK(tab.size == 0, "no rows without attributes");

  // The same file through an unbuffered stream, where the reader can never
  // look ahead in a buffer, must give the same result, row for row.
  {
    mem_in slow(text);
    setvbuf(slow.fp, nullptr, _IONBF, 0);
    table tab_slow;
    const char *msg = read_error;
    read_error = nullptr;
    int ok_slow = read_table(slow.fp, &tab_slow, sch);
    FUZZ_CHECK(ok_slow == ok, "same result unbuffered");
    if (!ok) FUZZ_CHECK(read_error && strcmp(read_error, msg) == 0, "same message unbuffered");
    FUZZ_CHECK(tab_slow.size == tab.size, "same rows unbuffered");
    for (int r = 0; r < tab.size; r++)
      for (int a = 0; a < sch->size; a++) {
        tuple_elem x = tab.tups[r][a], y = tab_slow.tups[r][a];
        if (sch->elems[a].type == ET_num)
          FUZZ_CHECK(x.num == y.num, "same number unbuffered");
        else
          FUZZ_CHECK(strcmp(x.str, y.str) == 0, "same text unbuffered");
      }
    read_error = msg;
  }

  // The parallel reader, with chunks of a few bytes cut anywhere or after
  // line breaks, gives what the one-thread reader gives.
  {
    const char *msg = read_error;
    par_config saved = par_get_config();
    std::string want = read_outcome(text, sch, false);
    set_nos_threads(3);
    par_set_config(par_config{1 + (data[0] / nos_schemas) % 11, 0, (data[0] / 66) & 1});
    std::string got = read_outcome(text, sch, true);
    set_nos_threads(0);
    par_set_config(saved);
    FUZZ_CHECK(got == want, "parallel reader as the one-thread reader");
    // The rows handed over as they are read, the plain ones straight from
    // the chunks' buffers.
    if (sch->size > 0) {
      want = stream_outcome(text, sch, false);
      set_nos_threads(3);
      par_set_config(par_config{1 + (data[0] / nos_schemas) % 11, 0, (data[0] / 66) & 1});
      got = stream_outcome(text, sch, true);
      set_nos_threads(0);
      par_set_config(saved);
      FUZZ_CHECK(got == want, "rows read as they are read as the one-thread reader's");
    }
    read_error = msg;
  }

  for (tuple row : tab.tups)
    for (int a = 0; a < sch->size; a++)
      if (sch->elems[a].type == ET_str) {
        FUZZ_CHECK(row[a].str != nullptr, "string cell set");
        FUZZ_CHECK(strlen(row[a].str) <= TOK_MAX, "string cell within the token limit");
      }

  mem_out report;
  print_db(report.fp, &tab);
  FUZZ_CHECK(report.take() == expected_report(tab), "printed report");
  if (!ok) return 0;

  mem_out written;
  print_table(written.fp, &tab);
  std::string file = written.take();
  FUZZ_CHECK(file == expected_table_file(tab), "written table file");

  mem_in back(file);
  table tab2;
  FUZZ_CHECK(read_table(back.fp, &tab2, sch) == 1, "written table reads back");
  FUZZ_CHECK(tab2.size == tab.size, "same number of rows read back");
  for (int r = 0; r < tab.size; r++)
    for (int a = 0; a < sch->size; a++) {
      tuple_elem x = tab.tups[r][a], y = tab2.tups[r][a];
      if (sch->elems[a].type == ET_num)
        FUZZ_CHECK(x.num == y.num, "number cell reads back");
      else
        FUZZ_CHECK(strcmp(x.str, y.str) == 0, "string cell reads back");
    }
  return 0;
}
