// The one rule that stores a CSV field, and import.json read back.
#include <gtest/gtest.h>

#include <string>

#include "encoding.h"

namespace {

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
    std::string f = r.field;
    decimal d;
    encoded_field e;
    EXPECT_EQ(encode_field(r.is_num, r.scale, &f, &d, &e), r.kind) << r.field;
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

TEST(Encoding, ImportJsonReadBackAndRefused) {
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
  EXPECT_EQ(class_number(enc, "B"), 0);
  EXPECT_EQ(class_number(enc, "a"), 1);
  EXPECT_EQ(class_number(enc, "b"), -1);
  EXPECT_TRUE(enc.identity.empty());

  // The identity follows the scales and the class order.
  import_encoding other = enc;
  std::string id = encoding_identity(enc);
  other.columns[0].scale = 1;
  EXPECT_NE(encoding_identity(other), id);
  other = enc;
  std::swap(other.classes[0], other.classes[1]);
  EXPECT_NE(encoding_identity(other), id);

  for (const char *bad : {"[1]", "{\"columns\": []}", "{", R"J({"class": {"name": "k", "original": "k"},
       "columns": [{"name": "x", "original": "x", "type": "date", "scale": 0, "width": 1}],
       "classes": [{"name": "a", "original": "a"}]})J"})
    EXPECT_FALSE(parse_import_encoding(bad, &enc, &why)) << bad;
}

}  // namespace
