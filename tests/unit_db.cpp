// Schemas, class schemas, tables and cursors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db.h"

namespace {

// Schema (id number 4, tag string 6).
schema *id_tag_schema() {
  // A new schema's attributes are blank, neither number nor string, so both have to be set before
  // the cell writers accept them.
  schema *sch = mk_new_schema(2);
  set_attribute_in_schema(sch, 0, "id", ET_num, 4);
  set_attribute_in_schema(sch, 1, "tag", ET_str, 6);
  return sch;
}

// A tuple knows nothing of its schema, so the cells must be filled in the order of
// `id_tag_schema`: number first, then text. The tag pointer is stored as given, which suits the
// string literals used here.
tuple row(int id, const char *tag) {
  tuple t = mk_tuple(2);
  t[0].num = id;
  t[1].str = tag;
  return t;
}

// The id column of every row, walked with a cursor; also checks that the
// size field agrees with the rows.
std::vector<int> ids(table *tb) {
  EXPECT_EQ(size_t(tb->size), tb->tups.size());
  std::vector<int> out;
  currency cr;
  // The end test turns true once the cursor is past the last row, not when it is on it. The last
  // row is therefore still collected, and an empty table gives no ids.
  for (first_currency(&cr, tb); !is_last_currency(&cr); next_currency(&cr))
    out.push_back(tuple_at_currency(&cr)[0].num);
  return out;
}

// Every row gets the same tag, since the tests built on this tell rows apart by id alone.
table *table_of(schema *sch, const std::vector<int> &keys) {
  table *tb = mk_empty_table(sch);
  for (int k : keys) add_to_table(tb, row(k, "t"));
  return tb;
}

}  // namespace

TEST(Schema, NewSchemaIsBlank) {
  schema *sch = mk_new_schema(3);
  // An ASSERT, because the loop would read beyond the elements if the size were smaller.
  ASSERT_EQ(sch->size, 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(sch->elems[i].name, nullptr);
    EXPECT_EQ(sch->elems[i].type, ET_none);
    EXPECT_EQ(sch->elems[i].size, 0);
    EXPECT_FALSE(is_attr_num(i, sch));
    EXPECT_FALSE(is_attr_str(i, sch));
  }
  // A schema the caller holds itself is set up with new_schema. With no attributes, a lookup has
  // to answer -1 without reading an element.
  schema empty;
  new_schema(&empty, 0);
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(get_attr_no("x", &empty), -1);
}

TEST(Schema, CopyEqualAndGrow) {
  schema *a = id_tag_schema();
  schema *b = copy_schema(a);
  // The element arrays must be separate, or adding to b below would also change a. The names may
  // be shared because growing doesn't alter their text.
  EXPECT_NE(a->elems, b->elems);
  EXPECT_EQ(a->elems[1].name, b->elems[1].name);  // names are shared
  EXPECT_TRUE(equal_schema(a, b));

  // Grows the copy only: b goes to 3 while a stays at 2, and the attributes b already had keep
  // their places.
  add_attribute_to_schema(b, attribute{"extra", ET_num, 3});
  EXPECT_FALSE(equal_schema(a, b));
  ASSERT_EQ(a->size, 2);
  ASSERT_EQ(b->size, 3);
  EXPECT_STREQ(name_of_attrib(2, b), "extra");
  EXPECT_STREQ(name_of_attrib(1, b), "tag");

  schema *c = copy_schema(a);
  // Appends all of b behind the attributes of c, 2 + 3 = 5. Equal names are kept as they are,
  // neither merged nor renamed.
  add_schema_to_schema(c, b);
  ASSERT_EQ(c->size, 5);
  const char *want[] = {"id", "tag", "id", "tag", "extra"};
  for (int i = 0; i < 5; i++) EXPECT_STREQ(name_of_attrib(i, c), want[i]);
  EXPECT_EQ(b->size, 3);

  // Source and target are the same object here, so the number to copy has to be settled before the
  // size grows. 5 becomes 10, and element 9 is the copy of element 4, `extra`.
  add_schema_to_schema(c, c);  // onto itself: doubles
  ASSERT_EQ(c->size, 10);
  EXPECT_STREQ(name_of_attrib(9, c), "extra");
}

TEST(Schema, EqualSchemaComparesEveryField) {
  // Names are compared by text, not by reference.
  std::string id_copy = "id";
  // Each case changes one thing in a copy of the base schema. The two changes to equal outcomes
  // are the control: without them, a comparison that always said no would pass the others.
  struct Case {
    const char *what;
    std::function<void(schema *)> change;
    int equal;
  } cases[] = {
      {"unchanged", [](schema *) {}, 1},
      {"name text copy", [&](schema *s) { s->elems[0].name = id_copy.c_str(); }, 1},
      {"name", [](schema *s) { s->elems[0].name = "Id"; }, 0},
      {"type", [](schema *s) { s->elems[1].type = ET_num; }, 0},
      {"width", [](schema *s) { s->elems[1].size = 7; }, 0},
      {"count", [](schema *s) { s->size = 1; }, 0},
      {"blank name", [](schema *s) { s->elems[0].name = nullptr; }, 0},
  };
  schema *base = id_tag_schema();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case keeps the changes from adding up and leaves the base as it was.
    schema *s = copy_schema(base);
    c.change(s);
    EXPECT_EQ(equal_schema(base, s), c.equal);
    // Asked both ways round because the blank-name case puts the null pointer on one side only,
    // and the comparison has to cope with it on either.
    EXPECT_EQ(equal_schema(s, base), c.equal);
  }
}

// Lookups give the index of the first match and -1 for none. Case matters, and an empty name is
// simply not found.
TEST(Schema, LookupsByName) {
  schema *sch = mk_new_schema(3);
  set_attribute_in_schema(sch, 0, "a", ET_num, 1);
  set_attribute_in_schema(sch, 1, "b", ET_str, 1);
  set_attribute_in_schema(sch, 2, "a", ET_str, 1);
  EXPECT_EQ(get_attr_no("a", sch), 0);  // first of two equal names
  EXPECT_EQ(get_attr_no("b", sch), 1);
  EXPECT_EQ(get_attr_no("B", sch), -1);
  EXPECT_EQ(get_attr_no("", sch), -1);
  EXPECT_TRUE(is_attr_num(0, sch));
  EXPECT_TRUE(is_attr_str(2, sch));

  // Writable arrays, because class_sch takes plain char pointers, which string literals can't
  // supply. The second "yes" has an address of its own, so the lookup must compare text and return
  // 0, the earlier index.
  char yes[] = "yes", no[] = "no", yes2[] = "yes";
  char *names[] = {yes, no, yes2};
  class_sch cl{attribute{"class", ET_str, 5}, 3, names};
  EXPECT_EQ(get_class_no("yes", &cl), 0);
  EXPECT_EQ(get_class_no("no", &cl), 1);
  EXPECT_EQ(get_class_no("Yes", &cl), -1);
  EXPECT_STREQ(name_of_class(1, &cl), "no");

  // With a count of 0 the array of names is null, so the lookup must not touch it.
  class_sch none{attribute{"class", ET_str, 5}, 0, nullptr};
  EXPECT_EQ(get_class_no("yes", &none), -1);
}

TEST(Schema, AssertionsGuardNumbers) {
  // In this style googletest starts the test program again for each death check, and the child
  // runs the lines above the check once more before it reaches the failing call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  schema *sch = id_tag_schema();
  // Index 2 is the first one beyond a schema of two attributes. The patterns are the asserted
  // conditions as written, so rewording or even respacing a condition in the library breaks these
  // checks.
  EXPECT_DEATH(set_attribute_in_schema(sch, 2, "x", ET_num, 1),
               "0 <= attr && attr < sch->size");
  EXPECT_DEATH(is_attr_num(-1, sch), "0 <= attr && attr < sch->size");
  EXPECT_DEATH(name_of_attrib(2, sch), "0 <= attr && attr < sch->size");
  class_sch cl{attribute{"class", ET_str, 5}, 0, nullptr};
  EXPECT_DEATH(name_of_class(0, &cl), "0 <= cn && cn < cl->nos_classes");
}

TEST(Intern, EqualTextsSharePointer) {
  std::string a = "alpha", b = "alpha";
  const char *pa = intern_text(a.c_str());
  // The stored text must be a copy, because callers hand in buffers that don't last.
  EXPECT_NE(pa, a.c_str());
  // One pointer per distinct text is the rule that lets interned texts be compared by address.
  EXPECT_EQ(pa, intern_text(b.c_str()));
  EXPECT_STREQ(pa, "alpha");
  EXPECT_NE(pa, intern_text("alphA"));
  // The mark for a missing value goes through the same pool, so it can be recognised by comparing
  // with null_str instead of reading the text.
  EXPECT_EQ(intern_text("?"), null_str);
  EXPECT_STREQ(null_str, "?");
  EXPECT_STREQ(intern_text(""), "");

  // Many texts: the table grows and earlier pointers stay valid and unique.
  std::vector<const char *> seen;
  // Each to_string result is destroyed at the end of its statement, so a pointer into it instead
  // of into a stored copy would show up in the checks below.
  for (int i = 0; i < 20000; i++) seen.push_back(intern_text(std::to_string(i).c_str()));
  // A step of 997 samples 21 of the 20000 texts, from 0 to 19940, which reaches early and late
  // entries without repeating all the work.
  for (int i = 0; i < 20000; i += 997) {
    EXPECT_EQ(seen[i], intern_text(std::to_string(i).c_str()));
    EXPECT_STREQ(seen[i], std::to_string(i).c_str());
  }
  EXPECT_EQ(pa, intern_text("alpha"));
  // A text longer than any arena chunk slice.
  std::string big(600000, 'x');
  const char *pb = intern_text(big.c_str());
  EXPECT_EQ(std::strlen(pb), big.size());
  EXPECT_EQ(pb, intern_text(big.c_str()));
}

TEST(Tuple, RowsAreDistinctAndWritable) {
  // A row of no cells still gets a pointer that isn't null, so null can stand for the absence of a
  // row, as it does for a cursor past the end.
  tuple a = mk_tuple(3), b = mk_tuple(3), z = mk_tuple(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(z, nullptr);
  EXPECT_NE(a, b);
  // Writes to both rows in turn, so overlapping storage would spoil one of the values read back
  // below.
  for (int i = 0; i < 3; i++) a[i].num = i, b[i].num = 10 + i;
  EXPECT_EQ(a[2].num, 2);
  EXPECT_EQ(b[0].num, 10);
  // A row bigger than an arena chunk gets its own block.
  tuple big = mk_tuple(300000);
  big[0].num = 1;
  big[299999].num = 2;
  tuple after = mk_tuple(1);
  // A small row made after the big one must not land inside it. If it covered either end, its 3
  // would replace the 1 or the 2 and the sum would be 8 or 7 instead of 6.
  after[0].num = 3;
  EXPECT_EQ(big[0].num + big[299999].num + after[0].num, 6);
}

// Both first_currency and next_currency return 1 when they land on a row and 0 when there is none.
// Moving on from the end is harmless: the position stays equal to the number of rows, 0 for the
// empty table and 1 for the table of one.
TEST(Cursor, EmptyAndOneRow) {
  schema *sch = id_tag_schema();
  table *tb = mk_empty_table(sch);
  currency cr;
  EXPECT_EQ(first_currency(&cr, tb), 0);
  EXPECT_EQ(is_last_currency(&cr), 1);
  EXPECT_EQ(tuple_at_currency(&cr), nullptr);
  EXPECT_EQ(next_currency(&cr), 0);
  EXPECT_EQ(cr.pos, 0);

  tuple r = row(7, "x");
  add_to_table(tb, r);
  EXPECT_EQ(first_currency(&cr, tb), 1);
  EXPECT_EQ(is_last_currency(&cr), 0);
  EXPECT_EQ(tuple_at_currency(&cr), r);
  EXPECT_EQ(cr.pos, 0);
  EXPECT_EQ(next_currency(&cr), 0);
  EXPECT_EQ(is_last_currency(&cr), 1);
  EXPECT_EQ(cr.pos, 1);
  EXPECT_EQ(next_currency(&cr), 0);
  EXPECT_EQ(cr.pos, 1);
  EXPECT_EQ(tuple_at_currency(&cr), nullptr);

  // Second walking style: repeat while next_currency gives 1.
  add_to_table(tb, row(8, "y"));
  std::vector<int> seen;
  // The if is needed because a do loop runs its body before any test, and an empty table has no
  // row to read.
  if (first_currency(&cr, tb)) do {
      seen.push_back(get_num_in_currency(&cr, 0));
    } while (next_currency(&cr));
  EXPECT_EQ(seen, (std::vector<int>{7, 8}));
}

TEST(Cursor, CellAccess) {
  schema *sch = id_tag_schema();
  table *tb = mk_empty_table(sch);
  add_to_table(tb, row(1, "a"));
  currency cr;
  first_currency(&cr, tb);
  // Writers report a type mismatch by returning 0 and leave the cell alone, whereas the readers
  // assert. The reads after each refusal show that the old values stayed.
  EXPECT_EQ(set_num_in_currency(&cr, 1, 5), 0);  // wrong type: refused
  EXPECT_STREQ(get_str_in_currency(&cr, 1), "a");
  EXPECT_EQ(set_str_in_currency(&cr, 0, "b"), 0);
  EXPECT_EQ(get_num_in_currency(&cr, 0), 1);

  const char *text = "shared";
  EXPECT_EQ(set_str_in_currency(&cr, 1, text), 1);
  EXPECT_EQ(get_str_in_currency(&cr, 1), text);  // the reference, not a copy
  // The missing-number mark is stored and read back like any other number; nothing turns it into
  // something else on the way.
  EXPECT_EQ(set_num_in_currency(&cr, 0, NULL_NUM), 1);
  EXPECT_EQ(get_num_in_currency(&cr, 0), -32768);

  // A blank attribute is neither number nor string: both writers refuse.
  schema *blank = mk_new_schema(1);
  table *tb2 = mk_empty_table(blank);
  tuple t = mk_tuple(1);
  // Set directly in the tuple, as no writer accepts a blank column. The same 9 at the end shows
  // that neither refused call changed it.
  t[0].num = 9;
  add_to_table(tb2, t);
  first_currency(&cr, tb2);
  EXPECT_EQ(set_num_in_currency(&cr, 0, 1), 0);
  EXPECT_EQ(set_str_in_currency(&cr, 0, "x"), 0);
  EXPECT_EQ(t[0].num, 9);
}

TEST(Cursor, AssertionsGuardCells) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  schema *sch = id_tag_schema();
  table *tb = mk_empty_table(sch);
  add_to_table(tb, row(1, "a"));
  currency cr;
  first_currency(&cr, tb);
  // Column 1 holds text and column 0 a number, so each reader is used on the other's type. The
  // brackets are escaped because the pattern is a regular expression.
  EXPECT_DEATH(get_num_in_currency(&cr, 1), "sch->elems\\[attr\\].type == ET_num");
  EXPECT_DEATH(get_str_in_currency(&cr, 0), "sch->elems\\[attr\\].type == ET_str");
  EXPECT_DEATH(set_num_in_currency(&cr, 2, 0), "0<=attr && attr < sch->size");
  EXPECT_DEATH(get_str_in_currency(&cr, -1), "0<=attr && attr < sch->size");
  // Steps past the only row, so the cursor has no tuple under it for the two checks that follow.
  next_currency(&cr);
  // The row test comes first, even with a bad attribute number.
  EXPECT_DEATH(get_num_in_currency(&cr, 5), "cr->tup != 0");
  EXPECT_DEATH(set_str_in_currency(&cr, 1, "x"), "cr->tup != 0");
}

// The two joining calls change different arguments: append_table(a, b) adds b's rows to the end of
// a, while prepend_table(a, b) puts a's rows in front of b. concat_table changes neither and
// returns a new table.
TEST(Table, BuildCopyAndJoin) {
  schema *sch = id_tag_schema();
  using V = std::vector<int>;
  // Each case starts from tables a and b and runs `op`; then a row 99 is
  // appended to the table named by `then_add` (to check the end is right).
  struct Case {
    const char *what;
    V a, b;
    std::function<table *(table *, table *)> op;  // returns the table to check
    V want;
    // Where the operation returns one of its inputs, the extra row 99 shows up in that input's
    // list too. Where it returns a new table, 99 must appear in neither.
    V want_a, want_b;  // the inputs afterwards
  } cases[] = {
      {"add_to_front on empty, then add", {}, {},
       [](table *a, table *) { add_to_front_table(a, row(5, "f")); return a; },
       {5, 99}, {5, 99}, {}},
      {"add_to_front before rows", {1, 2}, {},
       [](table *a, table *) { add_to_front_table(a, row(5, "f")); return a; },
       {5, 1, 2, 99}, {5, 1, 2, 99}, {}},
      {"copy of empty is independent", {}, {},
       [](table *a, table *) { return copy_table(a); }, {99}, {}, {}},
      {"copy keeps order", {1, 2, 3}, {},
       [](table *a, table *) { return copy_table(a); }, {1, 2, 3, 99}, {1, 2, 3}, {}},
      {"append empty keeps the end", {1, 2}, {},
       [](table *a, table *b) { append_table(a, b); return a; }, {1, 2, 99}, {1, 2, 99}, {}},
      {"append onto empty", {}, {3, 4},
       [](table *a, table *b) { append_table(a, b); return a; }, {3, 4, 99}, {3, 4, 99}, {3, 4}},
      {"append to itself doubles", {1, 2}, {},
       [](table *a, table *) { append_table(a, a); return a; },
       {1, 2, 1, 2, 99}, {1, 2, 1, 2, 99}, {}},
      {"prepend to itself doubles", {1, 2}, {},
       [](table *a, table *) { prepend_table(a, a); return a; },
       {1, 2, 1, 2, 99}, {1, 2, 1, 2, 99}, {}},
      {"prepend two onto empty, then add", {1, 2}, {},
       [](table *a, table *b) { prepend_table(a, b); return b; }, {1, 2, 99}, {1, 2}, {1, 2, 99}},
      {"prepend before rows", {1, 2}, {3},
       [](table *a, table *b) { prepend_table(a, b); return b; }, {1, 2, 3, 99}, {1, 2}, {1, 2, 3, 99}},
      {"prepend empty", {}, {3},
       [](table *a, table *b) { prepend_table(a, b); return b; }, {3, 99}, {}, {3, 99}},
      {"concat", {1}, {2, 3},
       [](table *a, table *b) { return concat_table(a, b); }, {1, 2, 3, 99}, {1}, {2, 3}},
      {"concat of empties", {}, {},
       [](table *a, table *b) { return concat_table(a, b); }, {99}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // New tables for each case, since many operations change their inputs in place.
    table *a = table_of(sch, c.a), *b = table_of(sch, c.b);
    table *out = c.op(a, b);
    // The result has to point to the very same schema, not to an equal copy.
    EXPECT_EQ(out->sch, sch);
    // A wrong end or size left by the operation shows here. After appending {3, 4} to an empty
    // table, 99 must follow 4 in a and must not appear in b, although the two share rows.
    add_to_table(out, row(99, "end"));
    EXPECT_EQ(ids(out), c.want);
    EXPECT_EQ(ids(a), c.want_a);
    EXPECT_EQ(ids(b), c.want_b);
  }
}

TEST(Table, AppendPerClassInOrder) {
  schema *sch = id_tag_schema();
  table all;
  empty_table(&all, sch);
  // The empty second table checks that joining nothing in the middle neither loses the end nor
  // disturbs the order.
  table *parts[] = {table_of(sch, {1, 2}), table_of(sch, {}), table_of(sch, {3}),
                    table_of(sch, {4, 5, 6})};
  for (table *p : parts) append_table(&all, p);
  EXPECT_EQ(ids(&all), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(all.size, 6);
  // Rows are shared, not copied.
  EXPECT_EQ(all.tups[2], parts[2]->tups[0]);
  // empty_table on a used record starts afresh.
  empty_table(&all, sch);
  EXPECT_EQ(ids(&all), std::vector<int>{});
}

// Row 1 goes to the end of the empty table, then row 2 to the front, hence the order 2, 1. The
// pointer check shows that a row is passed on by reference.
TEST(Table, CursorOnRowAddsTheSameRow) {
  schema *sch = id_tag_schema();
  table *src = table_of(sch, {1, 2});
  table *dst = mk_empty_table(sch);
  currency cr;
  first_currency(&cr, src);
  add_cur_to_table(dst, &cr);
  next_currency(&cr);
  add_cur_to_front_table(dst, &cr);
  EXPECT_EQ(ids(dst), (std::vector<int>{2, 1}));
  EXPECT_EQ(dst->tups[1], src->tups[0]);
}

TEST(Table, SharedRowsAndWidening) {
  schema *sch = id_tag_schema();
  table *src = table_of(sch, {1, 2});

  // A change through a copy is seen by the source: the rows are shared.
  table *copy = copy_table(src);
  currency cr;
  first_currency(&cr, copy);
  set_num_in_currency(&cr, 0, 10);
  EXPECT_EQ(ids(src), (std::vector<int>{10, 2}));

  // The starting value for the new column, written into each row of the widened table.
  tuple_elem init;
  init.str = nullptr;
  // Widening builds a new table with its own schema and rows, because the old rows have no room
  // for another cell. The source keeps two columns, and its table stays usable.
  table *wide = add_attrib_to_table(src, attribute{"class", ET_str, 5}, init);
  ASSERT_EQ(wide->sch->size, 3);
  EXPECT_NE(wide->sch, src->sch);
  EXPECT_EQ(src->sch->size, 2);
  EXPECT_FALSE(equal_schema(wide->sch, src->sch));
  EXPECT_STREQ(name_of_attrib(2, wide->sch), "class");
  EXPECT_EQ(ids(wide), (std::vector<int>{10, 2}));
  EXPECT_EQ(wide->tups[1][1].str, src->tups[1][1].str);  // texts shared
  EXPECT_EQ(wide->tups[0][2].str, nullptr);
  EXPECT_NE(wide->tups[0], src->tups[0]);  // rows are new
  first_currency(&cr, wide);
  // Unlike the change made through `copy`, this one must not reach the source: its first id stays
  // 10, not 20.
  set_num_in_currency(&cr, 0, 20);
  EXPECT_EQ(set_str_in_currency(&cr, 2, "yes"), 1);
  EXPECT_EQ(ids(src), (std::vector<int>{10, 2}));

  // With no rows there is no cell to fill, yet the schema must still grow, and on a copy, so `sch`
  // keeps its two attributes.
  table *wide_empty = add_attrib_to_table(mk_empty_table(sch), attribute{"c", ET_num, 2}, init);
  EXPECT_EQ(wide_empty->size, 0);
  EXPECT_EQ(wide_empty->sch->size, 3);
  EXPECT_EQ(sch->size, 2);
  EXPECT_FALSE(equal_schema(wide_empty->sch, sch));

  schema *more = mk_new_schema(2);
  set_attribute_in_schema(more, 0, "p", ET_num, 1);
  set_attribute_in_schema(more, 1, "q", ET_str, 1);
  // One starting value for each added attribute, in the order of `more`. They land behind the
  // existing two, so p is cell 2 and q is cell 3 in each row.
  tuple_elem cells[2];
  cells[0].num = 42;
  cells[1].str = "q0";
  table *wider = add_schema_to_table(src, more, cells);
  ASSERT_EQ(wider->sch->size, 4);
  EXPECT_STREQ(name_of_attrib(3, wider->sch), "q");
  ASSERT_EQ(wider->size, 2);
  for (tuple t : wider->tups) {
    EXPECT_EQ(t[2].num, 42);
    EXPECT_STREQ(t[3].str, "q0");
  }
  EXPECT_EQ(wider->tups[1][0].num, 2);
  EXPECT_EQ(more->size, 2);

  // The two ways of freeing differ in who owns the rows. `copy` shares its rows with src, so only
  // the table itself may go; `wide` has rows of its own, so they can go with it. Swapping the
  // calls would take rows away from src, which is read once more below.
  free_table(copy);
  free_tuples_and_table(wide);
  EXPECT_EQ(ids(src), (std::vector<int>{10, 2}));
}
