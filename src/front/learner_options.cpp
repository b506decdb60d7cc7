// The learner's options on the front door's command lines.
#include "learner_options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "progress.h"
#include "start.h"

// Digits are checked one by one, so a sign, a blank or a trailing letter fails the whole text, and
// *out is written only on success.
bool parse_whole(const char *s, unsigned long long max, unsigned long long *out) {
  if (!*s) return false;
  unsigned long long v = 0;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
    const unsigned d = (unsigned)(*s - '0');
    // Tests v * 10 + d > max without computing it, so v cannot overflow. With max 30 and "31", v
    // is 3 and d is 1: (30 - 1) / 10 is 2, and 3 > 2 refuses it. d > max comes first because max -
    // d would wrap around.
    if (d > max || v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

struct kind_name {
  const char *name;
  unsigned bit;
};
static const kind_name kind_names[] = {{"threshold", LT_threshold},
                                {"number-equal", LT_number_equal},
                                {"string-equal", LT_string_equal},
                                {"number-pair", LT_number_pair},
                                {"string-pair", LT_string_pair}};

// The LT_ bits of a comma list of kind names, or 0 when a name is unknown or
// the list has an empty entry.
static unsigned parse_kinds(const char *s) {
  unsigned bits = 0;
  std::string_view rest(s);
  while (true) {
    size_t comma = rest.find(',');
    // Without a comma left, find gives npos and substr takes all the rest as the last word.
    std::string_view word = rest.substr(0, comma);
    unsigned bit = 0;
    for (const kind_name &k : kind_names)
      if (word == k.name) bit = k.bit;
    // An empty word matches no name, so "threshold," fails here on its second round.
    if (!bit) return 0;
    bits |= bit;
    if (comma == std::string_view::npos) return bits;
    rest.remove_prefix(comma + 1);
  }
}

int take_learn_option(int argc, char **argv, int *i, learn_options *opt) {
  const char *name = argv[*i];
  if (strcmp(name, "--prune") == 0) {
    opt->prune = true;
    *i += 1;
    return 1;
  }
  bool depth = strcmp(name, "--depth") == 0, min_leaf = strcmp(name, "--min-leaf") == 0,
       tests = strcmp(name, "--tests") == 0;
  // *i is still untouched here, so the caller can try the argument as something else.
  if (!depth && !min_leaf && !tests) return 0;
  if (*i + 1 >= argc) {
    fprintf(stderr, "%s: %s needs a value\n", progname, name);
    exit(1);
  }
  const char *value = argv[*i + 1];
  unsigned long long v = 0;
  if (depth) {
    // parse_whole lets 0 through, hence the separate lower bound.
    if (!parse_whole(value, LEARN_DEPTH_LIMIT, &v) || v < 1) {
      fprintf(stderr, "%s: --depth takes a number of levels from 1 to %d, not %s\n", progname,
              (int)LEARN_DEPTH_LIMIT, value);
      exit(1);
    }
    opt->max_depth = (int)v;
  } else if (min_leaf) {
    if (!parse_whole(value, INT_MAX, &v)) {
      fprintf(stderr, "%s: --min-leaf takes a number of rows from 0 to %d, not %s\n", progname,
              INT_MAX, value);
      exit(1);
    }
    opt->min_leaf = (int)v;
  } else {
    unsigned bits = parse_kinds(value);
    if (!bits) {
      fprintf(stderr,
              "%s: --tests takes a comma list of threshold, number-equal, string-equal, "
              "number-pair and string-pair, not %s\n",
              progname, value);
      exit(1);
    }
    // Replaces the whole set: a second --tests does not add to the first.
    opt->tests = bits;
  }
  *i += 2;
  return 1;
}

void warn_unreachable_classes(const char *who, int nos_classes, const learn_options *opt) {
  const int depth = opt->max_depth;
  // The depth test must come first: it keeps the shift within an int.
  if (depth >= 30 || nos_classes <= (1 << depth)) return;
  // Smallest depth with a leaf per class, capped at 30. For 5 classes at depth 2 (4 leaves),
  // beyond is 1 and enough becomes 3 (8 leaves).
  int enough = depth;
  while (enough < 30 && (1 << enough) < nos_classes) enough++;
  const int beyond = nos_classes - (1 << depth);
  progress_hold();
  fprintf(stderr,
          "%s: warning: %d classes, but a tree of depth %d has at most %d leaves: at least %d "
          "%s never predicted (--depth %d allows %d)\n",
          who, nos_classes, depth, 1 << depth, beyond, beyond == 1 ? "class is" : "classes are",
          enough, 1 << enough);
  progress_release();
}
