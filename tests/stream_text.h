// Everything a printer writes, as a string: the printer is given a stream.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

template <class F>
std::string output(F write) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  write(fp);
  fclose(fp);
  std::string s(buf, len);
  free(buf);
  return s;
}
