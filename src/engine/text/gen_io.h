// The tokenizer of stdio streams (its grammar is lexer.h's), the read-error
// report, string lists and the fixed-width field writers.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "lexer.h"

// The current token (one token state for all streams).
extern token my_tok;          // kind of the current token, 0 before any read
extern token last_tok;        // kind of the previous token
extern const char *tok_val;   // text of the current token (NUL-terminated)
extern int tok_len;           // characters stored for the current token
extern int tok_num;           // value of the most recent TOK_NUM
extern int tok_num_big;       // 1 when that value lies outside the 32-bit range

// Message naming the most recent parse failure; null before any failure.
extern const char *read_error;

// The token state (the current and the previous token, the last number,
// read_error), kept and put back: a reader run out of turn leaves the state
// as the next reader expects it.
struct token_state {
  token tok, last;
  int n, last_n, len, num, num_big;
  const char *error;
  char text[TOK_MAX + 1], last_text[TOK_MAX + 1];
};
void keep_token_state(token_state *st);
void put_back_token_state(const token_state *st);

// Every byte the readers take comes through a check: a read that fails (not
// the end of the input) ends the run at once with "couldn't read NAME: REASON"
// on standard error and exit status 1, REASON the system's text for the
// failure. NAME is the one given here for the stream (copied; a null name
// forgets it); standard input needs no naming.
void name_stream(FILE *fp, const char *name);
// getc for the readers, with that check: EOF only at the end of the input.
int read_ch(FILE *fp);
// That report, for a reader that reads `name` by other means: "couldn't
// read NAME: REASON" (REASON the text of `err`, EIO when 0), status 1.
[[noreturn]] void read_failed_on(const char *name, int err);

token read_token(FILE *fp);
int tok_is_num();
int tok_is_str();
int tok_is_var(const char *str);
int tok_is_sym(const char *str);
int tok_is(const char *str);
int tok_is_eof();
// For a reader that takes the current TOK_NUM as a number: 1 when its value
// fits; otherwise sets read_error to "number out of range" and gives 0.
int tok_num_in_range();
int tok_at_eof(FILE *fp);
token unread_token(FILE *fp);
int ignore_spaces(FILE *fp);
// Moves past white space and comments as read_token does; gives the first
// byte of the next token, left in the stream, or EOF.
int skip_to_token(FILE *fp);
void ignore_line(FILE *fp);

// One value of a row taken by scan_plain_row.
struct plain_field {
  const char *text;  // the token's bytes in the stream's buffer, not terminated
  int len;           // number of those bytes
  int num;           // value of a number
  token kind;        // TOK_NUM, TOK_VAR, or TOK_SYM for the missing mark "?"
  unsigned long long key;  // a word of 1 to 8 bytes: those bytes, zero-filled; else 0
};

// The table reader's fast path. When the bytes the stream has already
// buffered hold the next `n` values of a row in the plainest form (white
// space, then for a number attribute a number in range or "?", for any other
// attribute a word or "?", no comment, no quoted string, each shorter than
// the token limit), takes them and gives 1; the texts stay valid until the
// next read from fp. Otherwise it consumes nothing and gives 0 (`out` may be
// overwritten), and the caller reads the row token by token.
// For a row of one value the token state is left as read_token would have
// left it; for longer rows the caller brings the token state up to date with
// set_plain_token_state before the tokenizer is used again.
struct attribute;
int scan_plain_row(FILE *fp, const attribute *elems, int n, plain_field *out);
// The token state after reading `prev` (null: the token current before) and
// then `cur`, the most recent number having been *num (null: none read).
void set_plain_token_state(const plain_field *prev, const plain_field *cur, const int *num);

// Reads a delimited list of words or quoted strings. Returns the texts (each
// a fresh allocation) and their count in *len; an empty list gives null and
// 0; a failure gives null and -1 with read_error set.
char **read_string_list(FILE *fp, const char *start, const char *end,
                        const char *delim, int *len);
int lookup(const char *n, int size, char *const *names);

// The four-line read-error report, with context taken from `from`: each
// context line ends at its newline or after 1,000 characters, the second
// starting where the first stopped. Written to `to` in one piece.
void print_read_error(FILE *to, FILE *from, const char *str);

// Field output. Widths are minimum widths: longer values are written whole;
// a negative width left-aligns in that many columns.
void print_indent(FILE *fp, int indent);
void print_ch_field(FILE *fp, int size, int c);
void print_str_field(FILE *fp, int size, const char *str);
void print_num_field(FILE *fp, int size, int num);
// print_str_field for a text whose length is known.
void print_text_field(FILE *fp, int size, const char *str, size_t len);
void write_str_field(FILE *fp, int size, const char *str);
int is_var_name(const char *str);
// The same for a text of known length.
int is_var_name(std::string_view s);
// Writes `str` between double quotes with the escapes of write_str_field
// (no padding); the form the tokenizer reads back as one TOK_STR.
void write_quoted(FILE *fp, const char *str);
// The same form of every byte of `s` as a text, for messages and comments,
// and the columns it takes.
std::string quoted_text(std::string_view s);
long long quoted_width(std::string_view s);
