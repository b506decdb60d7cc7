// The column encoding of an import and its one value rule.
#include "encoding.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "gen_io.h"
#include "hash.h"
#include "lexer.h"

// Turns field text into the values an import stores and reads an import's encoding back from JSON.
// encode_field sorts a field into missing, number, not a number or text; a number passes through
// parse_short_decimal or parse_number into a sign, digits and power of ten, which stored_value
// scales and rounds to a bounded integer. Dates take the same path as day counts from 1970-01-01.
// read_import_encoding loads the file for parse_import_encoding, which fills the columns, number
// marks and class table that class_number searches, and encoding_identity hashes the parts that
// define the encoding.
static std::string_view trimmed_view(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
  return s.substr(b, e - b);
}

std::string trimmed(std::string_view s) { return std::string(trimmed_view(s)); }

bool is_missing(std::string_view s) {
  // Most values begin and end with a byte no missing value has there.
  if (!s.empty() && (unsigned char)s[0] > ' ' && s[0] != '?' && s[0] != 'N' &&
      (unsigned char)s.back() > ' ')
    return false;
  std::string_view t = trimmed_view(s);
  return t.empty() || t == "?" || t == "NA" || t == "NaN";
}

bool cut_to_token(std::string *s) {
  if (s->size() <= (size_t)TOK_MAX) return false;
  // Byte n is the first one dropped. While it is a UTF-8 continuation byte the cut would split a
  // character, so n moves back to that character's first byte and the whole character goes.
  size_t n = TOK_MAX;
  while (n > 0 && ((unsigned char)(*s)[n] & 0xC0) == 0x80) n--;
  s->resize(n);
  return true;
}

// Reads sign, digits, point and exponent into digits x 10^exp, with no zeros at either end of the
// digits. "-012.340e2" has fraction "340", so exp starts at 2 - 3 = -1; dropping the last zero
// makes it 0 and leaves digits "1234". *d is written only once the whole text is accepted.
bool parse_decimal(std::string_view s, decimal *d) {
  size_t i = 0, n = s.size();
  while (i < n && (s[i] == ' ' || s[i] == '\t')) i++;
  while (n > i && (s[n - 1] == ' ' || s[n - 1] == '\t')) n--;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // The digits before the point in [ib, ie), after it in [fb, fe).
  size_t ib = i;
  while (i < n && is_digit_ch((unsigned char)s[i])) i++;
  size_t ie = i, fb = i, fe = i;
  if (i < n && s[i] == '.') {
    fb = ++i;
    while (i < n && is_digit_ch((unsigned char)s[i])) i++;
    fe = i;
  }
  // One side of the point may be empty, so "5." and ".5" pass, but "." alone does not.
  if (ie == ib && fe == fb) return false;
  long long e = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t edig = 0;
    // At most four exponent digits are accepted, leading zeros included; the fifth is read only to
    // refuse the text. This keeps the sums on exp far from overflow.
    while (i < n && is_digit_ch((unsigned char)s[i]) && edig < 5) {
      e = e * 10 + (s[i++] - '0');
      edig++;
    }
    if (edig == 0 || edig == 5) return false;
    if (eneg) e = -e;
  }
  if (i != n) return false;
  d->neg = neg;
  d->exp = e - (long long)(fe - fb);
  // Without the leading and trailing zeros of all the digits.
  while (ib < ie && s[ib] == '0') ib++;
  if (ib == ie)
    while (fb < fe && s[fb] == '0') fb++;
  if (fb < fe) {
    while (fe > fb && s[fe - 1] == '0') fe--, d->exp++;
  }
  // "100.00" arrives here with its fraction gone and exp back at 0; the two integer zeros then
  // make it digits "1", exp 2.
  if (fb == fe) {
    // No fraction digit left: the trailing zeros are the integer part's.
    size_t z = ie;
    while (z > ib && s[z - 1] == '0') z--;
    d->exp += (long long)(ie - z);
    ie = z;
  }
  d->digits.resize((ie - ib) + (fe - fb));
  memcpy(d->digits.data(), s.data() + ib, ie - ib);
  memcpy(d->digits.data() + (ie - ib), s.data() + fb, fe - fb);
  // Zero has a single form, so "-0.00" and "0" give the same decimal.
  if (d->digits.empty()) d->neg = false, d->exp = 0;
  return true;
}

// Gives |d| x 10^k rounded to an integer, halves away from zero. LLONG_MAX stands for a result of
// more than six digits before rounding, which also bounds the loops. The digit count is right only
// because parse_decimal leaves no leading zeros.
long long scaled_magnitude(const decimal &d, long long k) {
  long long n = (long long)d.digits.size();
  if (n == 0) return 0;
  long long s = d.exp + k;
  long long v = 0;
  if (s >= 0) {
    if (n + s > 6) return LLONG_MAX;
    for (char c : d.digits) v = v * 10 + (c - '0');
    for (long long i = 0; i < s; i++) v *= 10;
    return v;
  }
  // For 12.345 and k = 2, s is -1 and keep is 4: v becomes 1234, and the next digit, '5', lifts it
  // to 1235. With keep 0, as for 0.5 and k = 0, v starts at 0 and that digit alone decides; below
  // that the result is 0.
  long long keep = n + s;  // digits before the point
  if (keep < 0) return 0;
  if (keep > 6) return LLONG_MAX;
  for (long long i = 0; i < keep; i++) v = v * 10 + (d.digits[(size_t)i] - '0');
  if (d.digits[(size_t)keep] >= '5') v++;
  return v;
}

// Finds the largest k whose scaled value still fits the window. For 123.45, m is 3, so k = 2 is
// tried, giving 12345; if that exceeds STORED_WINDOW, k = 1 is the answer. Zero fits at every
// scale, hence LLONG_MAX.
long long largest_fitting_scale(const decimal &d) {
  if (d.digits.empty()) return LLONG_MAX;
  long long m = (long long)d.digits.size() + d.exp;  // digits before the point
  // d x 10^(5-m) has five digits before the point
  return scaled_magnitude(d, 5 - m) <= STORED_WINDOW ? 5 - m : 4 - m;
}

stored_number stored_value(const decimal &d, int k) {
  stored_number r;
  long long v = scaled_magnitude(d, k);
  // The digits end in no zero, so a negative power means that a nonzero digit is lost: 12.50 at k
  // = 1 is digits "125", power 0, and not rounded.
  r.rounded = !d.digits.empty() && d.exp + k < 0;
  if (v > STORED_WINDOW) {
    v = STORED_OUTSIDE;
    r.outside = true;
  }
  r.value = (int)(d.neg ? -v : v);
  return r;
}

void to_decimal(const short_decimal &q, decimal *d) {
  d->neg = q.neg;
  d->exp = q.exp;
  d->digits.resize((size_t)q.nd);
  uint64_t m = q.m;
  // Filled from the last digit back, since m % 10 yields the lowest digit first.
  for (int i = q.nd; i-- > 0; m /= 10) d->digits[(size_t)i] = (char)('0' + m % 10);
}

// Must give the same result as the overload for decimal, because encode_field uses either one
// depending on which parser took the field.
stored_number stored_value(const short_decimal &q, int k) {
  stored_number r;
  long long v = scaled_magnitude(q, k);
  r.rounded = q.nd > 0 && q.exp + k < 0;
  if (v > STORED_WINDOW) {
    v = STORED_OUTSIDE;
    r.outside = true;
  }
  r.value = (int)(q.neg ? -v : v);
  return r;
}

// Days from 1970-01-01 of a date of the proleptic Gregorian calendar
// (month 1..12), counted in eras of 400 years.
static long long days_from_civil(long long y, long long m, long long d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted first to round down: January of
  // year 0 becomes year -1, era -1, yoe 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 counts as year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool parse_iso_date(std::string_view s, long long *days) {
  s = trimmed_view(s);
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit_ch((unsigned char)s[i])) return false;
  auto num = [&](size_t at, size_t n) {
    long long v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  long long y = num(0, 4), m = num(5, 2), d = num(8, 2);
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes month_days.
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > month_days[m - 1] + (m == 2 && leap)) return false;
  *days = days_from_civil(y, m, d);
  return true;
}

// Inverts days_from_civil. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which
// is January 1 of 1970 once the year is moved on for a month before March.
std::string iso_date(long long days) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  // The added and subtracted quotients take the leap days out, so that dividing by 365 does not
  // run into the next year: the era's last day, 146096, gives 145999 / 365 = 399.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp + (mp < 10 ? 3 : -9);
  const long long y = yoe + era * 400 + (m <= 2);
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", y, m, d);
  return buf;
}

// A date becomes its day count, written as text. For other marks the number is rebuilt in
// *scratch, which is cleared before s is read, so s must not point into it. With decimal ',' and
// thousands '.', "1.234,56" becomes "1234.56".
bool parse_number(std::string_view s, const value_form &form, decimal *d, std::string *scratch) {
  if (form.date) {
    long long days;
    if (!parse_iso_date(s, &days)) return false;
    *scratch = std::to_string(days);
    return parse_decimal(*scratch, d);
  }
  if (form.decimal == '.' && !form.thousands) return parse_decimal(s, d);
  // Made into the form parse_decimal reads: the marks between groups
  // dropped where the groups are whole, the decimal mark made a point.
  std::string_view t = trimmed_view(s);
  scratch->clear();
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) scratch->push_back(t[i++]);
  size_t group = 0, groups = 0;
  for (; i < t.size() && t[i] != form.decimal && t[i] != 'e' && t[i] != 'E'; i++) {
    if (form.thousands && t[i] == form.thousands) {
      // The first group has one to three digits and later ones exactly three: ",123" and
      // "1234,567" fail here with thousands ','. The last group has no mark after it, so "12,34"
      // fails at the test after the loop.
      if (group == 0 || group > 3 || (groups > 0 && group != 3)) return false;
      groups++;
      group = 0;
      continue;
    }
    if (!is_digit_ch((unsigned char)t[i])) return false;
    scratch->push_back(t[i]);
    group++;
  }
  if (groups > 0 && group != 3) return false;
  if (i < t.size() && t[i] == form.decimal) {
    scratch->push_back('.');
    i++;
  }
  for (; i < t.size(); i++) {
    // Group marks belong to the integer part only: with decimal ',' and thousands '.', "1,234.5"
    // is refused.
    if (t[i] == '.' || t[i] == form.thousands) return false;
    scratch->push_back(t[i]);
  }
  return parse_decimal(*scratch, d);
}

field_kind encode_field(bool is_num, int scale, std::string_view field, std::string *text,
                        decimal *scratch, encoded_field *out, const value_form &form) {
  out->cut = false;
  // Tested before the column type, so "NA" in a number column is missing rather than not a number.
  if (is_missing_field(field)) return out->kind = FIELD_missing;
  if (is_num) {
    short_decimal q;
    // A false result here does not settle that the field is no number; parse_number decides that.
    if (!form.date && form.decimal == '.' && !form.thousands && parse_short_decimal(field, &q)) {
      out->num = stored_value(q, scale);
      return out->kind = FIELD_number;
    }
    if (!parse_number(field, form, scratch, text)) return out->kind = FIELD_not_number;
    out->num = stored_value(*scratch, scale);
    return out->kind = FIELD_number;
  }
  text->assign(field);
  out->cut = cut_to_token(text);
  return out->kind = FIELD_text;
}

field_kind encode_field(bool is_num, int scale, std::string *field, decimal *scratch,
                        encoded_field *out) {
  // Text is cut in place in the caller's string, without the copy the other overload makes.
  if (is_missing(*field) || is_num) return encode_field(is_num, scale, *field, field, scratch, out);
  out->cut = cut_to_token(field);
  return out->kind = FIELD_text;
}

// A missing value and one that is no number both print as "?", so a caller that must tell them
// apart looks at the kind first.
void print_encoded(FILE *fp, int width, const encoded_field &e, const std::string &text) {
  if (e.kind == FIELD_number)
    print_num_field(fp, width, e.num.value);
  else if (e.kind == FIELD_text)
    write_str_field(fp, width, text.c_str());
  else
    print_str_field(fp, width, "?");
}

// The key is the class's original value, matched exactly, and the result is its index in
// enc.classes, or -1 for an unknown value.
int class_number(const import_encoding &enc, const std::string &value) {
  auto it = enc.class_of.find(value);
  return it == enc.class_of.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------
// import.json read back.

namespace {

using nlohmann::json;

// *out is left alone on false, so an optional member that is absent keeps its default.
bool text_member(const json &o, const char *key, std::string *out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool int_member(const json &o, const char *key, int *out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return false;
  long long v = it->get<long long>();
  // Checked before narrowing, so a number too large for int is refused instead of changed.
  if (v < INT_MIN || v > INT_MAX) return false;
  *out = (int)v;
  return true;
}

}  // namespace

bool parse_import_encoding(const std::string &text, import_encoding *enc, std::string *why) {
  *enc = import_encoding();
  // With exceptions off, malformed text gives a discarded value, which is no object, so the next
  // test catches both cases.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return *why = "it is no JSON object", false;
  text_member(j, "source", &enc->source);
  std::string sep;
  // A separator or mark that is not exactly one byte is passed over and the default stays; the
  // class, columns and classes are required.
  if (text_member(j, "separator", &sep) && sep.size() == 1) enc->separator = sep[0];
  std::string mark;
  if (text_member(j, "decimal", &mark) && mark.size() == 1) enc->numbers.decimal = mark[0];
  if (text_member(j, "thousands", &mark) && mark.size() == 1) enc->numbers.thousands = mark[0];
  auto cls = j.find("class");
  if (cls == j.end() || !cls->is_object() || !text_member(*cls, "name", &enc->class_name) ||
      !text_member(*cls, "original", &enc->class_original))
    return *why = "\"class\" gives no name and original of the class column", false;
  auto cols = j.find("columns");
  if (cols == j.end() || !cols->is_array() || cols->empty())
    return *why = "\"columns\" is no list of columns", false;
  for (const json &e : *cols) {
    column_encoding c;
    std::string type;
    if (!e.is_object() || !text_member(e, "name", &c.name) ||
        !text_member(e, "original", &c.original) || !text_member(e, "type", &type) ||
        (type != "number" && type != "string") || !int_member(e, "scale", &c.scale) ||
        !int_member(e, "width", &c.width))
      return *why = "column " + std::to_string(enc->columns.size() + 1) +
                    " of \"columns\" lacks a name, original, type, scale or width",
             false;
    c.is_num = type == "number";
    auto date = e.find("date");
    // The date flag counts only on a number column, since a date is stored as a number of days.
    c.is_date = c.is_num && date != e.end() && date->is_boolean() && date->get<bool>();
    enc->columns.push_back(c);
  }
  auto classes = j.find("classes");
  if (classes == j.end() || !classes->is_array() || classes->empty())
    return *why = "\"classes\" is no list of classes", false;
  for (const json &e : *classes) {
    class_encoding c;
    if (!e.is_object() || !text_member(e, "name", &c.name) ||
        !text_member(e, "original", &c.original))
      return *why = "class " + std::to_string(enc->classes.size() + 1) +
                    " of \"classes\" lacks a name or original",
             false;
    text_member(e, "file", &c.file);
    // emplace keeps the first entry when two classes share an original, so class_number finds the
    // earlier index while the list still gets both.
    enc->class_of.emplace(c.original, (int)enc->classes.size());
    enc->classes.push_back(c);
  }
  auto id = j.find("encoding");
  if (id != j.end() && id->is_object()) text_member(*id, "identity", &enc->identity);
  return true;
}

bool read_import_encoding(const std::string &path, import_encoding *enc, std::string *why) {
  FILE *fp = fopen(path.c_str(), "rb");
  if (!fp) return *why = std::string("couldn't open it: ") + strerror(errno), false;
  std::string text;
  errno = 0;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) text.append(chunk, n);
  // fread gives 0 at the end of the file and on failure alike; only ferror tells them apart.
  bool ok = !ferror(fp);
  fclose(fp);
  if (!ok) return *why = std::string("couldn't read it: ") + strerror(errno), false;
  return parse_import_encoding(text, enc, why);
}

// Hashes a text such as "class kind", "age number 0", "color string", "class a", one to a line.
// The order of columns and classes counts; widths, original names, source and separator do not. A
// change to this text changes the identity of existing encodings.
std::string encoding_identity(const import_encoding &enc) {
  std::string t = "class " + enc.class_name + "\n";
  // The marks and dates only where an import has them, so that the
  // identities of imports without them stay what they were.
  if (enc.numbers.decimal != '.') t += std::string("decimal ") + enc.numbers.decimal + "\n";
  if (enc.numbers.thousands) t += std::string("thousands ") + enc.numbers.thousands + "\n";
  for (const column_encoding &c : enc.columns)
    t += c.name + (c.is_num ? (c.is_date ? " date " : " number ") + std::to_string(c.scale)
                            : " string") + "\n";
  for (const class_encoding &c : enc.classes) t += "class " + c.name + "\n";
  char hex[16];
  snprintf(hex, sizeof hex, "%08x", (unsigned)text_hash(t.data(), t.size()));
  return hex;
}
