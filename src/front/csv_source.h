// A CSV file read record by record, as `sprig import` reads it, for the
// commands that encode a CSV with an existing import's encoding (`import
// --like`, `predict`). Every record goes through read_csv_records, so that
// the reading can change in one place.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One record of the file.
struct csv_record {
  long line = 0;                           // the line it begins on
  const std::vector<std::string> *fields;  // its values as read: (*fields)[0..nf)
  size_t nf = 0;
  bool nul = false;                        // a NUL byte in a value
  // Each field's bytes in the file: a quoted field with its quotes (blanks
  // around them left out), any other field as it stands.
  const std::vector<std::string_view> *raw;
};

// Reads the file `path` whole into *text, without a byte-order mark: false
// after a message.
bool read_csv_text(const char *path, std::string *text);

// Calls on_record for every record of `text` (the file `path`, separator
// `sep`), the header line first; blank lines and, after the header, records
// of empty values only are passed over. A header of separators only, a bad
// quote or a quote that never ends stops the reading with
// "PATH:LINE: what" on standard error. on_record returns false to stop (it
// then says why itself). True when every record was read and taken.
bool read_csv_records(const char *path, const std::string &text, char sep,
                      const std::function<bool(const csv_record &)> &on_record);

// `value` as one CSV field with separator `sep`: as it stands, or in double
// quotes (with quotes doubled) when it holds the separator, a quote, a line
// break, or blanks at either end.
std::string csv_field(const std::string &value, char sep);
