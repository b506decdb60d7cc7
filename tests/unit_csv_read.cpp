// The CSV reader: the records and lines of a few tricky texts, and the same
// records, lines and faults from parts read side by side however the text
// is cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "csv_read.h"
#include "par_read.h"
#include "threads.h"

namespace {

// Every record as "LINE: [f1][f2]...", then the result and the fault.
std::string one_reading(const std::string &text, char sep) {
  csv_text t{text.data(), text.size(), sep};
  std::string out;
  csv_fault fault;
  int r = csv_read(t, [&](const csv_record &rec) {
    out += std::to_string(rec.line) + ":";
    for (int i = 0; i < rec.nf; i++) out += "[" + std::string(rec.fields[i]) + "]";
    out += rec.nul ? " nul\n" : "\n";
    return true;
  }, &fault);
  return out + "= " + std::to_string(r) + (r < 0 ? " " + std::to_string(fault.line) + " " + fault.what : "");
}

std::string parts_reading(const std::string &text, char sep) {
  csv_text t{text.data(), text.size(), sep};
  std::vector<std::string> per;
  std::vector<csv_part> settled;
  csv_fault fault;
  int r = csv_read_parts(
      t, [&](int n) { per.assign((size_t)n, ""); }, [&](int k) { per[(size_t)k].clear(); },
      [&](int k, const csv_record &rec) {
        std::string &out = per[(size_t)k];
        out += std::to_string(rec.line) + ":";
        for (int i = 0; i < rec.nf; i++) out += "[" + std::string(rec.fields[i]) + "]";
        out += rec.nul ? " nul\n" : "\n";
        return true;
      },
      &settled, &fault);
  std::string out;
  for (size_t k = 0; k < settled.size(); k++) out += per[k];
  // Read again, the settled parts give the same records.
  if (r == 1) {
    std::string again;
    for (const csv_part &p : settled)
      csv_read_part(t, p, [&](const csv_record &rec) {
        again += std::to_string(rec.line) + ":";
        for (int i = 0; i < rec.nf; i++) again += "[" + std::string(rec.fields[i]) + "]";
        again += rec.nul ? " nul\n" : "\n";
      });
    EXPECT_EQ(again, out);
  }
  return out + "= " + std::to_string(r) + (r < 0 ? " " + std::to_string(fault.line) + " " + fault.what : "");
}

TEST(CsvRead, FieldsAndLines) {
  EXPECT_EQ(one_reading("a, b ,\"c,\"\"d\"\"\"\r\n\n  \n x\t,\"multi\nline\"  \ny", ','),
            "1:[a][b][c,\"d\"]\n4:[x][multi\nline]\n6:[y]\n= 1");
  // A lone CR ends a record inside a line; a record of a quoted empty value.
  EXPECT_EQ(one_reading("a\rb\n\"\"\n,\n", ','), "1:[a]\n1:[b]\n2:[]\n3:[][]\n= 1");
  // With a tab separator, tabs are values' ends, not blanks.
  EXPECT_EQ(one_reading("\ta\t \n", '\t'), "1:[][a][]\n= 1");
  EXPECT_EQ(one_reading("a,b\nx\"y,z\n", ','),
            "1:[a][b]\n= -1 2 bad quoting: a value holding a double quote must be in double quotes "
            "as a whole, with the quote doubled");
  EXPECT_EQ(one_reading("a\n\"open,\n\n", ','),
            "1:[a]\n= -1 2 a quoted value that begins here never ends");
  EXPECT_EQ(one_reading(std::string("a,b\0z\n", 6), ','), std::string("1:[a][b\0z] nul\n= 1", 18));
}

TEST(CsvRead, PartsGiveWhatOneReadingGives) {
  const std::vector<std::string> texts = {
      "h1,h2\n1,\"a\nb\nc\"\n2,\"x\"\"\ny\"\n3,z\n",
      "h\n\"\n\n\n\"\n\"q\"\n",
      "a,b\n\"\n1,2\n3,4\n\"\nrest,\"\"\"\"\n",
      "a\r\n\"b\r\nc\"\r\nd\r\n",
      "x,\"never\nends\n1,2\n",
      "x\n1\n\"2\"x\n3\n",
      "\n\n  \n\"\",\"\"\n",
  };
  par_config saved = par_get_config();
  set_nos_threads(3);
  for (const std::string &text : texts)
    for (long long chunk = 1; chunk <= 9; chunk++) {
      SCOPED_TRACE(text + " in chunks of " + std::to_string(chunk));
      par_set_config(par_config{chunk, 0, 1});
      EXPECT_EQ(parts_reading(text, ','), one_reading(text, ','));
    }
  set_nos_threads(0);
  par_set_config(saved);
}

// A text without quotes read by the rule for such texts: each line that is
// not blank is a record of the values between its separators, without
// their blanks.
std::string plain_reference(const std::string &text, char sep) {
  std::string out;
  long long line = 1;
  for (size_t at = 0; at < text.size(); line++) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string l = text.substr(at, end - at);
    at = end + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.find_first_not_of(" \t") == std::string::npos) continue;
    out += std::to_string(line) + ":";
    for (size_t from = 0;;) {
      size_t to = l.find(sep, from);
      std::string f = l.substr(from, to == std::string::npos ? std::string::npos : to - from);
      size_t b = f.find_first_not_of(" \t"), e = f.find_last_not_of(" \t");
      out += "[" + (b == std::string::npos ? "" : f.substr(b, e - b + 1)) + "]";
      if (to == std::string::npos) break;
      from = to + 1;
    }
    out += l.find('\0') != std::string::npos ? " nul\n" : "\n";
  }
  return out + "= 1";
}

// Records of one line and several, longer and shorter than the reader's
// steps of 16 bytes, with blanks, empty values, NUL bytes and both line
// ends, in one reading and in parts.
TEST(CsvRead, LinesWithoutQuotes) {
  const char bytes[] = {'a', 'b', '7', ' ', '\t', ',', ',', ';', '\0'};
  uint64_t seed = 12345;
  auto next = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  par_config saved = par_get_config();
  set_nos_threads(3);
  for (int k = 0; k < 300; k++) {
    std::string text;
    for (uint64_t lines = 1 + next(10), i = 0; i < lines; i++) {
      for (uint64_t len = next(42), j = 0; j < len; j++) text += bytes[next(sizeof bytes)];
      if (i + 1 < lines || next(2)) text += next(3) ? "\n" : "\r\n";
    }
    SCOPED_TRACE(text);
    std::string want = plain_reference(text, ',');
    ASSERT_EQ(one_reading(text, ','), want);
    for (long long chunk : {5, 16, 33}) {
      par_set_config(par_config{chunk, 0, 1});
      ASSERT_EQ(parts_reading(text, ','), want) << "in chunks of " << chunk;
    }
  }
  set_nos_threads(0);
  par_set_config(saved);
}

// Every record's fields as they stand in the text, "<f1><f2>...", read in
// one reading or, on 3 threads in chunks of `chunk` bytes, in parts.
std::string raw_reading(const std::string &text, char sep, long long chunk) {
  csv_text t{text.data(), text.size(), sep, true};
  auto show = [](const csv_record &rec) {
    std::string out;
    for (int i = 0; i < rec.nf; i++) out += "<" + std::string(rec.raw[i]) + ">";
    return out + "\n";
  };
  csv_fault fault;
  if (chunk == 0) {
    std::string out;
    csv_read(t, [&](const csv_record &rec) { return out += show(rec), true; }, &fault);
    return out;
  }
  par_config saved = par_get_config();
  set_nos_threads(3);
  par_set_config(par_config{chunk, 0, 1});
  std::vector<std::string> per;
  std::vector<csv_part> settled;
  csv_read_parts(
      t, [&](int n) { per.assign((size_t)n, ""); }, [&](int k) { per[(size_t)k].clear(); },
      [&](int k, const csv_record &rec) { return per[(size_t)k] += show(rec), true; }, &settled,
      &fault);
  set_nos_threads(0);
  par_set_config(saved);
  std::string out;
  for (size_t k = 0; k < settled.size(); k++) out += per[k];
  return out;
}

TEST(CsvRead, FieldsAsTheyStand) {
  // A quoted field from quote to quote, blanks around it left out; any
  // other with its blanks; never the line break that ends the record.
  const struct {
    const char *text;
    char sep;
    const char *raw;
  } cases[] = {
      {"a, b ,\"c,\"\"d\"\"\"\r\n", ',', "<a>< b ><\"c,\"\"d\"\"\">\n"},
      {"  \"x\"  ; 7 \n\" y\";\"2\r\n\"\n", ';', "<\"x\">< 7 >\n<\" y\"><\"2\r\n\">\n"},
      {"\ta\t \n,\n", '\t', "<><a>< >\n<,>\n"},
      {"p,,\"\"\rq", ',', "<p><><\"\">\n<q>\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(raw_reading(c.text, c.sep, 0), c.raw);
    for (long long chunk = 1; chunk <= 5; chunk++) EXPECT_EQ(raw_reading(c.text, c.sep, chunk), c.raw);
  }
}

}  // namespace
