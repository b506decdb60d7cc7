#!/usr/bin/env bash
# learn at 300M rows under a memory limit: generates the class tables (about
# 22 GB of text, only what learn reads), learns them with every thread and
# with one, each under a limit of 6 GB on the address space (ulimit -v, the
# process's RLIMIT_AS: virtual memory, which bounds the resident memory too),
# checks that both trees are the same and prints time and peak memory.  The
# generated files are removed at the end, whatever happens.
#
#   bash bench/huge.sh BUILD_DIR
#
# bench/run.sh runs it after its table when BENCH_HUGE=1.  Environment:
#   SPRIG_HUGE_ROWS     rows (default 300M)
#   SPRIG_HUGE_DIR      where the tables go (default BUILD_DIR/bench-huge);
#                       removed at the end
#   SPRIG_HUGE_LIMIT_KB the limit on the address space, in KiB (default
#                       5859375, i.e. 6e9 bytes)
#   SPRIG_BENCH_TIMEOUT seconds after which one run is killed (default 3600)
#
# Exits 2 without generating anything when the disk has too little room
# free; 1 when a run fails or the trees differ.

set -u

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: bash bench/huge.sh BUILD_DIR" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
ROWS=${SPRIG_HUGE_ROWS:-300M}
DIR=${SPRIG_HUGE_DIR:-$BUILD/bench-huge}
LIMIT_KB=${SPRIG_HUGE_LIMIT_KB:-5859375}
TIMEOUT=${SPRIG_BENCH_TIMEOUT:-3600}
GEN=$BUILD/bench/gen_data
RUNSTAT=$BUILD/bench/runstat
SPRIG=$BUILD/main

if [ ! -x "$GEN" ] || [ ! -x "$RUNSTAT" ] || [ ! -x "$SPRIG" ]; then
    cmake --build "$BUILD" --target main bench_gen_data bench_runstat >&2 || exit 2
fi

case $ROWS in
    *M|*m) nrows=$(( ${ROWS%?} * 1000000 )) ;;
    *k|*K) nrows=$(( ${ROWS%?} * 1000 )) ;;
    *) nrows=$ROWS ;;
esac

# The tables take 73 bytes a row; a tenth more is asked for, and 2 GB left
# over for everyone else.
need=$(( nrows * 73 + nrows * 73 / 10 + 2000000000 ))
mkdir -p "$(dirname "$DIR")" || exit 2
free=$(df -P -B1 "$(dirname "$DIR")" | awk 'NR == 2 { print $4 }')
if [ -z "$free" ] || [ "$free" -lt "$need" ]; then
    echo "bench: learn at $ROWS rows needs $(( need / 1000000000 )) GB free on the disk of $(dirname "$DIR"), which has $(( ${free:-0} / 1000000000 )) GB: not run" >&2
    exit 2
fi

cleanup() {
    rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
rm -rf "$DIR"
mkdir -p "$DIR" || exit 2

echo "bench: generating $ROWS rows into $DIR" >&2
gen_start=$(date +%s)
"$GEN" --learn-only "$ROWS" "$DIR" >&2 || exit 1
bytes=$(cat "$DIR/tab0" "$DIR/tab1" "$DIR/tab2" | wc -c)
echo "bench: generated $(( bytes / 1000000 )) MB in $(( $(date +%s) - gen_start )) s" >&2

echo
echo "learn at $ROWS rows ($(( bytes / 1000000 )) MB of tables), one run each, under ulimit -v $LIMIT_KB KiB:"
printf '%-10s %10s %10s %10s %10s %12s\n' threads "wall s" "user s" "sys s" "peak MB" "bytes/row"
status=0
for t in all 1; do
    tree=$DIR/tree.$t
    stat=$DIR/stat.$t
    if [ "$t" = all ]; then
        threads=(env -u SPRIG_THREADS)
    else
        threads=(env SPRIG_THREADS=1)
    fi
    (
        ulimit -v "$LIMIT_KB" || exit 2
        exec "${threads[@]}" "$RUNSTAT" -t "$TIMEOUT" -o "$stat" "$SPRIG" learn 1 "$DIR/schema" "$DIR/classes" \
            "$tree" "$DIR/tab0" "$DIR/tab1" "$DIR/tab2"
    ) 2> "$DIR/err.$t"
    if [ ! -s "$stat" ]; then
        echo "$t: did not run: $(head -c 300 "$DIR/err.$t")"
        status=1
        continue
    fi
    tail -n 1 "$stat" | awk -v t="$t" -v n="$nrows" '{
        printf "%-10s %10.3f %10.3f %10.3f %10.1f %12.2f  status %s\n", t, $1, $3, $4, $2 / 1024, $2 * 1024 / n, $5 }'
    st=$(tail -n 1 "$stat" | awk '{ print $5 }')
    if [ "$st" != 0 ]; then
        echo "  $t: $(head -c 300 "$DIR/err.$t" | head -n 3 | tr '\n' ' ')"
        status=1
    fi
done
if [ -s "$DIR/tree.all" ] && cmp -s "$DIR/tree.all" "$DIR/tree.1"; then
    echo "PASS  $ROWS learn: the same tree with every thread and with one"
else
    echo "FAIL  $ROWS learn: a run failed or the trees differ"
    status=1
fi
exit $status
