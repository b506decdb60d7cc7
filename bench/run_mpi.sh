#!/usr/bin/env bash
# Benchmark of learn spread over several processes with mpirun on this
# machine: 1, 2, 4 and 8 ranks, each with threads so that ranks x threads
# is the core count, beside one process with all of those threads.
#
#   bash bench/run_mpi.sh BUILD_DIR
#
# BUILD_DIR is a Release build tree built with MPI (SPRIG_MPI). Environment:
#   SPRIG_BENCH_MPI_ROWS    rows of the data set (default 16M)
#   SPRIG_BENCH_MPI_SMALL   a smaller data set whose bytes per level are
#                           compared (default 1M; "none": not run)
#   SPRIG_BENCH_MPI_RANKS   rank counts (default "1 2 4 8")
#   SPRIG_BENCH_MPI_CORES   cores shared out (default 8, at most nproc)
#   SPRIG_BENCH_RUNS        runs per setting, the settings taking turns;
#                           medians are reported (default 3)
#   SPRIG_BENCH_DATA        data cache, shared with bench/run.sh
#                           (default BUILD_DIR/bench-data)
#
# Prints a table of time, per-rank peak memory and bytes sent per tree level
# (rank 0's report with SPRIG_MPI_STATS), then the targets, each PASS, FAIL
# or SKIP; the exit status is 1 when a target fails. Every setting must give
# the tree of one process byte for byte.

set -u
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: bash bench/run_mpi.sh BUILD_DIR" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROWS=${SPRIG_BENCH_MPI_ROWS:-16M}
SMALL=${SPRIG_BENCH_MPI_SMALL:-1M}
RANKS=${SPRIG_BENCH_MPI_RANKS:-"1 2 4 8"}
CORES=${SPRIG_BENCH_MPI_CORES:-8}
RUNS=${SPRIG_BENCH_RUNS:-3}
DATA=${SPRIG_BENCH_DATA:-$BUILD/bench-data}
WORK=$BUILD/bench-mpi
SPRIG=$BUILD/sprig
GEN=$BUILD/bench/gen_data
RUNSTAT=$BUILD/bench/runstat
MPIRUN=$(command -v mpirun || true)
[ "$(nproc)" -lt "$CORES" ] && CORES=$(nproc)

# One machine: shared memory between the processes through the ob1 layer
# (left to itself, Open MPI also starts the UCX layer, some 0.2 s more a run
# here, for a network the processes do not use). The launcher, like every
# rank (sprig sets this itself), leaves out the devices' places when it
# learns the machine's layout: some 30 ms of its start.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_pml=ob1 OMPI_MCA_btl=self,vader
export HWLOC_COMPONENTS=-pci,-linuxio HWLOC_PLUGINS_BLACKLIST=hwloc_pci,hwloc_gl,hwloc_opencl
if [ -z "$MPIRUN" ]; then
    echo "bench-mpi: mpirun not found (make deps installs openmpi-bin)" >&2
    exit 2
fi
if [ ! -x "$GEN" ] || [ ! -x "$RUNSTAT" ] || [ ! -x "$SPRIG" ]; then
    cmake --build "$BUILD" --target sprig bench_gen_data bench_runstat >&2 || exit 2
fi
mkdir -p "$DATA" "$WORK" || exit 2

rows_of() {
    case $1 in
        *k|*K) echo $(( ${1%?} * 1000 )) ;;
        *M|*m) echo $(( ${1%?} * 1000000 )) ;;
        *) echo "$1" ;;
    esac
}

# The same cache as bench/run.sh: keyed by the generator's source.
GEN_STAMP=$(cksum < "$HERE/gen_data.cpp")
make_data() { # size dir
    local stamp="$GEN_STAMP $1 "
    if [ -f "$2/stamp" ] && [ "$(cat "$2/stamp")" = "$stamp" ]; then return 0; fi
    rm -rf "$2" && mkdir -p "$2" || return 1
    echo "bench-mpi: generating $1 rows into $2" >&2
    "$GEN" "$(rows_of "$1")" "$2" >&2 || return 1
    echo "$stamp" > "$2/stamp"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# learn_run KEY SIZE RANKS THREADS RUN: one run (run 0 warms the page cache
# and is not counted); appends its wall time and its largest rank's peak to
# WORK/SIZE/KEY.{walls,peaks}, keeps the bytes per level in WORK/SIZE/KEY.levels
# and checks the tree against the one-process tree. A setting that failed
# once is not run again.
learn_run() {
    local key=$1 size=$2 ranks=$3 threads=$4 i=$5 d=$DATA/$2 w=$WORK/$2 st
    mkdir -p "$w"
    [ -f "$w/$key.failed" ] && return 1
    rm -f "$w/$key.tree"
    if [ "$ranks" = 0 ]; then
        env SPRIG_THREADS="$threads" "$RUNSTAT" -o "$w/$key.stat" \
            "$SPRIG" learn 1 "$d/schema" "$d/classes" "$w/$key.tree" "$d/tab0" "$d/tab1" "$d/tab2" \
            2> "$w/$key.err"
    else
        "$RUNSTAT" -o "$w/$key.stat" "$MPIRUN" -q --oversubscribe --bind-to none -np "$ranks" \
            -x SPRIG_THREADS="$threads" -x SPRIG_MPI_STATS=1 \
            "$SPRIG" learn 1 "$d/schema" "$d/classes" "$w/$key.tree" "$d/tab0" "$d/tab1" "$d/tab2" \
            2> "$w/$key.err"
    fi
    st=$(tail -n 1 "$w/$key.stat" | awk '{ print $5 }')
    if [ "$st" != 0 ]; then
        echo "bench-mpi: $key at $size failed (status $st): $(head -c 300 "$w/$key.err")" >&2
        touch "$w/$key.failed"
        return 1
    fi
    if [ "$key" != one ] && ! cmp -s "$w/$key.tree" "$w/one.tree.keep"; then
        echo "bench-mpi: $key at $size: the tree differs from one process's" >&2
        echo differs > "$w/$key.same"
    fi
    [ "$key" = one ] && cp "$w/$key.tree" "$w/one.tree.keep"
    [ "$i" = 0 ] && return 0
    tail -n 1 "$w/$key.stat" | awk '{ print $1 }' >> "$w/$key.walls"
    if [ "$ranks" -le 1 ]; then  # one process: no MPI report
        tail -n 1 "$w/$key.stat" | awk '{ print $2 }' >> "$w/$key.peaks"
        : > "$w/$key.levels"
    else
        grep '^mpi: ' "$w/$key.err" | tail -n 1 |
            sed 's/.*peak KB per rank//' | tr ' ' '\n' | sort -g | tail -n 1 >> "$w/$key.peaks"
        grep '^mpi: ' "$w/$key.err" | tail -n 1 | sed 's/.*per level \(.*\); peak.*/\1/' > "$w/$key.levels"
    fi
}

# learn_medians KEY SIZE: WORK/SIZE/KEY.{wall,peak,same} from its runs.
learn_medians() {
    local key=$1 w=$WORK/$2
    if [ -f "$w/$key.failed" ]; then
        echo fail > "$w/$key.wall"
        return
    fi
    median < "$w/$key.walls" > "$w/$key.wall"
    median < "$w/$key.peaks" > "$w/$key.peak"
    [ -f "$w/$key.same" ] || echo same > "$w/$key.same"
}

sizes=$ROWS
[ "$SMALL" != none ] && sizes="$ROWS $SMALL"
for size in $sizes; do
    make_data "$size" "$DATA/$size" || exit 2
    rm -rf "${WORK:?}/$size"
    echo "bench-mpi: $size rows" >&2
    # The settings take turns, run after run, so that the load of a shared
    # machine weighs on each alike.
    for (( i = 0; i <= RUNS; i++ )); do
        learn_run one "$size" 0 "$CORES" "$i" || exit 1
        for r in $RANKS; do
            t=$(( CORES / r ))
            [ $t -lt 1 ] && t=1
            learn_run "r${r}" "$size" "$r" "$t" "$i"
        done
    done
    learn_medians one "$size"
    for r in $RANKS; do learn_medians "r${r}" "$size"; done
    [ "$size" = "$SMALL" ] && break
done

# ---------------------------------------------------------------- report

w=$WORK/$ROWS
one_wall=$(cat "$w/one.wall")
one_peak=$(cat "$w/one.peak")
{
    echo "learn at $ROWS rows, $CORES cores shared out; medians of $RUNS runs"
    printf '%-22s %9s %7s %14s %14s %6s  %s\n' setting seconds ratio "peak MB/rank" "target MB" tree "bytes sent per level"
    printf '%-22s %9.3f %7s %14.1f %14s %6s\n' "1 process x $CORES thr" "$one_wall" 1.00 "$(echo "$one_peak" | awk '{ print $1 / 1024 }')" - -
    for r in $RANKS; do
        t=$(( CORES / r )); [ $t -lt 1 ] && t=1
        wall=$(cat "$w/r$r.wall" 2>/dev/null || echo fail)
        [ "$wall" = fail ] && { printf '%-22s %9s\n' "$r ranks x $t thr" failed; continue; }
        awk -v s="$r ranks x $t thr" -v wall="$wall" -v one="$one_wall" -v peak="$(cat "$w/r$r.peak")" \
            -v onep="$one_peak" -v r="$r" -v same="$(cat "$w/r$r.same")" -v lv="$(cat "$w/r$r.levels")" \
            'BEGIN { printf "%-22s %9.3f %7.2f %14.1f %14.1f %6s  %s\n", s, wall, wall / one, peak / 1024, onep / 1024 / r + 50, same, lv }'
    done
} | tee "$WORK/report.txt"

echo
fails=0
verdict() {
    echo "$1: $2"
    if [ "$1" = FAIL ]; then fails=$((fails + 1)); fi
}
for r in $RANKS; do
    s=$(cat "$w/r$r.same" 2>/dev/null || echo missing)
    if [ "$s" = same ]; then verdict PASS "$r ranks: the tree of one process"; else verdict FAIL "$r ranks: tree $s"; fi
done
if [ -f "$w/r4.wall" ] && [ "$CORES" -ge 8 ] && [ "$(cat "$w/r4.wall")" != fail ]; then
    ratio=$(awk -v a="$(cat "$w/r4.wall")" -v b="$one_wall" 'BEGIN { printf "%.2f", a / b }')
    if awk -v r="$ratio" 'BEGIN { exit !(r <= 1.25) }'; then v=PASS; else v=FAIL; fi
    verdict $v "4 ranks x 2 threads ${ratio}x one process of 8 threads (<= 1.25x)"
    # The launcher's own start is paid once by every spread run: against one
    # rank under mpirun, the ratio is what spreading itself costs.
    if [ -f "$w/r1.wall" ] && [ "$(cat "$w/r1.wall")" != fail ]; then
        echo "note: 4 ranks x 2 threads $(awk -v a="$(cat "$w/r4.wall")" -v b="$(cat "$w/r1.wall")" \
            'BEGIN { printf "%.2f", a / b }')x one rank of 8 threads under mpirun (its start in both)"
    fi
else
    verdict SKIP "4 ranks x 2 threads against 8 threads: needs 8 cores and the 4-rank run"
fi
for r in $RANKS; do
    [ -s "$w/r$r.peak" ] || continue
    p=$(cat "$w/r$r.peak")
    mb=$(awk -v p="$p" 'BEGIN { printf "%.0f", p / 1024 }')
    lim=$(awk -v o="$one_peak" -v r="$r" 'BEGIN { printf "%.0f", o / 1024 / r + 50 }')
    if awk -v p="$p" -v o="$one_peak" -v r="$r" 'BEGIN { exit !(p <= o / r + 51200) }'; then v=PASS; else v=FAIL; fi
    verdict $v "$r ranks: peak $mb MB per rank (at most one process / $r + 50 MB = $lim MB)"
done
# The counts sent grow with the states of the candidates (distinct values
# seen), never with the rows: 16 times the rows may add a few states.
if [ "$SMALL" != none ] && [ -s "$WORK/$SMALL/r4.levels" ] && [ -s "$w/r4.levels" ]; then
    a=$(cat "$w/r4.levels") b=$(cat "$WORK/$SMALL/r4.levels")
    worst=$(awk -v a="$a" -v b="$b" 'BEGIN { n = split(a, x, " "); split(b, y, " "); m = 0
        for (i = 1; i <= n; i++) if (y[i] > 0 && x[i] / y[i] > m) m = x[i] / y[i]; printf "%.3f", m }')
    if awk -v m="$worst" 'BEGIN { exit !(m <= 1.05) }'; then v=PASS; else v=FAIL; fi
    verdict $v "bytes per level at $ROWS rows at most 1.05x those at $SMALL rows (${worst}x: $a against $b)"
else
    verdict SKIP "bytes per level against the row count: needs both sizes with 4 ranks"
fi
[ $fails = 0 ]
