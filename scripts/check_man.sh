#!/bin/sh
# Checks that every command `sprig help` lists has its own entry in the
# manual page (a ".B name" line of its COMMANDS section), and the other way
# round.
#
#   sh scripts/check_man.sh SPRIG MANPAGE
set -e
sprig=$1
man=$2
listed=$("$sprig" help | awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { exit }' | sort)
[ -n "$listed" ] || { echo "sprig help lists no commands" >&2; exit 1; }
inman=$(awk '/^\.SH COMMANDS/ { on = 1; next } /^\.SH/ { on = 0 } on && /^\.TP/ { getline; if ($1 == ".B") print $2 }' "$man" | sort)
if [ "$listed" != "$inman" ]; then
  echo "commands of sprig help and of $man differ:" >&2
  echo "sprig help: $(echo $listed)" >&2
  echo "man page:   $(echo $inman)" >&2
  exit 1
fi
