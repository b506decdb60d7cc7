#include "lexer.h"

// ---------------------------------------------------------------------------
// Escape table.
// ORDER: the two texts are parallel; position i of `escape` is written as a
// backslash followed by position i of `esc_ch`. Change them together.

static const char escape[] = "\"'\f\n\t\\";
static const char esc_ch[] = "\"'fnt\\";

static int do_cvt(int c, const char *from, const char *to) {
  if (c == 0) return 0;  // the terminator never matches
  for (int i = 0; from[i]; i++)
    if ((unsigned char)from[i] == c) return (unsigned char)to[i];
  return 0;
}

int to_esc(int c) { return do_cvt(c, escape, esc_ch); }
int from_esc(int c) { return do_cvt(c, esc_ch, escape); }
