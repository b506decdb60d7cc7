// A CSV file read record by record with libcsv, fed one line at a time so
// that every record is known by the line it begins on.
#include "csv_source.h"

#include <csv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "progress.h"

namespace {

// Loads a CSV file into memory, splits it into records through libcsv's callbacks, and writes
// single values back as CSV fields. read_csv_text fills the text that read_csv_records then feeds
// to libcsv, which calls on_field for a value and on_row_end for a record. Both callbacks share
// one feed, where values gather until on_row_end adds their raw bytes with split_raw, hands the
// record to the caller's on_record and clears the state for the next. A fault, or false from
// on_record, sets stop, which idles the callbacks and ends the loop.
bool blank_line(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') return false;
  return true;
}

int blank_only(unsigned char c) { return c == ' '; }
int blank_or_tab(unsigned char c) { return c == ' ' || c == '\t'; }

struct feed {
  const char *path;
  const std::string *text;
  char sep;
  const std::function<bool(const csv_record &)> *on_record;
  // Only the first nf strings belong to the current record: the vector never shrinks, so the
  // strings' storage is used again.
  std::vector<std::string> fields;
  std::vector<std::string_view> raw;
  size_t nf = 0;
  long line = 0;          // the line being parsed
  long row_line = 0;      // the line the current record began on (0: none yet)
  size_t row_start = 0;   // where the current record begins
  size_t cursor = 0;      // where the last record's bytes ended
  bool nul = false;
  bool header_done = false;
  bool stop = false;
  bool failed = false;
};

void fail_at(feed *f, long line, const char *what) {
  f->stop = true;
  f->failed = true;
  fprintf(stderr, "%s:%ld: %s\n", f->path, line, what);
}

// The bytes of the record's `nf` fields from `pos` on, as libcsv has read
// them; the position after the record's line end goes to *end.
void split_raw(feed *f, size_t pos, size_t *end) {
  const std::string &t = *f->text;
  size_t n = t.size();
  // Must agree with the blank test given to libcsv, or the raw bytes would part from the values.
  bool tabs_blank = f->sep != '\t';
  auto blank = [&](char c) { return c == ' ' || (tabs_blank && c == '\t'); };
  f->raw.clear();
  for (size_t k = 0; k < f->nf; k++) {
    size_t b = pos;
    while (b < n && blank(t[b])) b++;
    if (b < n && t[b] == '"') {
      size_t e = b + 1;
      while (e < n) {
        if (t[e] == '"') {
          // A doubled quote belongs to the value: in "a""b" the scan steps over the pair and ends
          // at the last quote.
          if (e + 1 < n && t[e + 1] == '"') {
            e += 2;
            continue;
          }
          break;
        }
        e++;
      }
      e = e < n ? e + 1 : n;
      f->raw.emplace_back(t.data() + b, e - b);
      pos = e;
      while (pos < n && t[pos] != f->sep && t[pos] != '\r' && t[pos] != '\n') pos++;
    } else {
      size_t e = pos;
      while (e < n && t[e] != f->sep && t[e] != '\r' && t[e] != '\n') e++;
      f->raw.emplace_back(t.data() + pos, e - pos);
      pos = e;
    }
    if (pos < n && t[pos] == f->sep && k + 1 < f->nf) pos++;
  }
  if (pos < n && t[pos] == '\r') pos++;
  if (pos < n && t[pos] == '\n') pos++;
  *end = pos;
}

void on_field(void *s, size_t len, void *data) {
  feed *f = static_cast<feed *>(data);
  // libcsv still runs through the rest of the line after a stop, so its later calls are ignored.
  if (f->stop) return;
  if (f->nf == f->fields.size()) f->fields.emplace_back();
  std::string &dst = f->fields[f->nf++];
  if (len && s) {
    dst.assign(static_cast<const char *>(s), len);
    if (memchr(s, 0, len)) f->nul = true;
  } else {
    dst.clear();
  }
}

void on_row_end(int, void *data) {
  feed *f = static_cast<feed *>(data);
  if (!f->stop) {
    // With row_line 0 an earlier record ended inside this same line, as at a lone CR, and this one
    // starts where that one's bytes ended.
    size_t start = f->row_line ? f->row_start : f->cursor;
    if (!f->row_line) f->row_line = f->line;
    split_raw(f, start, &f->cursor);
    bool all_empty = true;
    for (size_t i = 0; i < f->nf && all_empty; i++) all_empty = f->fields[i].empty();
    // A lone empty value is passed over anywhere; a line ",," is passed over after the header but
    // is a fault in its place.
    if (!(all_empty && (f->nf <= 1 || f->header_done))) {
      if (!f->header_done && all_empty) {
        fail_at(f, f->row_line, "the header line holds separators only: it names no column");
      } else {
        f->header_done = true;
        csv_record r;
        r.line = f->row_line;
        r.fields = &f->fields;
        r.nf = f->nf;
        r.nul = f->nul;
        r.raw = &f->raw;
        if (!(*f->on_record)(r)) f->stop = true;
      }
    }
  }
  f->nf = 0;
  f->row_line = 0;
  f->nul = false;
}

}  // namespace

bool read_csv_text(const char *path, std::string *text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "couldn't open %s for reading: %s\n", path, strerror(errno));
    return false;
  }
  struct stat sb;
  // Stays 0 for a pipe: the size only reserves room and informs the progress display, while the
  // loop below reads until the end.
  long long size = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? (long long)sb.st_size : 0;
  progress_phase("reading", fd, size);
  text->clear();
  if (size > 0) text->reserve((size_t)size);
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "couldn't read %s: %s\n", path, strerror(errno));
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(chunk, (size_t)n);
  }
  close(fd);
  if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) text->erase(0, 3);
  if (blank_line(text->data(), text->size())) {
    fprintf(stderr, "%s is empty: expected a header line of column names, then the rows\n",
            path);
    return false;
  }
  return true;
}

bool read_csv_records(const char *path, const std::string &text, char sep,
                      const std::function<bool(const csv_record &)> &on_record) {
  feed f;
  f.path = path;
  f.text = &text;
  f.sep = sep;
  f.on_record = &on_record;
  csv_parser p;
  if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI) != 0) {
    fprintf(stderr, "out of memory\n");
    return false;
  }
  csv_set_delim(&p, (unsigned char)sep);
  csv_set_space_func(&p, sep == '\t' ? blank_only : blank_or_tab);
  const char *data = text.data();
  size_t len = text.size(), pos = 0;
  while (pos < len && !f.stop) {
    const char *nl = static_cast<const char *>(memchr(data + pos, '\n', len - pos));
    size_t end = nl ? (size_t)(nl - data) + 1 : len;
    f.line++;
    // A quoted value may run over several lines: row_line stays set until on_row_end clears it, so
    // the record keeps its first line.
    if (!f.row_line && !blank_line(data + pos, end - pos)) {
      f.row_line = f.line;
      f.row_start = pos;
    }
    // In strict mode libcsv takes fewer bytes than given at a misplaced quote. A stop set by a
    // callback has already been reported, so it gets no second message.
    if (csv_parse(&p, data + pos, end - pos, on_field, on_row_end, &f) != end - pos && !f.stop)
      fail_at(&f, f.line,
              "bad quoting: a value holding a double quote must be in double quotes as a "
              "whole, with the quote doubled");
    pos = end;
  }
  // Also delivers a last record without a line break, so the callbacks may set stop during this
  // call; hence the second test.
  if (!f.stop && csv_fini(&p, on_field, on_row_end, &f) != 0 && !f.stop)
    fail_at(&f, f.row_line ? f.row_line : f.line, "a quoted value that begins here never ends");
  csv_free(&p);
  return !f.stop && !f.failed;
}

std::string csv_field(const std::string &value, char sep) {
  // Blanks at the ends need quotes because a reader drops them around a bare value.
  bool quote = !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                  value.back() == ' ' || value.back() == '\t');
  for (char c : value)
    if (c == sep || c == '"' || c == '\n' || c == '\r') quote = true;
  if (!quote) return value;
  std::string r = "\"";
  for (char c : value) r += c == '"' ? std::string("\"\"") : std::string(1, c);
  return r + "\"";
}
