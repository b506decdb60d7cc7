// A file's whole text, read and written, for tests that compare outputs.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The bytes of the file at `path`; `if_missing` when it cannot be opened.
inline std::string read_text_file(const std::string &path, const char *if_missing = "") {
  std::string text;
  FILE *fp = fopen(path.c_str(), "rb");
  if (!fp) return if_missing;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  fclose(fp);
  return text;
}

inline void write_text_file(const std::string &path, const std::string &text) {
  FILE *fp = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr) << path;
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), fp), text.size());
  ASSERT_EQ(fclose(fp), 0);
}
