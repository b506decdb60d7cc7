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

# The table checks give the same messages and status on any number of
# threads and for any chunk size: a table of tricky inputs, each checked on
# one thread and then cut into chunks of a few bytes on 2, 3 and 7.
mkdir "$work/t"
cd "$work/t" || exit 1
printf '3\nx number 5\nname string 8\ny number 5\n' >s
rows() { # rows N: N good rows, some with comments, blanks, long or wide values
  awk -v n="$1" 'BEGIN { for (i = 1; i <= n; i++) {
    if (i % 7 == 0) print "# a comment \"with a quote"
    if (i % 11 == 0) print ""
    v = (i % 13 == 0) ? 40000 + i : i
    s = (i % 17 == 0) ? sprintf("\"%0120d\"", i) : (i % 5 == 0 ? "\"a # b\"" : "w" i)
    printf "%s %s %d%s\n", v, s, -i, (i % 3 == 0 && i < n ? "  # end" : "")
  } }'
}
rows 60 >good.tab
{ rows 1; echo '2 b'; rows 40; } >ragged_early.tab
{ rows 50; echo '9 z 9 9'; } >ragged_late.tab
{ rows 50; printf '9 z'; } >ragged_last_no_newline.tab
{ echo '1 a 2 3'; rows 20; } >ragged_first.tab
{ echo 'x a 1'; rows 40; } >bad_first.tab
{ rows 50; echo '1 2 3'; } >bad_last.tab
{ rows 10; echo '1 a'; echo 'q b 3'; rows 10; } >ragged_before_bad.tab
{ rows 10; echo 'q b 3'; echo '1 a'; rows 10; } >bad_before_ragged.tab
{ rows 10; echo 'q b 3 4'; rows 10; } >bad_and_ragged.tab
{ rows 10; echo '99999999999 b 3'; rows 5; echo '1 ?? 2'; } >big_number.tab
{ rows 10; printf '1 "a\nb" 2\n'; rows 10; echo '1 a'; } >string_over_lines.tab
{ rows 10; printf '1 "a\\\nb\\"c\\\\" 2\n3 "\\101" 4\n'; rows 10; } >escapes.tab
{ rows 20; echo '5 "never closed'; rows 3; } >open_string.tab
{ rows 20; printf '5 "open at the end'; } >open_at_end.tab
{ rows 30; echo '# the end'; } >comment_after.tab
{ echo '# head'; echo; rows 30 | grep -v '#' | tr '\n' ' '; echo; } >one_line.tab
awk 'BEGIN { for (i = 1; i <= 40; i++) printf "%d\nw%d %d\n", i, i, -i }' >free.tab
{ cat free.tab; echo '7 q'; } >free_ends_in_row.tab
{ cat free.tab; echo '1 2 3'; cat free.tab; } >free_bad.tab
{ cat free.tab; echo '# more to come'; } >free_comment_after.tab
rows 30 | sed 's/$/\r/' >crlf.tab
printf '# only\n\n# comments\n' >comments.tab
: >empty.tab
printf '\n\n  \n' >blank.tab
tabs=$(ls *.tab)
for t in $tabs; do
  SPRIG_THREADS=1 "$sprig" check s "$t" >"$t.out1" 2>"$t.err1"
  echo $? >"$t.st1"
  for run in "2 1" "2 3" "3 17" "7 5" "7 64"; do
    set -- $run
    SPRIG_THREADS=$1 SPRIG_CHUNK_BYTES=$2 "$sprig" check s "$t" >"$t.out" 2>"$t.err"
    echo $? >"$t.st"
    for f in out err st; do
      cmp -s "$t.${f}1" "$t.$f" || fail "sprig check of $t on $1 threads in chunks of $2: $f differs"
    done
  done
done
# Every kind of table went through the check (the good ones pass, the
# others stop), and learn stops where check does.
grep -q 'one row per line' good.tab.out1 || fail "good.tab: not checked as one row per line"
grep -q 'rows across lines' free.tab.out1 || fail "free.tab: not checked as rows across lines"
grep -q '^ragged_late.tab:62: expected 3 values, found 4' ragged_late.tab.err1 ||
  fail "ragged_late.tab: not stopped at line 62"
printf 'class string 3 { a, b }\n' >c
for run in "1 0" "2 1" "7 5"; do
  set -- $run
  SPRIG_THREADS=$1 SPRIG_CHUNK_BYTES=$2 "$sprig" learn 1 s c tree good.tab ragged_late.tab \
    >learn.out 2>learn.err
  [ $? -eq 1 ] || fail "sprig learn on $1 threads: a ragged table does not stop it"
  cmp -s learn.err ragged_late.tab.err1 || fail "sprig learn on $1 threads: another message"
  [ -e tree ] && fail "sprig learn on $1 threads: wrote a tree"
done
cd / || exit 1

[ $fails -eq 0 ]
