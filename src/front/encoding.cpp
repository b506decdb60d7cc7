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

std::string trimmed(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
  return s.substr(b, e - b);
}

bool is_missing(const std::string &s) {
  std::string t = trimmed(s);
  return t.empty() || t == "?" || t == "NA" || t == "NaN";
}

bool cut_to_token(std::string *s) {
  if (s->size() <= (size_t)TOK_MAX) return false;
  size_t n = TOK_MAX;
  while (n > 0 && ((unsigned char)(*s)[n] & 0xC0) == 0x80) n--;
  s->resize(n);
  return true;
}

bool parse_decimal(const std::string &s, decimal *d) {
  size_t i = 0, n = s.size();
  while (i < n && (s[i] == ' ' || s[i] == '\t')) i++;
  while (n > i && (s[n - 1] == ' ' || s[n - 1] == '\t')) n--;
  d->neg = false;
  d->digits.clear();
  d->exp = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) d->neg = s[i++] == '-';
  size_t ndig = 0;
  long long frac = 0;
  while (i < n && is_digit_ch((unsigned char)s[i])) {
    d->digits += s[i++];
    ndig++;
  }
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && is_digit_ch((unsigned char)s[i])) {
      d->digits += s[i++];
      ndig++;
      frac++;
    }
  }
  if (ndig == 0) return false;
  long long e = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t edig = 0;
    while (i < n && is_digit_ch((unsigned char)s[i]) && edig < 5) {
      e = e * 10 + (s[i++] - '0');
      edig++;
    }
    if (edig == 0 || edig == 5) return false;
    if (eneg) e = -e;
  }
  if (i != n) return false;
  d->exp = e - frac;
  size_t lead = 0;
  while (lead < d->digits.size() && d->digits[lead] == '0') lead++;
  d->digits.erase(0, lead);
  while (!d->digits.empty() && d->digits.back() == '0') {
    d->digits.pop_back();
    d->exp++;
  }
  if (d->digits.empty()) d->neg = false, d->exp = 0;
  return true;
}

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
  long long keep = n + s;  // digits before the point
  if (keep < 0) return 0;
  if (keep > 6) return LLONG_MAX;
  for (long long i = 0; i < keep; i++) v = v * 10 + (d.digits[(size_t)i] - '0');
  if (d.digits[(size_t)keep] >= '5') v++;
  return v;
}

long long largest_fitting_scale(const decimal &d) {
  if (d.digits.empty()) return LLONG_MAX;
  long long m = (long long)d.digits.size() + d.exp;  // digits before the point
  // d x 10^(5-m) has five digits before the point
  return scaled_magnitude(d, 5 - m) <= STORED_WINDOW ? 5 - m : 4 - m;
}

stored_number stored_value(const decimal &d, int k) {
  stored_number r;
  long long v = scaled_magnitude(d, k);
  r.rounded = !d.digits.empty() && d.exp + k < 0;
  if (v > STORED_WINDOW) {
    v = STORED_OUTSIDE;
    r.outside = true;
  }
  r.value = (int)(d.neg ? -v : v);
  return r;
}

field_kind encode_field(bool is_num, int scale, std::string *field, decimal *scratch,
                        encoded_field *out) {
  out->cut = false;
  if (is_missing(*field)) return out->kind = FIELD_missing;
  if (is_num) {
    if (!parse_decimal(*field, scratch)) return out->kind = FIELD_not_number;
    out->num = stored_value(*scratch, scale);
    return out->kind = FIELD_number;
  }
  out->cut = cut_to_token(field);
  return out->kind = FIELD_text;
}

void print_encoded(FILE *fp, int width, const encoded_field &e, const std::string &text) {
  if (e.kind == FIELD_number)
    print_num_field(fp, width, e.num.value);
  else if (e.kind == FIELD_text)
    write_str_field(fp, width, text.c_str());
  else
    print_str_field(fp, width, "?");
}

int class_number(const import_encoding &enc, const std::string &value) {
  auto it = enc.class_of.find(value);
  return it == enc.class_of.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------
// import.json read back.

namespace {

using nlohmann::json;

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
  if (v < INT_MIN || v > INT_MAX) return false;
  *out = (int)v;
  return true;
}

}  // namespace

bool parse_import_encoding(const std::string &text, import_encoding *enc, std::string *why) {
  *enc = import_encoding();
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return *why = "it is no JSON object", false;
  text_member(j, "source", &enc->source);
  std::string sep;
  if (text_member(j, "separator", &sep) && sep.size() == 1) enc->separator = sep[0];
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
  bool ok = !ferror(fp);
  fclose(fp);
  if (!ok) return *why = std::string("couldn't read it: ") + strerror(errno), false;
  return parse_import_encoding(text, enc, why);
}

std::string encoding_identity(const import_encoding &enc) {
  std::string t = "class " + enc.class_name + "\n";
  for (const column_encoding &c : enc.columns)
    t += c.name + (c.is_num ? " number " + std::to_string(c.scale) : " string") + "\n";
  for (const class_encoding &c : enc.classes) t += "class " + c.name + "\n";
  char hex[16];
  snprintf(hex, sizeof hex, "%08x", (unsigned)text_hash(t.data(), t.size()));
  return hex;
}
