// The CSV reader.
//
// A record is read field by field with a table of byte classes: an
// unquoted value runs to the separator, a line break or the end (its
// trailing blanks dropped), a quoted one to its closing quote, found with
// memchr; but most records, on one line with no quote, CR or NUL before its
// end, are first split at their separators 16 bytes at a time. The line of
// a record is the first line since the record before ended that is not
// blank (when a record begins inside a line after one ended by a lone CR,
// the line where it ends).
//
// In parts: the text is cut just after a line break every chunk of bytes
// (the chunk policy of par/chunks), and each part is read on the guess that
// a record begins at its cut. In file order the guesses are checked: a part
// is right when the part before ended just where its first record begins;
// else (its cut fell inside a quoted value that holds a line break, or the
// record before ran on too far to be finished by the part before) it is read
// again on the calling thread from where the part before really ended. So
// the records are those of one reading from the start.
#include "csv_read.h"
#include "strcmpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "chunks.h"
#include "entries.h"
#include "par_read.h"
#include "progress.h"
#include "threads.h"

namespace {

enum byte_class : unsigned char { B_plain, B_sep, B_break, B_quote, B_nul };

enum read_end { R_done, R_stopped, R_fault, R_open };

// Where a reading is: the next byte, its line, and the first line of the
// record in progress that is not blank (0: none yet).
struct read_state {
  size_t pos = 0;
  long long line = 1;
  long long row_line = 0;
};

// A field whose doubled quotes were made single: its bytes in `scratch`.
struct own_field {
  size_t field, at;
};

struct reader {
  const csv_text &t;
  unsigned char cls[256];
  bool blank[256];  // dropped around values; never the separator
  std::vector<std::string_view> views;  // the fields views[0 .. nf)
  std::vector<std::string_view> raws;   // with t.raw, their bytes as they stand
  size_t nf = 0;
  std::vector<own_field> owns;
  std::string scratch;
  bool nul = false;

  explicit reader(const csv_text &text) : t(text) {
    memset(cls, B_plain, sizeof cls);
    cls[(unsigned char)t.sep] = B_sep;
    cls[(unsigned char)'\r'] = cls[(unsigned char)'\n'] = B_break;
    cls[(unsigned char)'"'] = B_quote;
    cls[0] = B_nul;
    memset(blank, 0, sizeof blank);
    blank[(unsigned char)' '] = true;
    blank[(unsigned char)'\t'] = t.sep != '\t';
    blank[(unsigned char)t.sep] = false;
  }
};

bool blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// At the start of a line, with no record line yet: the line is the record's
// when it is not blank.
void line_begins(const csv_text &t, read_state &s) {
  for (size_t i = s.pos; i < t.size; i++) {
    if (t.data[i] == '\n') return;
    if (!blank_byte(t.data[i])) {
      s.row_line = s.line;
      return;
    }
  }
}

// The first byte at or after `pos` that is not plain, 16 at a time where
// 16 are left.
__attribute__((always_inline)) inline size_t plain_run(const reader &r, size_t pos) {
#if defined(__SSE2__)
  const char *d = r.t.data;
  const __m128i sep = _mm_set1_epi8(r.t.sep), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'),
                quote = _mm_set1_epi8('"'), zero = _mm_setzero_si128();
  while (pos + 16 <= r.t.size) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + pos));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, sep), _mm_cmpeq_epi8(b, cr)),
                               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, lf), _mm_cmpeq_epi8(b, quote)),
                                            _mm_cmpeq_epi8(b, zero)));
    unsigned mask = (unsigned)_mm_movemask_epi8(hit);
    if (mask) return pos + (size_t)__builtin_ctz(mask);
    pos += 16;
  }
#else
  (void)r;
#endif
  return pos;
}

// Passes the line breaks in [from, to), all inside a quoted value.
void pass_lines(const csv_text &t, read_state &s, size_t from, size_t to) {
  const char *d = t.data;
  for (;;) {
    const void *nl = memchr(d + from, '\n', to - from);
    if (!nl) return;
    from = (size_t)(static_cast<const char *>(nl) - d) + 1;
    s.line++;
    if (s.row_line == 0) {
      read_state at = s;
      at.pos = from;
      line_begins(t, at);
      s.row_line = at.row_line;
    }
  }
}

// The line of the text's last byte.
long long last_line(const csv_text &t, const read_state &s) {
  return t.size > 0 && t.data[t.size - 1] == '\n' ? s.line - 1 : s.line;
}

bool fault_at(csv_fault *f, long long line, const char *what) {
  f->line = line;
  f->what = what;
  return false;
}

const char *const BAD_QUOTING =
    "bad quoting: a value holding a double quote must be in double quotes as a whole, with the "
    "quote doubled";

enum record_end { E_record, E_fault, E_open };

// Adds a field, whose bytes in the text are [from, to).
__attribute__((always_inline)) inline void add_field(reader &r, const char *p, size_t len,
                                                     size_t from, size_t to) {
  if (r.nf == r.views.size()) {
    r.views.resize(r.views.size() * 2 + 16);
    if (r.t.raw) r.raws.resize(r.views.size());
  }
  if (r.t.raw) r.raws[r.nf] = std::string_view(r.t.data + from, to - from);
  r.views[r.nf++] = std::string_view(p, len);
}

// An unquoted value [from, to) up to a separator or a line break, as the
// record's next field.
__attribute__((always_inline)) inline void add_plain(reader &r, size_t from, size_t to) {
  const char *d = r.t.data;
  size_t b = from, e = to;
  // A blank is a byte no greater than ' '.
  if (b < e && (unsigned char)d[b] <= ' ')
    while (b < e && r.blank[(unsigned char)d[b]]) b++;
  if (e > b && (unsigned char)d[e - 1] <= ' ')
    while (e > b && r.blank[(unsigned char)d[e - 1]]) e--;
  add_field(r, d + b, e - b, from, to);
}

// Most records are one line without a quote or a NUL: they are split at
// the separators 16 bytes at a time. The fields of such a record from
// s.pos, s.pos then at its line break: false (nothing taken) for any other,
// for one that runs past `limit`, and near the end of the text.
bool read_plain_line(reader &r, read_state &s, size_t limit) {
#if defined(__SSE2__)
  const csv_text &t = r.t;
  const char *d = t.data;
  const size_t n = t.size;
  if (t.sep == '"' || t.sep == '\r' || t.sep == '\n' || t.sep == 0) return false;
  const __m128i sep = _mm_set1_epi8(t.sep), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'),
                quote = _mm_set1_epi8('"'), zero = _mm_setzero_si128();
  size_t field = s.pos;
  for (size_t at = s.pos; at + 16 <= n; at += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + at));
    unsigned seps = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(b, sep));
    unsigned lfs = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf));
    unsigned bad = (unsigned)_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, zero)), _mm_cmpeq_epi8(b, cr)));
    size_t end = SIZE_MAX;  // the line break, when it is in these 16 bytes
    if (lfs) {
      unsigned cut = (unsigned)__builtin_ctz(lfs);
      unsigned before = (1u << cut) - 1;
      seps &= before;
      bad &= before;
      end = at + cut;
      // A CR just before the LF ends the line too.
      if (cut > 0 && d[end - 1] == '\r') {
        bad &= ~(1u << (cut - 1));
        end--;
      }
    }
    if (bad) return false;
    if (end != SIZE_MAX && end > limit) return false;
    for (; seps; seps &= seps - 1) {
      size_t at_sep = at + (size_t)__builtin_ctz(seps);
      add_plain(r, field, at_sep);
      field = at_sep + 1;
    }
    if (end != SIZE_MAX) {
      add_plain(r, field, end);
      s.pos = end;
      return true;
    }
    if (at + 16 > limit) return false;
  }
#else
  (void)r;
  (void)s;
  (void)limit;
#endif
  return false;
}

// Reads the fields of a record from s.pos, where it begins, field by field:
// E_record with s.pos at its ending line break (the end of the text).
record_end read_fields(reader &r, read_state &s, size_t limit, csv_fault *fault) {
  const csv_text &t = r.t;
  const char *d = t.data;
  const size_t n = t.size;
  r.nf = 0;
  for (;;) {
    const size_t begin = s.pos;
    size_t pos = s.pos;
    while (pos < n && r.blank[(unsigned char)d[pos]]) pos++;
    if (pos < n && d[pos] == '"') {
      // A quoted value, to its closing quote; a doubled quote is one.
      const size_t quote = pos;
      pos++;
      size_t seg = pos;
      bool own = false;
      size_t own_at = r.scratch.size();
      for (;;) {
        const void *q = memchr(d + pos, '"', n - pos);
        size_t end = q ? (size_t)(static_cast<const char *>(q) - d) : n;
        if (end > limit) return E_open;
        pass_lines(t, s, pos, end);
        if (!r.nul && memchr(d + pos, 0, end - pos)) r.nul = true;
        if (!q) {
          fault_at(fault, s.row_line ? s.row_line : last_line(t, s),
                   "a quoted value that begins here never ends");
          return E_fault;
        }
        pos = end + 1;
        if (pos < n && d[pos] == '"') {
          // A doubled quote: the value is copied, the pair made one.
          r.scratch.append(d + seg, end - seg);
          r.scratch.push_back('"');
          own = true;
          pos++;
          seg = pos;
          continue;
        }
        if (own) {
          r.scratch.append(d + seg, end - seg);
          r.owns.push_back({r.nf, own_at});
          add_field(r, nullptr, r.scratch.size() - own_at, quote, pos);
        } else {
          add_field(r, d + seg, end - seg, quote, pos);
        }
        break;
      }
      while (pos < n && r.blank[(unsigned char)d[pos]]) pos++;
      s.pos = pos;
      if (pos >= n) break;
      unsigned char c = r.cls[(unsigned char)d[pos]];
      if (c == B_sep) {
        s.pos = pos + 1;
        continue;
      }
      if (c == B_break) break;
      fault_at(fault, s.line, BAD_QUOTING);
      return E_fault;
    }
    // An unquoted value, to the separator, a line break or the end.
    size_t start = pos;
    pos = plain_run(r, pos);
    for (;;) {
      while (pos < n && r.cls[(unsigned char)d[pos]] == B_plain) pos++;
      if (pos < n && d[pos] == 0) {
        r.nul = true;
        pos++;
        continue;
      }
      break;
    }
    if (pos < n && d[pos] == '"') {
      fault_at(fault, s.line, BAD_QUOTING);
      return E_fault;
    }
    size_t end = pos;
    while (end > start && r.blank[(unsigned char)d[end - 1]]) end--;
    add_field(r, d + start, end - start, begin, pos);
    s.pos = pos;
    if (pos > limit) return E_open;
    if (pos < n && d[pos] == t.sep) {
      s.pos = pos + 1;
      continue;
    }
    break;
  }
  return E_record;
}

// Reads one record from s.pos, where it begins: its fields in r.views, the
// state just past its ending line break (the end of the text).
record_end read_record(reader &r, read_state &s, size_t limit, csv_fault *fault, long long *line) {
  const csv_text &t = r.t;
  const char *d = t.data;
  const size_t n = t.size;
  r.nf = 0;
  r.owns.clear();
  r.scratch.clear();
  r.nul = false;
  if (!read_plain_line(r, s, limit)) {
    record_end e = read_fields(r, s, limit, fault);
    if (e != E_record) return e;
  }
  // At the ending line break, or the end of the text.
  *line = s.row_line ? s.row_line : s.pos < n ? s.line : last_line(t, s);
  s.row_line = 0;
  if (s.pos < n) {
    if (d[s.pos] == '\n') {
      s.pos++;
      s.line++;
      line_begins(t, s);
    } else {
      s.pos++;
    }
  }
  return E_record;
}

// Passes blanks and line breaks between records.
void skip_between(const reader &r, read_state &s) {
  const char *d = r.t.data;
  const size_t n = r.t.size;
  while (s.pos < n) {
    char c = d[s.pos];
    if (c == '\n') {
      s.pos++;
      s.line++;
      if (s.row_line == 0) line_begins(r.t, s);
    } else if (c == '\r' || r.blank[(unsigned char)c]) {
      s.pos++;
    } else {
      break;
    }
  }
}

const std::string_view *t_raw(const reader &r) { return r.t.raw ? r.raws.data() : nullptr; }

// Reads the records that begin before `stop` from state s, each on to its
// end unless it runs past `limit` (R_open, s at its start).
template <class Fn>
read_end read_records(reader &r, read_state &s, size_t stop, size_t limit, csv_fault *fault,
                      const Fn &on_record) {
  if (s.row_line == 0 && (s.pos == 0 || r.t.data[s.pos - 1] == '\n')) line_begins(r.t, s);
  csv_record rec;
  for (;;) {
    skip_between(r, s);
    if (s.pos >= r.t.size || s.pos >= stop) return R_done;
    read_state at = s;
    rec.at = s.pos;
    record_end e = read_record(r, s, limit, fault, &rec.line);
    if (e == E_fault) return R_fault;
    if (e == E_open) {
      s = at;
      return R_open;
    }
    for (const own_field &o : r.owns)
      r.views[o.field] = std::string_view(r.scratch.data() + o.at, r.views[o.field].size());
    rec.fields = r.views.data();
    rec.nf = (int)r.nf;
    rec.nul = r.nul;
    rec.raw = t_raw(r);
    if (!on_record(rec)) return R_stopped;
  }
}

int result_of(read_end e) { return e == R_done ? 1 : e == R_stopped ? 0 : -1; }

}  // namespace

// A large regular file read into a block of large pages, chunk by chunk on
// every thread: false when it is not as large as it was (it is then read as
// a stream).
static bool read_in_chunks(int fd, long long size, std::string_view *text) {
  char *block = static_cast<char *>(entries_grow(nullptr, 0, (size_t)size));
  const long long chunk = chunk_bytes(size, 1 << 20, 16 << 20, 0);
  const int n = (int)((size + chunk - 1) / chunk);
  std::vector<int> failed((size_t)n, 0);
  // Read a megabyte at a time, so that the meter moves on even with one
  // thread.
  const long long piece = 1 << 20;
  run_tasks(n, [&](int k) {
    const long long from = (long long)k * chunk, to = std::min(from + chunk, size);
    for (long long at = from; at < to && !failed[(size_t)k]; at += piece) {
      const long long len = std::min(piece, to - at);
      failed[(size_t)k] = read_at(fd, block + at, len, at);
      if (!failed[(size_t)k]) progress_add(len);
    }
  });
  char more;
  bool whole = std::all_of(failed.begin(), failed.end(), [](int f) { return f == 0; }) &&
               read_some_at(fd, &more, 1, size) == 0;
  if (!whole) {
    entries_free(block, (size_t)size, (size_t)size);
    return false;
  }
  *text = std::string_view(block, (size_t)size);
  return true;
}

bool csv_load(const char *path, std::string *buf, std::string_view *text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "couldn't open %s for reading: %s\n", path, strerror(errno));
    return false;
  }
  struct stat sb;
  long long size = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? (long long)sb.st_size : 0;
  progress_counted("reading", size);
  if (size >= (1 << 20) && read_in_chunks(fd, size, text)) {
    close(fd);
    return csv_text_taken(path, text);
  }
  if (size > 0) buf->reserve((size_t)size);
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      progress_end();
      fprintf(stderr, "couldn't read %s: %s\n", path, strerror(errno));
      close(fd);
      return false;
    }
    if (n == 0) break;
    buf->append(chunk, (size_t)n);
    progress_at((long long)buf->size());
  }
  close(fd);
  *text = *buf;
  return csv_text_taken(path, text);
}

bool csv_text_taken(const char *path, std::string_view *text) {
  if (text->substr(0, 3) == "\xEF\xBB\xBF") text->remove_prefix(3);
  for (char c : *text)
    if (!blank_byte(c)) return true;
  progress_end();
  fprintf(stderr, "%s is empty: expected a header line of column names, then the rows\n", path);
  return false;
}

int csv_read(const csv_text &t, const std::function<bool(const csv_record &)> &on_record,
             csv_fault *fault) {
  reader r(t);
  read_state s;
  return result_of(read_records(r, s, SIZE_MAX, SIZE_MAX, fault, on_record));
}

int csv_read_parts(const csv_text &t, const std::function<void(int nos_parts)> &parts,
                   const std::function<void(int part)> &begin,
                   const std::function<bool(int part, const csv_record &)> &on_record,
                   std::vector<csv_part> *settled, csv_fault *fault) {
  const long long chunk = chunk_bytes((long long)t.size, 64 << 10, 4 << 20, par_get_config().chunk_bytes);
  // The cuts, each just after the first line break a chunk past the one
  // before.
  std::vector<size_t> cuts{0};
  for (size_t at = (size_t)chunk; at < t.size;) {
    const void *nl = memchr(t.data + at, '\n', t.size - at);
    if (!nl) break;
    size_t cut = (size_t)(static_cast<const char *>(nl) - t.data) + 1;
    if (cut >= t.size) break;
    cuts.push_back(cut);
    at = cut + (size_t)chunk;
  }
  cuts.push_back(t.size);
  const int n = (int)cuts.size() - 1;
  parts(n);

  // The line at each cut.
  std::vector<long long> lines((size_t)n + 1, 0);
  run_tasks(n, [&](int k) {
    long long c = 0;
    for (const char *p = t.data + cuts[(size_t)k], *e = t.data + cuts[(size_t)k + 1];;) {
      const void *nl = memchr(p, '\n', (size_t)(e - p));
      if (!nl) break;
      c++;
      p = static_cast<const char *>(nl) + 1;
    }
    lines[(size_t)k + 1] = c;
  });
  lines[0] = 1;
  for (int k = 0; k < n; k++) lines[(size_t)k + 1] += lines[(size_t)k];

  struct part_reading {
    read_state first;  // where its first record begins, on the guess
    read_state end;
    read_end result = R_done;
    csv_fault fault;
  };
  std::vector<part_reading> pr((size_t)n);
  run_tasks(n, [&](int k) {
    reader r(t);
    part_reading &p = pr[(size_t)k];
    read_state s;
    s.pos = cuts[(size_t)k];
    s.line = lines[(size_t)k];
    p.first = s;
    skip_between(r, p.first);
    begin(k);
    const size_t stop = cuts[(size_t)k + 1];
    const size_t limit = stop + (size_t)chunk;
    p.result = read_records(r, s, stop, limit, &p.fault,
                            [&](const csv_record &rec) { return on_record(k, rec); });
    p.end = s;
  });

  // In file order, each part checked against where the one before ended.
  settled->clear();
  reader r(t);
  read_state prev;
  for (int k = 0; k < n; k++) {
    part_reading &p = pr[(size_t)k];
    csv_part part;
    part.stop = cuts[(size_t)k + 1];
    if (k > 0 && (prev.pos != p.first.pos || p.result == R_open)) {
      read_state s = prev;
      begin(k);
      p.fault = csv_fault();
      p.result = read_records(r, s, part.stop, SIZE_MAX, &p.fault,
                              [&](const csv_record &rec) { return on_record(k, rec); });
      part.from = prev.pos;
      part.line = prev.line;
      part.row_line = prev.row_line;
      p.end = s;
    } else {
      part.from = k == 0 ? 0 : prev.pos;
      part.line = k == 0 ? 1 : prev.line;
      part.row_line = k == 0 ? 0 : prev.row_line;
    }
    if (p.result == R_open) {
      // Only a first part can still be open: read it on without a limit.
      read_state s;
      begin(k);
      p.fault = csv_fault();
      p.result = read_records(r, s, part.stop, SIZE_MAX, &p.fault,
                              [&](const csv_record &rec) { return on_record(k, rec); });
      p.end = s;
    }
    settled->push_back(part);
    if (p.result != R_done) {
      *fault = p.fault;
      return result_of(p.result);
    }
    prev = p.end;
  }
  return 1;
}

void csv_read_part(const csv_text &t, const csv_part &part,
                   const std::function<void(const csv_record &)> &on_record) {
  reader r(t);
  read_state s;
  s.pos = part.from;
  s.line = part.line;
  s.row_line = part.row_line;
  csv_fault ignored;
  read_records(r, s, part.stop, SIZE_MAX, &ignored, [&](const csv_record &rec) {
    on_record(rec);
    return true;
  });
}

FILE *mem_open(mem_table &m) {
  if (!m.fp) {
    m.fp = open_memstream(&m.buf, &m.len);
    if (!m.fp) out_of_memory();
  }
  return m.fp;
}

void mem_end(mem_table &m, const std::function<void(const char *, size_t)> &take) {
  if (!m.fp) return;
  if (fclose(m.fp) != 0) out_of_memory();
  if (take && m.len) take(m.buf, m.len);
  free(m.buf);
  m = mem_table();
}
