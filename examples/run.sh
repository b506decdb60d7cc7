#!/bin/sh
# Runs the bundled examples with the commands of a build directory:
#
#   sh examples/run.sh BUILD
#
# bank/: a made-up table of bank customers (name, balance, contact, limit)
# with the classes yes and no. A tree is learned from one table per class,
# printed, used to classify new customers, turned into the condition for
# "yes", and used to split the new customers into one table per class. The
# bundled tree bank/bank.tree is applied the same way.
#
# weather_numeric/ and iris/: real data sets. A tree is learned from the
# weather rows; for iris a tree is learned from the training rows and
# checked against the labels of the test rows.
#
# csv/: the iris and wine measurements as plain CSV files, taken from CSV to
# a tree through the front door: `sprig import` with a 30% hold-out,
# `sprig learn`, `sprig class` and `sprig eval` on the held-out rows.
#
# Results go to BUILD/example-out; the pictures of the bank tree and of the
# iris tree go to doc/ (the README shows them). Any failing command stops the
# script with a non-zero status.
set -e

if [ $# -ne 1 ]; then
  echo "usage: sh examples/run.sh BUILD" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
for cmd in learn class split asandor sprig; do
  if [ ! -x "$bin/$cmd" ]; then
    echo "run.sh: $bin/$cmd not found; build first" >&2
    exit 1
  fi
done
out="$bin/example-out"
rm -rf "$out"
mkdir -p "$out"
cd "$(dirname "$0")"

step() {
  printf '\n== %s\n' "$*"
}

cd bank
step "learn a tree from bank/yes.tab and bank/no.tab"
"$bin/learn" 1 bank.schema bank.classes "$out/bank.tree" yes.tab no.tab
cat "$out/bank.tree"

step "classify the customers of bank/bank.tab with it"
"$bin/class" bank.schema bank.classes "$out/bank.tree" bank.tab

step "when the tree says yes"
"$bin/asandor" bank.schema bank.classes "$out/bank.tree" yes

step "split bank/bank.tab by class into $out/bank-yes.tab and bank-no.tab"
"$bin/split" bank.schema bank.classes "$out/bank.tree" bank.tab \
  "$out/bank-yes.tab" "$out/bank-no.tab"
echo "yes:"
cat "$out/bank-yes.tab"
echo "no:"
cat "$out/bank-no.tab"

step "the bundled tree bank/bank.tree"
cat bank.tree
"$bin/class" bank.schema bank.classes bank.tree bank.tab
"$bin/asandor" bank.schema bank.classes bank.tree no
cd ..

cd weather_numeric
step "weather: learn whether to play from all 14 days"
"$bin/learn" 1 schema classes "$out/weather.tree" all/0-yes.tab all/1-no.tab
cat "$out/weather.tree"
"$bin/asandor" schema classes "$out/weather.tree" yes
cd ..

cd iris
step "iris: learn from the training rows"
"$bin/learn" 1 schema classes "$out/iris.tree" \
  train/0-Iris_setosa.tab train/1-Iris_versicolor.tab train/2-Iris_virginica.tab
cat "$out/iris.tree"

step "iris: classify the test rows and compare with their labels"
"$bin/class" schema classes "$out/iris.tree" test.tab > "$out/iris-test.txt"
# The class is the last field of each report line after the two heading lines.
awk 'NR > 2 { print $NF }' "$out/iris-test.txt" > "$out/iris-test.classes"
awk 'NR == FNR { want[FNR] = $0; next }
     { n++; if ($0 == want[FNR]) right++ }
     END { if (n == 0) exit 1; printf "%d of %d test rows classified as labelled\n", right, n }' \
  test.labels "$out/iris-test.classes"
"$bin/split" schema classes "$out/iris.tree" test.tab \
  "$out/iris-setosa.tab" "$out/iris-versicolor.tab" "$out/iris-virginica.tab"
wc -l "$out"/iris-*.tab | sed '$d'
cd ..

cd csv
for data in iris wine; do
  step "csv/$data.csv: import with a 30% hold-out, learn from train/, classify and evaluate the test rows"
  p="$out/$data-csv"
  "$bin/sprig" import "$data.csv" --out "$p" --test 0.3 --seed 1
  "$bin/sprig" learn 1 "$p/schema" "$p/classes" "$p/tree" "$p"/train/*.tab
  cat "$p/tree"
  "$bin/sprig" rules "$p/schema" "$p/classes" "$p/tree"
  "$bin/sprig" class "$p/schema" "$p/classes" "$p/tree" "$p/test.tab" > "$p/test.report"
  tail -n +3 "$p/test.report" | awk '{ print $NF }' | paste -d ' ' - "$p/test.labels" |
    awk '{ n++; if ($1 == $2) ok++ } END { printf "%d of %d test rows classified as labelled\n", ok, n }'
  "$bin/sprig" eval "$p/schema" "$p/classes" "$p/tree" "$p"/test/*.tab
done
cd ..

step "pictures: doc/bank-tree.png and doc/iris-tree.png"
mkdir -p ../doc
"$bin/sprig" dot bank/bank.schema bank/bank.classes bank/bank.tree --png ../doc/bank-tree.png
"$bin/sprig" dot "$out/iris-csv/schema" "$out/iris-csv/classes" "$out/iris-csv/tree" \
  --png ../doc/iris-tree.png
ls -l ../doc/bank-tree.png ../doc/iris-tree.png
