// CSV text read as records of fields, each with the line it begins on: one
// after another on the calling thread, or in parts read side by side on
// every thread with the same records.
//
// The form: values separated by `sep`, records ended by a line break (LF,
// CR or CR LF); blanks (spaces, and tabs unless the separator is a tab)
// around a value are dropped; a value in double quotes holds anything, a
// doubled quote standing for one. A quote anywhere else, or anything but
// blanks between a closing quote and the separator, is bad quoting. Lines
// that are blank hold no record.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The text: the whole file in memory (a byte-order mark already removed).
struct csv_text {
  const char *data = nullptr;
  size_t size = 0;
  char sep = ',';
  bool raw = false;  // the records give each field's bytes as they stand too
};

// Reads the file `path` whole: a large regular file into a block of large
// pages, chunk by chunk on every thread (kept for the run), any other into
// *buf. *text is the file then, as csv_text_taken leaves it. False after a
// message.
bool csv_load(const char *path, std::string *buf, std::string_view *text);
// *text without a byte-order mark: false after a message naming `path` when
// nothing but blanks is left.
bool csv_text_taken(const char *path, std::string_view *text);

// One record as handed to a reader's handler; the views are valid during
// the call.
struct csv_record {
  long long line = 0;  // the first line of the record that is not blank
  size_t at = 0;       // the offset of its first byte
  const std::string_view *fields = nullptr;
  int nf = 0;
  bool nul = false;  // a NUL byte in a value
  // With csv_text::raw, each field's bytes in the text: a quoted one from
  // its opening to its closing quote, any other with its blanks.
  const std::string_view *raw = nullptr;
};

// Why a reading stopped at a fault of the text.
struct csv_fault {
  long long line = 0;
  std::string what;
};

// Reads the records of `t` in order, each given to on_record, which gives
// false to stop. 1 when every record was read, 0 when on_record stopped the
// reading, -1 at bad quoting or a quote never closed (*fault says which,
// and where).
int csv_read(const csv_text &t, const std::function<bool(const csv_record &)> &on_record,
             csv_fault *fault);

// A stretch of the text that begins where a record may begin: its records
// are those that begin in it (the last one read on to its end).
struct csv_part {
  size_t from = 0, stop = 0;
  long long line = 1;       // the line at `from`
  long long row_line = 0;   // the record's first line, when `from` is inside a line
};

// Reads the records of `t` in parts on every thread. parts(n) is called
// once the text is cut into n parts; then each part's records go to
// on_record(part, record) in order, several parts at once on several
// threads. A part may have to be read again from where the part before it
// really ended: begin(part) is called before each reading of a part (also
// the first), and what its records gave before is then to be forgotten.
// When the call returns, the records the parts last gave are those of the
// text, part after part up to the last (which is where the reading
// stopped, when it did), and *settled holds the parts so read, in file
// order, for csv_read_part. The result is that of csv_read.
int csv_read_parts(const csv_text &t, const std::function<void(int nos_parts)> &parts,
                   const std::function<void(int part)> &begin,
                   const std::function<bool(int part, const csv_record &)> &on_record,
                   std::vector<csv_part> *settled, csv_fault *fault);

// Reads the records of one settled part again, giving them to on_record in
// order (which never stops it: they were all read before).
void csv_read_part(const csv_text &t, const csv_part &part,
                   const std::function<void(const csv_record &)> &on_record);

// What one part of a reading writes, kept in memory until the parts before
// it are out: a stream opened on first use.
struct mem_table {
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = nullptr;
};
FILE *mem_open(mem_table &m);
// Ends m's stream and gives its bytes to `take` (when given), then forgets
// them.
void mem_end(mem_table &m, const std::function<void(const char *, size_t)> &take);
