// Schema and class-schema readers. The input is read as a schema file and,
// separately, as a class-schema file. What reads must be well formed and
// must survive being written out again and read back; what fails must name
// one of the readers' messages and give a complete read-error report.
#include <cstdint>
#include <cstring>
#include <string>

#include "db.h"
#include "db_io.h"
#include "fuzz_common.h"
#include "gen_io.h"

namespace {

// A null message counts as not found, so a read that fails without naming a message fails its
// check too. The loop stops only at a null entry, so the list passed in must end with nullptr.
bool one_of(const char *msg, const char *const *list) {
  if (!msg) return false;
  for (; *list; list++)
    if (strcmp(msg, *list) == 0) return true;
  return false;
}

const char *const schema_messages[] = {
    "expecting number of attributes", "expecting attribute name", "expecting attribute type",
    "expecting attribute size", "number out of range", nullptr};
// A class schema is one attribute and then a list of names, so there is no message about a number
// of attributes here, but two about the string list.
const char *const class_messages[] = {"expecting attribute name",
                                      "expecting attribute type",
                                      "expecting attribute size",
                                      "number out of range",
                                      "expecting character to start string list",
                                      "expecting string",
                                      nullptr};

// Used for both readers. The name is tested for null first because the next two checks read it.
// The size is not restricted: negative and zero widths are accepted.
void check_attribute(const attribute &a) {
  FUZZ_CHECK(a.name != nullptr, "attribute has a name");
  FUZZ_CHECK(is_var_name(a.name), "attribute name is a word");
  FUZZ_CHECK(strlen(a.name) <= TOK_MAX, "attribute name within the token limit");
  FUZZ_CHECK(a.type == ET_num || a.type == ET_str, "attribute type set");
}

// Gives the line the readers take, for example "limit number 5". Every type other than ET_num is
// written as string, so check_attribute has to come first.
std::string attribute_text(const attribute &a) {
  return std::string(a.name) + (a.type == ET_num ? " number " : " string ") +
         std::to_string(a.size);
}

void check_report(FILE *fp, const char *activity) {
  mem_out err;
  print_read_error(err.fp, fp, activity);
  FUZZ_CHECK(is_report(err.take(), activity), "read-error report");
}

void fuzz_schema(const std::string &text) {
  mem_in in(text);
  schema sch{0, nullptr};
  // A value the check after a failure refuses, so a read_schema that returns without setting the
  // count is noticed.
  int announced = -2;
  // read_error is shared by all the reads. Clearing it keeps a message from an earlier read from
  // passing as this one's.
  read_error = nullptr;
  int ok = read_schema(in.fp, &sch, &announced);
  if (!ok) {
    FUZZ_CHECK(one_of(read_error, schema_messages), "schema failure message");
    FUZZ_CHECK(announced >= -1, "announced count given");
    FUZZ_CHECK(sch.size >= 0, "schema size after a failure");
    // With 3 attributes announced, a failed read may leave 0, 1 or 2. With -1 there is no count to
    // compare against.
    if (announced >= 0) FUZZ_CHECK(sch.size < announced, "fewer attributes than announced");
    // The attributes counted in sch.size before the failure must be complete, not half filled.
    for (int i = 0; i < sch.size; i++) check_attribute(sch.elems[i]);
    check_report(in.fp, "reading schema");
    return;
  }
  FUZZ_CHECK(announced == sch.size, "announced count is the size");
  std::string again = std::to_string(sch.size) + "\n";
  for (int i = 0; i < sch.size; i++) {
    check_attribute(sch.elems[i]);
    again += attribute_text(sch.elems[i]) + "\n";
  }
  mem_in back(again);
  schema sch2{0, nullptr};
  FUZZ_CHECK(read_schema(back.fp, &sch2), "written schema reads back");
  FUZZ_CHECK(equal_schema(&sch, &sch2), "written schema reads back equal");
  // Names may repeat. For a, b, a the lookup of the last name gives 0, hence <= i and not == i.
  for (int i = 0; i < sch.size; i++)
    FUZZ_CHECK(get_attr_no(sch.elems[i].name, &sch) <= i, "lookup finds the first match");
}

void fuzz_class_sch(const std::string &text) {
  mem_in in(text);
  read_error = nullptr;
  class_sch *cl = read_class_sch(in.fp);
  if (!cl) {
    FUZZ_CHECK(one_of(read_error, class_messages), "class schema failure message");
    check_report(in.fp, "reading class schema");
    return;
  }
  check_attribute(cl->det);
  FUZZ_CHECK(cl->nos_classes >= 0, "class count");
  // An empty list must have a null names pointer; the loop below then never touches it.
  FUZZ_CHECK(cl->nos_classes > 0 || cl->names == nullptr, "empty list has no names");
  std::string again = attribute_text(cl->det) + " {";
  for (int i = 0; i < cl->nos_classes; i++) {
    FUZZ_CHECK(cl->names[i] != nullptr, "class name present");
    FUZZ_CHECK(strlen(cl->names[i]) <= TOK_MAX, "class name within the token limit");
    FUZZ_CHECK(get_class_no(cl->names[i], cl) <= i, "lookup finds the first match");
    // The first name follows the bracket after a space, later ones after a comma. With no names
    // the text ends in "{ }".
    again += i ? ", " : " ";
    mem_out q;
    write_quoted(q.fp, cl->names[i]);
    again += q.take();
  }
  again += " }";
  mem_in back(again);
  class_sch *cl2 = read_class_sch(back.fp);
  FUZZ_CHECK(cl2 != nullptr, "written class schema reads back");
  FUZZ_CHECK(strcmp(cl2->det.name, cl->det.name) == 0 && cl2->det.type == cl->det.type &&
                 cl2->det.size == cl->det.size,
             "class attribute reads back");
  FUZZ_CHECK(cl2->nos_classes == cl->nos_classes, "class count reads back");
  for (int i = 0; i < cl->nos_classes; i++)
    FUZZ_CHECK(strcmp(cl2->names[i], cl->names[i]) == 0, "class name reads back");
}

}  // namespace

// Both readers get the same bytes, each through a stream of its own, so how far one reads has no
// effect on the other. The length is passed along, so zero bytes inside the input are kept.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  fuzz_schema(text);
  fuzz_class_sch(text);
  return 0;
}
