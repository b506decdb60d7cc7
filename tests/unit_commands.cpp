// The command table of `sprig`: every command the list shows can be found,
// runs, and has a help text that begins with its own usage line and keeps no
// limit mark unfilled.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "commands.h"

namespace {

std::string printed(void (*print)(FILE *, const char *), const char *name) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  print(fp, name);
  fclose(fp);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(Commands, EveryListedCommandHasABodyAndAFilledHelp) {
  std::string list = printed([](FILE *fp, const char *) { print_command_list(fp); }, nullptr);
  std::istringstream lines(list.substr(list.find("Commands:\n") + 10));
  std::string line;
  bool any = false;
  while (std::getline(lines, line) && !line.empty()) {
    std::string name = line.substr(2, line.find(' ', 2) - 2);
    SCOPED_TRACE(name);
    const sprig_command *c = find_sprig_command(name.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->run, nullptr);
    std::string help = printed([](FILE *fp, const char *n) { print_command_help(fp, n); },
                               name.c_str());
    EXPECT_EQ(help.rfind("usage: sprig " + name, 0), 0u) << help;
    EXPECT_EQ(help.find('{'), std::string::npos) << help;
    any = true;
  }
  EXPECT_TRUE(any);
  EXPECT_EQ(find_sprig_command("learnx"), nullptr);
  EXPECT_EQ(print_command_help(stdout, "learnx"), 0);
}

}  // namespace
