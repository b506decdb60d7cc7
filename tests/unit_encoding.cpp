// The one rule that stores a CSV field, and import.json read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "encoding.h"

namespace {

// Checks how a field's text becomes a stored value and how the description of an import is read
// back. A number is scaled by a power of ten, rounded and held to a window of -32766 to 32766,
// with flags telling what was lost; 1.25 at scale 1 is 12.5 and is stored as 13. The compact
// number parser is held to the general one over a large set of short texts, in its parts and in
// its stored values. The JSON cases check column kinds, class numbers and an identity that changes
// with the encoding.
TEST(Encoding, FieldsStoredByTheValueRule) {
  struct row {
    const char *field;
    bool is_num;
    int scale;
    field_kind kind;
    int value;
    bool rounded, outside;
  } rows[] = {
      {"1.25", true, 1, FIELD_number, 13, true, false},     // half away from zero
      {"-1.25", true, 1, FIELD_number, -13, true, false},
      {"-1.24", true, 1, FIELD_number, -12, true, false},
      {" 7 ", true, 2, FIELD_number, 700, false, false},
      {"1.5e2", true, -1, FIELD_number, 15, false, false},
      {"32766", true, 0, FIELD_number, 32766, false, false},
      {"32766.4", true, 0, FIELD_number, 32766, true, false},
      {"32766.5", true, 0, FIELD_number, 32767, true, true},  // beyond the window
      {"-1e300", true, 0, FIELD_number, -32767, false, true},
      {"1e12345", true, 0, FIELD_not_number, 0, false, false},  // a five-digit exponent
      {"-1e30", true, 3, FIELD_number, -32767, false, true},
      {"0.0004", true, 3, FIELD_number, 0, true, false},
      {"NA", true, 0, FIELD_missing, 0, false, false},
      {" ? ", false, 0, FIELD_missing, 0, false, false},
      {"1,5", true, 0, FIELD_not_number, 0, false, false},
      {"12", false, 0, FIELD_text, 0, false, false},
  };
  for (const row &r : rows) {
    // A copy is needed because encode_field takes the text by pointer and may shorten it, as the
    // long text below shows.
    std::string f = r.field;
    decimal d;
    encoded_field e;
    EXPECT_EQ(encode_field(r.is_num, r.scale, &f, &d, &e), r.kind) << r.field;
    // The number part is checked only for fields that were stored as numbers.
    if (r.kind != FIELD_number) continue;
    EXPECT_EQ(e.num.value, r.value) << r.field;
    EXPECT_EQ(e.num.rounded, r.rounded) << r.field;
    EXPECT_EQ(e.num.outside, r.outside) << r.field;
  }
  std::string long_text(150, 'a');
  decimal d;
  encoded_field e;
  EXPECT_EQ(encode_field(false, 0, &long_text, &d, &e), FIELD_text);
  EXPECT_TRUE(e.cut);
  EXPECT_EQ(long_text.size(), 100u);
}

// The short form is read as parse_decimal reads the same text: every text
// of a few bytes from digits, signs, points and others, and some long ones.
TEST(Encoding, ShortNumbersAreReadAsDecimals) {
  std::vector<std::string> texts = {"9999999999999999999", "10000000000000000000",
                                    "-0.000000000000000001", "123456789.0123456789",
                                    "1.5e2", " 7", "7 ", "-", "+.", "0.", "-.50"};
  const char alphabet[] = "-+.0159x";
  for (int len = 1; len <= 5; len++) {
    int combos = 1;
    for (int i = 0; i < len; i++) combos *= 8;
    // c is read as a base 8 number, lowest digit first, so each text of this length appears once.
    // For length 2, c = 10 gives digits 2 and 1, which is the text ".+".
    for (int c = 0; c < combos; c++) {
      std::string t;
      for (int i = 0, v = c; i < len; i++, v /= 8) t += alphabet[v % 8];
      texts.push_back(t);
    }
  }
  for (const std::string &t : texts) {
    short_decimal q;
    decimal d, from_q;
    bool is_short = parse_short_decimal(t, &q);
    bool is_decimal = parse_decimal(t, &d);
    // The plain forms are short; the others are left to parse_decimal.
    size_t digits = (size_t)std::count_if(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (t.find_first_not_of("+-.0123456789") == std::string::npos && digits <= 19) {
      EXPECT_EQ(is_short, is_decimal) << t;
    }
    // A refusal is no error for other texts, but whatever the short parser accepts must also be a
    // decimal.
    if (!is_short) continue;
    ASSERT_TRUE(is_decimal) << t;
    // Sign, digits and exponent must match, not just the numeric value, so both forms can be used
    // interchangeably.
    to_decimal(q, &from_q);
    EXPECT_EQ(from_q.neg, d.neg) << t;
    EXPECT_EQ(from_q.digits, d.digits) << t;
    EXPECT_EQ(from_q.exp, d.exp) << t;
    EXPECT_EQ(largest_fitting_scale(q), largest_fitting_scale(d)) << t;
    // Negative scales drop digits and positive ones add them, so rounding and leaving the window
    // are both reached.
    for (int k = -12; k <= 12; k++) {
      EXPECT_EQ(scaled_magnitude(q, k), scaled_magnitude(d, k)) << t << " at " << k;
      stored_number a = stored_value(q, k), b = stored_value(d, k);
      EXPECT_EQ(a.value, b.value) << t << " at " << k;
      EXPECT_EQ(a.rounded, b.rounded) << t << " at " << k;
      EXPECT_EQ(a.outside, b.outside) << t << " at " << k;
    }
  }
  short_decimal q;
  for (const char *t : {"-9225", "0.50", "12.", ".5", "+0", "9999999999999999999"})
    EXPECT_TRUE(parse_short_decimal(t, &q)) << t;
  for (const char *t : {"1e3", " 7", "10000000000000000000", "1.2.3", "", "-", "."})
    EXPECT_FALSE(parse_short_decimal(t, &q)) << t;
}

TEST(Encoding, ImportJsonReadBackAndRefused) {
  // The J delimiter is needed because the text "x (m)" contains a bracket followed by a quote,
  // which would end a plain raw string.
  const char *good =
      R"J({"class": {"name": "kind", "original": "Kind"},
          "columns": [{"name": "x", "original": "x (m)", "type": "number", "scale": 2, "width": 5},
                      {"name": "c", "original": "c", "type": "string", "scale": 0, "width": 3}],
          "classes": [{"name": "b", "original": "B", "file": "0-b.tab"},
                      {"name": "a", "original": "a", "file": "1-a.tab"}]})J";
  import_encoding enc;
  std::string why;
  ASSERT_TRUE(parse_import_encoding(good, &enc, &why)) << why;
  ASSERT_EQ(enc.columns.size(), 2u);
  EXPECT_EQ(enc.columns[0].original, "x (m)");
  EXPECT_TRUE(enc.columns[0].is_num);
  EXPECT_EQ(enc.columns[0].scale, 2);
  EXPECT_FALSE(enc.columns[1].is_num);
  // Classes are looked up by their original text and numbered by position: "B" is 0, while "b" is
  // only the stored name and gives -1.
  EXPECT_EQ(class_number(enc, "B"), 0);
  EXPECT_EQ(class_number(enc, "a"), 1);
  EXPECT_EQ(class_number(enc, "b"), -1);
  EXPECT_TRUE(enc.identity.empty());

  // The identity follows the scales and the class order.
  import_encoding other = enc;
  std::string id = encoding_identity(enc);
  other.columns[0].scale = 1;
  EXPECT_NE(encoding_identity(other), id);
  // Starts again from enc, since the changed scale would otherwise make the identities differ
  // whatever the class order did.
  other = enc;
  std::swap(other.classes[0], other.classes[1]);
  EXPECT_NE(encoding_identity(other), id);

  // Refused in turn: an array at the top, an object lacking required parts, a text cut short, and
  // a column whose type is neither number nor string.
  for (const char *bad : {"[1]", "{\"columns\": []}", "{", R"J({"class": {"name": "k", "original": "k"},
       "columns": [{"name": "x", "original": "x", "type": "date", "scale": 0, "width": 1}],
       "classes": [{"name": "a", "original": "a"}]})J"})
    EXPECT_FALSE(parse_import_encoding(bad, &enc, &why)) << bad;
}

}  // namespace
