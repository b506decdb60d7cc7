// `sprig dot` and `sprig rules`: a tree as a picture and as one rule per leaf.
#pragma once

// argv[0] is the command word. Each gives the exit status.
int cmd_dot(int argc, char **argv);
int cmd_rules(int argc, char **argv);
