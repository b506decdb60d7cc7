#!/bin/sh
# The front door runs the classic commands: on the bundled examples,
# `sprig CMD ARGS` and `main CMD ARGS` give the same standard output, standard
# error, exit status and files, byte for byte, for good runs and for usage
# errors alike. Also checks that the help requests agree with each other
# and that `sprig --version` prints the build's version.
#
#   sh scripts/check_front_same.sh SPRIG MAIN EXAMPLES VERSION
set -u
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
sprig=$(abs "$1")
main=$(abs "$2")
examples=$(cd "$3" && pwd)
version=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

# same DIR CMD ARGS...: runs both in fresh copies of examples/DIR.
same() {
  dir=$1
  shift
  rm -rf "$work/a" "$work/b"
  cp -R "$examples/$dir" "$work/a"
  cp -R "$examples/$dir" "$work/b"
  (cd "$work/a" && "$main" "$@" >../a.out 2>../a.err </dev/null; echo $? >../a.status)
  (cd "$work/b" && "$sprig" "$@" >../b.out 2>../b.err </dev/null; echo $? >../b.status)
  for f in out err status; do
    cmp -s "$work/a.$f" "$work/b.$f" || fail "$dir: $*: standard $f differs"
  done
  diff -r "$work/a" "$work/b" >/dev/null || fail "$dir: $*: files differ"
}

same bank learn 1 bank.schema bank.classes - yes.tab no.tab
same bank learn 7x bank.schema bank.classes new.tree yes.tab no.tab
same bank learn 1 bank.schema bank.classes bank.tree yes.tab no.tab
same bank class bank.schema bank.classes bank.tree bank.tab
same bank split bank.schema bank.classes bank.tree bank.tab y.tab n.tab
same bank asandor bank.schema bank.classes bank.tree yes
same bank asandor bank.schema bank.classes bank.tree no
same bank test bank.schema bank.tab bank.tree
same weather_numeric learn 1 schema classes - all/0-yes.tab all/1-no.tab
same iris learn 1 schema classes iris.tree train/0-Iris_setosa.tab \
  train/1-Iris_versicolor.tab train/2-Iris_virginica.tab
# Usage errors are the classic command's own.
same bank learn
same bank learn x bank.schema bank.classes - yes.tab no.tab
same bank learn 1 bank.schema bank.classes - yes.tab
same bank class bank.schema bank.classes bank.tree
same bank split bank.schema bank.classes bank.tree bank.tab y.tab
same bank asandor bank.schema bank.classes bank.tree
same bank test bank.schema bank.tab

# The help requests.
"$sprig" help >"$work/help" 2>&1 || fail "sprig help: exit status"
for req in --help -h; do
  "$sprig" $req >"$work/h" 2>&1 || fail "sprig $req: exit status"
  cmp -s "$work/help" "$work/h" || fail "sprig $req differs from sprig help"
done
"$sprig" </dev/null >"$work/h.out" 2>"$work/h.err"
[ $? -eq 1 ] || fail "sprig without a command and a terminal: exit status"
[ -s "$work/h.out" ] && fail "sprig without a command and a terminal: standard output"
cmp -s "$work/help" "$work/h.err" || fail "sprig without a command: list differs"
cmds=$(awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { exit }' "$work/help")
[ -n "$cmds" ] || fail "sprig help lists no commands"
for c in $cmds; do
  "$sprig" help "$c" >"$work/c1" 2>&1 || fail "sprig help $c: exit status"
  "$sprig" "$c" --help >"$work/c2" 2>&1 || fail "sprig $c --help: exit status"
  cmp -s "$work/c1" "$work/c2" || fail "sprig help $c and sprig $c --help differ"
  grep -q "^usage: sprig $c" "$work/c1" || fail "sprig help $c: no usage line"
  grep -q "^Example:" "$work/c1" || fail "sprig help $c: no example"
done
[ "$("$sprig" --version)" = "sprig $version" ] || fail "sprig --version is not sprig $version"

[ $fails -eq 0 ]
