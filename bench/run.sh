#!/usr/bin/env bash
# Benchmark of learn, class and split on generated tables of 100k, 1M, 4M and
# 16M rows, side by side with the reading floor (bench/floor.cpp) and the peer
# (scikit-learn's entropy tree of depth 3, bench/peer_sklearn.py).  Every
# command runs with all the threads the process may use, with 1 thread pinned
# to one processor and with 2 threads pinned to two.
#
#   bash bench/run.sh BUILD_DIR
#
# BUILD_DIR is a Release build tree; the benchmark helpers are built in it
# when they are missing.  Environment:
#   SPRIG_BENCH_SIZES       row counts to run (default "100k 1M 4M 16M"); the
#                           tables are generated once and kept in the cache
#   SPRIG_BENCH_RUNS        runs per command; medians are reported (default 5:
#                           the machine drifts, and a median of 3 moved with it)
#   SPRIG_BENCH_PEER_SIZES  row counts at which the peer runs (default "100k 1M")
#   SPRIG_BENCH_IMPORT_SIZES row counts at which sprig import and sprig
#                           predict of all.csv run beside pandas.read_csv of
#                           it and scikit-learn's predict (default "1M 16M";
#                           only those among the sizes run)
#   SPRIG_BENCH_TIMEOUT     seconds after which one run is killed (default 300)
#   SPRIG_BENCH_DATA        data cache (default BUILD_DIR/bench-data)
#   SPRIG_BENCH_PYTHON      python for the peer (default /usr/bin/python3)
#   SPRIG_BENCH_NO_INSTALL  1: never install python3-sklearn with apt-get
#   SPRIG_BENCH_CPU         processor to pin the floor and the 1-thread runs to
#                           (default: the most idle one; "none": no pinning);
#                           the 2-thread runs add the next most idle one
#   BENCH_BIG               1: also learn at 100M rows (about 7 GB of tables,
#                           generated once into the cache) with every thread
#                           and with one, printing time and peak memory and
#                           checking that both trees are the same
#   BENCH_HUGE              1: also learn at 300M rows under a limit of 6 GB on
#                           the address space (bench/huge.sh: about 22 GB of
#                           tables, generated when the disk has room for them
#                           and removed after), with every thread and with one
#   SPRIG_BENCH_WIDE        the wide case, "ATTRIBUTES ROWS" (default
#                           "2000 10000"; "none": not run): learn on that many
#                           number attributes, whose pair candidates dominate
#
# Prints one table and then the targets, each PASS, FAIL or SKIP with its
# numbers; the exit status is 1 when a target fails.  Everything the runs
# produce stays in BUILD_DIR/bench-work (report.txt holds the printed table).

set -u

if [ $# -ne 1 ]; then
    echo "usage: bash bench/run.sh BUILD_DIR" >&2
    exit 2
fi
if [ ! -d "$1" ]; then
    echo "bench: no build directory $1" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)

SIZES=${SPRIG_BENCH_SIZES:-"100k 1M 4M 16M"}
RUNS=${SPRIG_BENCH_RUNS:-5}
PEER_SIZES=${SPRIG_BENCH_PEER_SIZES:-"100k 1M"}
IMPORT_SIZES=${SPRIG_BENCH_IMPORT_SIZES:-"1M 16M"}
TIMEOUT=${SPRIG_BENCH_TIMEOUT:-300}
DATA=${SPRIG_BENCH_DATA:-$BUILD/bench-data}
PY=${SPRIG_BENCH_PYTHON:-/usr/bin/python3}
NO_INSTALL=${SPRIG_BENCH_NO_INSTALL:-0}
WIDE=${SPRIG_BENCH_WIDE:-"2000 10000"}

WORK=$BUILD/bench-work
RES=$WORK/results
NOTES=$WORK/notes.txt
GEN=$BUILD/bench/gen_data
FLOOR=$BUILD/bench/floor
RUNSTAT=$BUILD/bench/runstat
SPRIG=$BUILD/main
FRONT=$BUILD/sprig

mkdir -p "$DATA" "$WORK" || exit 2
rm -rf "$RES"
mkdir -p "$RES"
: > "$NOTES"

note() {
    echo "$*" >> "$NOTES"
}

# ---------------------------------------------------------------- tools

if [ ! -x "$GEN" ] || [ ! -x "$FLOOR" ] || [ ! -x "$RUNSTAT" ] || [ ! -x "$SPRIG" ]; then
    echo "bench: building the benchmark helpers in $BUILD" >&2
    cmake --build "$BUILD" --target main bench_gen_data bench_floor bench_runstat >&2 || exit 2
fi
for cmd in learn class split; do
    if [ ! -e "$BUILD/$cmd" ]; then
        echo "bench: $BUILD/$cmd is missing (the build makes it beside main)" >&2
        exit 2
    fi
done

# Row counts: 100k -> 100000, 1M -> 1000000.
rows_of() {
    case $1 in
        *k|*K) echo $(( ${1%?} * 1000 )) ;;
        *M|*m) echo $(( ${1%?} * 1000000 )) ;;
        *) echo "$1" ;;
    esac
}

bytes_of() {
    local total=0 f
    for f in "$@"; do
        total=$(( total + $(stat -c %s "$f") ))
    done
    echo "$total"
}

in_list() {
    local x
    for x in $2; do
        [ "$x" = "$1" ] && return 0
    done
    return 1
}

# ---------------------------------------------------------------- data

# The cache is keyed by the generator's source, so a changed generator
# makes new data.
GEN_STAMP=$(cksum < "$HERE/gen_data.cpp")

make_data() { # size dir [--few]
    local size=$1 dir=$2 stamp
    shift 2
    stamp="$GEN_STAMP $size $*"
    if [ -f "$dir/stamp" ] && [ "$(cat "$dir/stamp")" = "$stamp" ]; then
        return 0
    fi
    rm -rf "$dir"
    mkdir -p "$dir" || return 1
    echo "bench: generating $size rows $* into $dir" >&2
    "$GEN" "$@" "$size" "$dir" >&2 || return 1
    echo "$stamp" > "$dir/stamp"
}

for size in $SIZES; do
    make_data "$size" "$DATA/$size" || exit 2
    make_data "$size" "$DATA/$size-few" --few || exit 2
done

# ---------------------------------------------------------------- peer

PEER=1
if ! "$PY" -c 'import sklearn, numpy' 2>/dev/null; then
    PEER=0
    if [ "$NO_INSTALL" != 1 ] && [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
        echo "bench: installing python3-sklearn for the peer" >&2
        if apt-get update >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y python3-sklearn >&2; then
            "$PY" -c 'import sklearn, numpy' 2>/dev/null && PEER=1
        fi
    fi
    if [ $PEER = 0 ]; then
        note "peer skipped: scikit-learn is not importable by $PY and could not be installed (apt-get install python3-sklearn)"
    fi
fi
# pandas, the peer of the import rows, comes from Debian as scikit-learn does.
PANDAS=1
if ! "$PY" -c 'import pandas' 2>/dev/null; then
    PANDAS=0
    if [ "$NO_INSTALL" != 1 ] && [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
        echo "bench: installing python3-pandas for the import peer" >&2
        if DEBIAN_FRONTEND=noninteractive apt-get install -y python3-pandas >&2; then
            "$PY" -c 'import pandas' 2>/dev/null && PANDAS=1
        fi
    fi
    if [ $PANDAS = 0 ]; then
        note "import peer skipped: pandas is not importable by $PY and could not be installed (apt-get install python3-pandas)"
    fi
fi
if [ $PANDAS = 1 ]; then
    note "import peer: pandas $("$PY" -c 'import pandas; print(pandas.__version__)') read_csv of the same all.csv, $RUNS reads in one process, median"
fi
if [ ! -x "$FRONT" ]; then
    cmake --build "$BUILD" --target sprig >&2 || exit 2
fi

if [ $PEER = 1 ]; then
    note "peer: scikit-learn $("$PY" -c 'import sklearn; print(sklearn.__version__)'), one-hot string columns, missing numbers as -32768, fit $RUNS times in one process after one load"
fi

# ---------------------------------------------------------------- runs

# The floor and the 1-thread runs go to the processor that has been the
# most idle (steal time counts as busy), the 2-thread runs to it and the next
# most idle one, so that the ratios compare like with like; the runs with all
# threads are not pinned.  SPRIG_BENCH_CPU chooses the first processor,
# "none" turns pinning off.
idle_cpus() {
    local a b
    a=$(awk '/^cpu[0-9]/ { print $1, $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat)
    sleep 1
    b=$(awk '/^cpu[0-9]/ { print $1, $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat)
    join <(echo "$a" | sort) <(echo "$b" | sort) |
        awk '{ t = $5 - $3; f = t > 0 ? ($4 - $2) / t : 0; print f, substr($1, 4) }' |
        sort -k1,1gr -k2,2n | awk '{ print $2 }'
}

# The processors this process may use, as taskset lists them.
ALLOWED=$(taskset -cp $$ 2>/dev/null | awk -F': ' '{ print $2 }')
NTHREADS=$(nproc)
CPU=${SPRIG_BENCH_CPU:-auto}
CPU2=
if [ "$CPU" = auto ]; then
    CPU=
    if command -v taskset > /dev/null && [ -r /proc/stat ]; then
        CPUS=$(idle_cpus)
        CPU=$(echo "$CPUS" | sed -n 1p)
        CPU2=$(echo "$CPUS" | sed -n 2p)
    fi
elif [ "$CPU" != none ]; then
    CPU2=$(( CPU + 1 ))
fi
[ "$CPU" = none ] && CPU=
if [ -n "$CPU" ] && ! taskset -c "$CPU" true 2> /dev/null; then
    note "could not pin to cpu $CPU; runs are not pinned"
    CPU=
fi
if [ -n "$CPU2" ] && ! taskset -c "$CPU,$CPU2" true 2> /dev/null; then
    CPU2=
fi
if [ -n "$CPU" ]; then
    note "floor and 1-thread runs pinned to cpu $CPU, 2-thread runs to cpus $CPU${CPU2:+,$CPU2}; all-thread runs use cpus $ALLOWED ($NTHREADS)"
fi

# pin THREADS: the words that run a command with THREADS threads ("all": the
# default, every processor the process may use), pinned as said above.
pin() {
    case $1 in
        all) echo env -u SPRIG_THREADS ;;
        1) echo ${CPU:+taskset -c $CPU} env SPRIG_THREADS=1 ;;
        2) echo ${CPU2:+taskset -c $CPU,$CPU2} env SPRIG_THREADS=2 ;;
    esac
}

# key_of KEY THREADS: the statistics key of KEY run with THREADS threads
# ("learn" for all, "learn_t1", "learn_t2").
key_of() {
    local k=${2/all/}
    echo "$1${k:+_t$k}"
}

# rounds_all_and_one KEY SIZE INPUT_BYTES CLEAN COMMAND...: RUNS rounds of the
# command with every thread and with one (keys KEY and KEY_t1), standard
# output dropped, CLEAN (a file or directory the command makes) removed
# before each run (the last run's stays), then both keys summarized.
rounds_all_and_one() {
    local key=$1 size=$2 bytes=$3 clean=$4 round t
    shift 4
    for (( round = 1; round <= RUNS; round++ )); do
        for t in all 1; do
            rm -rf "$clean"
            run_once "$(key_of "$key" $t)" "$size" /dev/null "$bytes" $(pin $t) "$@"
        done
    done
    summarize "$key" "$size"
    summarize "${key}_t1" "$size"
}

# warm_bytes INPUT_BYTES: what runstat -w writes before a run of that input:
# a quarter more (a report is about 1.1x its table), at most 1.5 GB (more
# would start the write-back to the disk).
warm_bytes() {
    local b=$(( $1 + $1 / 4 ))
    [ "$b" -gt 1500000000 ] && b=1500000000
    echo "$b"
}

# run_once KEY SIZE OUT INPUT_BYTES COMMAND...: one run of the command with
# its standard output into OUT, its statistics line appended to
# WORK/SIZE.KEY.stat.  After a failure the key is marked failed and is not
# run again.  Returns the command's status.
run_once() {
    local key=$1 size=$2 out=$3 bytes=$4 stat=$WORK/$2.$1.stat err=$WORK/$2.$1.err st
    shift 4
    [ -f "$RES/$size.$key.failed" ] && return 1
    echo "$bytes" > "$RES/$size.$key.bytes"
    # What the runs before wrote (a report or split files of a gigabyte at
    # 16M rows) is written out first, untimed, and the reports and split
    # files are dropped from the page cache (runstat -d): else this run would
    # share its time with their write-back, and the memory they hold would
    # send it to memory the machine has not used lately, which is slower.
    sync
    [ -n "${w:-}" ] && "$RUNSTAT" -d "$w"/class*.out "$w"/out[0-2]
    # What the drop frees is recently used only when the files were just
    # written; else (class at the start of a round, after the learn runs)
    # the run gets memory left free for seconds, which the host may have
    # taken back. So every run first has a scratch file of about its input's
    # size written and removed again (runstat -w): whatever ran before, the
    # memory it takes has just been used.
    "$RUNSTAT" -w "$(warm_bytes "$bytes")" "$WORK/warm.scratch"
    "$RUNSTAT" -t "$TIMEOUT" -o "$stat" "$@" > "$out" 2> "$err"
    st=$(tail -n 1 "$stat" | awk '{ print $5 }')
    if [ "$st" != 0 ]; then
        note "$key at $size failed (status $st): $(head -c 300 "$err" | head -n 3 | tr '\n' ' ')"
        echo "$st" > "$RES/$size.$key.failed"
        return 1
    fi
    return 0
}

# summarize KEY SIZE: writes RES/SIZE.KEY holding
#   WALL_MEDIAN RSS_KB_MEDIAN STATUS INPUT_BYTES
# STATUS is 0, or the status of the failed run (then with that run's numbers).
summarize() {
    local key=$1 size=$2 stat=$WORK/$2.$1.stat bytes
    [ -f "$stat" ] || return 0
    bytes=$(cat "$RES/$size.$key.bytes")
    if [ -f "$RES/$size.$key.failed" ]; then
        awk -v st="$(cat "$RES/$size.$key.failed")" -v b="$bytes" 'END { print $1, $2, st, b }' \
            "$stat" > "$RES/$size.$key"
        return 0
    fi
    awk -v b="$bytes" '
        { w[NR] = $1; m[NR] = $2 }
        END {
            sort_numbers(w, NR)
            sort_numbers(m, NR)
            mid = int((NR + 1) / 2)
            if (NR % 2) wall = w[mid]; else wall = (w[mid] + w[mid + 1]) / 2
            if (NR % 2) rss = m[mid]; else rss = (m[mid] + m[mid + 1]) / 2
            printf "%.6f %d 0 %s\n", wall, rss, b
        }
        function sort_numbers(a, n,    i, j, t) {
            for (i = 2; i <= n; i++)
                for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) {
                    t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
                }
        }' "$stat" > "$RES/$size.$key"
}

lines_of() {
    wc -l < "$1" | tr -d ' '
}

for size in $SIZES; do
    rows=$(rows_of "$size")
    d=$DATA/$size
    few=$DATA/$size-few
    w=$WORK/$size
    rm -rf "$w"
    rm -f "$WORK/$size".*.stat "$WORK/$size".*.err
    mkdir -p "$w"
    echo "bench: $size rows" >&2

    learn_in="$d/schema $d/classes $d/tab0 $d/tab1 $d/tab2"
    few_in="$few/schema $few/classes $few/tab0 $few/tab1 $few/tab2"
    learn_bytes=$(bytes_of $learn_in)
    few_bytes=$(bytes_of $few_in)

    # The tree for class and split: learn's when it makes one.
    tree=$w/tree
    if ! run_once learn "$size" /dev/null "$learn_bytes" \
            $(pin all) "$BUILD/learn" 1 "$d/schema" "$d/classes" "$tree" "$d/tab0" "$d/tab1" "$d/tab2"; then
        tree=
    elif ! grep -qE '^(IF|CLASSIFIED) ' "$tree"; then
        note "learn at $size wrote no tree: $(head -c 200 "$tree" | tr '\n' ' ')"
        echo notree > "$RES/$size.learn.failed"
        tree=
    fi
    if [ -z "$tree" ]; then
        tree=$d/rule.tree
        note "class and split at $size use the generator's rule tree, since learn gave no tree"
    fi
    # That run was a warm-up: only the rounds below count.
    [ -f "$RES/$size.learn.failed" ] || : > "$WORK/$size.learn.stat"
    class_in="$d/schema $d/classes $tree $d/all.tab"
    class_bytes=$(bytes_of $class_in)

    # Rounds: each command once per round, so that slow drifts of the
    # machine touch every command alike.
    for (( round = 1; round <= RUNS; round++ )); do
        run_once floor_learn "$size" "$w/floor_learn.out" "$learn_bytes" $(pin 1) "$FLOOR" $learn_in
        for t in all 1 2; do
            k=$(key_of "" $t)
            run_once learn$k "$size" /dev/null "$learn_bytes" $(pin $t) \
                "$BUILD/learn" 1 "$d/schema" "$d/classes" "$w/tree$k.$round" "$d/tab0" "$d/tab1" "$d/tab2"
        done
        run_once learn_few "$size" /dev/null "$few_bytes" $(pin 1) \
            "$BUILD/learn" 1 "$few/schema" "$few/classes" "$w/tree_few" "$few/tab0" "$few/tab1" "$few/tab2"
        run_once floor_class "$size" "$w/floor_class.out" "$class_bytes" $(pin 1) "$FLOOR" $class_in
        for t in all 1 2; do
            k=$(key_of "" $t)
            # Outputs go to new files: truncating a file that was just
            # written and closing it makes ext4 write it out at once (its
            # safeguard for files replaced by truncation), which would time
            # the disk.
            rm -f "$w/class$k.out" "$w/out0" "$w/out1" "$w/out2"
            run_once class$k "$size" "$w/class$k.out" "$class_bytes" $(pin $t) \
                "$BUILD/class" "$d/schema" "$d/classes" "$tree" "$d/all.tab"
            run_once split$k "$size" /dev/null "$class_bytes" $(pin $t) \
                "$BUILD/split" "$d/schema" "$d/classes" "$tree" "$d/all.tab" "$w/out0" "$w/out1" "$w/out2"
        done
    done
    for key in floor_learn learn learn_t1 learn_t2 learn_few floor_class class class_t1 class_t2 \
               split split_t1 split_t2; do
        summarize "$key" "$size"
    done

    # Every thread count must give the same tree and the same report.
    for t in "$w"/tree*.[0-9]*; do
        if [ -f "$t" ] && [ -f "$w/tree" ] && ! cmp -s "$t" "$w/tree"; then
            note "learn at $size: $t differs from the first run's tree"
        fi
    done
    for k in _t1 _t2; do
        if [ -f "$w/class$k.out" ] && [ -f "$w/class.out" ] && ! cmp -s "$w/class$k.out" "$w/class.out"; then
            note "class at $size: the report of class$k differs from that with all threads"
        fi
    done

    if [ ! -f "$RES/$size.class.failed" ] && [ -f "$w/class.out" ]; then
        got=$(lines_of "$w/class.out")
        if [ "$got" != $(( rows + 2 )) ]; then
            note "class at $size printed $got lines, expected $(( rows + 2 ))"
        else
            paste -d ' ' <(tail -n +3 "$w/class.out" | awk '{ print $NF }') \
                         <(tail -n +2 "$d/all.csv" | awk -F, '{ print $NF }') |
                awk '$1 == $2 { ok++ } END { printf "%.4f\n", ok / NR }' > "$RES/$size.accuracy"
            awk 'NR > 2 { n[$NF]++ } END { printf "%d %d %d\n", n["low"], n["mid"], n["high"] }' \
                "$w/class.out" > "$w/class.counts"
        fi
    fi
    if [ ! -f "$RES/$size.split.failed" ] && [ -f "$w/out2" ]; then
        counts="$(lines_of "$w/out0") $(lines_of "$w/out1") $(lines_of "$w/out2")"
        if [ -f "$w/class.counts" ] && [ "$counts" != "$(cat "$w/class.counts")" ]; then
            note "split at $size: rows per class $counts, class says $(cat "$w/class.counts")"
        fi
    fi

    if [ $PEER = 1 ]; then
        if in_list "$size" "$PEER_SIZES"; then
            csv_bytes=$(bytes_of "$d/all.csv")
            if run_once peer "$size" "$w/peer.out" "$csv_bytes" $(pin 1) \
                    "$PY" "$HERE/peer_sklearn.py" --repeat "$RUNS" "$d/all.csv"; then
                read -r _ rss _ < "$WORK/$size.peer.stat"
                load=$(awk '$1 == "load_s" { print $2 }' "$w/peer.out")
                fit=$(awk '$1 == "fit_median_s" { print $2 }' "$w/peer.out")
                echo "$load $rss 0 $csv_bytes" > "$RES/$size.peer_load"
                echo "$fit $rss 0 $csv_bytes" > "$RES/$size.peer_fit"
                awk '$1 == "rows" { print $NF }' "$w/peer.out" > "$RES/$size.peer_accuracy"
            fi
        else
            note "peer not run at $size (SPRIG_BENCH_PEER_SIZES=\"$PEER_SIZES\")"
        fi
    fi

    # sprig import of all.csv into a new directory each run, with every
    # thread and with one, beside pandas.read_csv of the same file; then
    # sprig predict of the same file with a tree learned on its import,
    # beside scikit-learn's predict (its CSV loaded into arrays and
    # predicted, the tree fitted before, untimed) and the same
    # pandas.read_csv.
    if in_list "$size" "$IMPORT_SIZES"; then
        csv_bytes=$(bytes_of "$d/all.csv")
        rounds_all_and_one import "$size" "$csv_bytes" "$w/imported" \
            "$FRONT" import "$d/all.csv" --out "$w/imported"
        rm -rf "$w/imported"
        if "$FRONT" import "$d/all.csv" --out "$w/imported" > /dev/null 2> "$WORK/$size.predict_setup.err" &&
                "$FRONT" learn 1 "$w/imported/schema" "$w/imported/classes" "$w/imported/tree" \
                    "$w/imported"/*.tab > /dev/null 2>> "$WORK/$size.predict_setup.err"; then
            rounds_all_and_one predict "$size" "$csv_bytes" "$w/predicted.csv" \
                "$FRONT" predict "$w/imported" "$w/imported/tree" "$d/all.csv" -o "$w/predicted.csv"
            if [ -f "$w/predicted.csv" ] && [ "$(lines_of "$w/predicted.csv")" != $(( rows + 1 )) ]; then
                note "predict at $size wrote $(lines_of "$w/predicted.csv") lines, expected $(( rows + 1 ))"
            fi
            rm -f "$w/predicted.csv"
        else
            note "predict at $size: no import and tree to predict with: $(head -c 300 "$WORK/$size.predict_setup.err" | tr '\n' ' ')"
        fi
        rm -rf "$w/imported"
        # Beyond the peer's sizes, one load and predict (at 16M rows one takes
        # about a minute).
        repeat=1
        in_list "$size" "$PEER_SIZES" && repeat=$RUNS
        if [ $PEER = 1 ] && run_once peer_predict "$size" "$w/peer_predict.out" "$csv_bytes" $(pin 1) \
                "$PY" "$HERE/peer_sklearn.py" --predict --repeat "$repeat" "$d/all.csv"; then
            read -r _ rss _ < "$WORK/$size.peer_predict.stat"
            predict_s=$(awk '$1 == "predict_median_s" { print $2 }' "$w/peer_predict.out")
            echo "$predict_s $rss 0 $csv_bytes" > "$RES/$size.peer_predict"
        fi
        if [ $PANDAS = 1 ] && run_once pandas "$size" "$w/pandas.out" "$csv_bytes" $(pin 1) \
                "$PY" "$HERE/peer_pandas.py" --repeat "$RUNS" "$d/all.csv"; then
            read -r _ rss _ < "$WORK/$size.pandas.stat"
            read_s=$(awk '$1 == "read_median_s" { print $2 }' "$w/pandas.out")
            echo "$read_s $rss 0 $csv_bytes" > "$RES/$size.peer_pandas"
        fi
    fi
done

# The wide case: time and memory of learn where the candidates are mostly
# pairs of attributes (three per two number attributes).
if [ "$WIDE" != none ]; then
    read -r wide_atts wide_rows <<< "$WIDE"
    wd=$DATA/wide-$wide_atts-$wide_rows
    if make_data "$wide_rows" "$wd" --wide "$wide_atts"; then
        echo "bench: wide case, $wide_atts attributes, $wide_rows rows" >&2
        rm -f "$WORK/wide.learn_wide.stat"
        wide_bytes=$(bytes_of "$wd/schema" "$wd/classes" "$wd/tab0" "$wd/tab1")
        for (( round = 1; round <= RUNS; round++ )); do
            run_once learn_wide wide /dev/null "$wide_bytes" $(pin 1) \
                "$BUILD/learn" 1 "$wd/schema" "$wd/classes" "$WORK/wide.tree" "$wd/tab0" "$wd/tab1"
        done
        summarize learn_wide wide
    else
        note "wide case: no data"
    fi
fi

# ---------------------------------------------------------------- report

REPORT=$WORK/report.txt
{
    echo "sprig benchmark: $RUNS rounds of every command, medians; peak MB is the largest resident set"
    echo "machine: $(lscpu 2>/dev/null | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }'), $(nproc --all) cpus, $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo), $(uname -sr)"
    echo
    awk -v sizes="$SIZES" -v res="$RES" -v all="$NTHREADS" '
        function load(size, key,    f, line, a) {
            f = res "/" size "." key
            if ((getline line < f) <= 0) return 0
            close(f)
            split(line, a, " ")
            wall[size, key] = a[1]; rss[size, key] = a[2]; st[size, key] = a[3]; bytes[size, key] = a[4]
            return 1
        }
        function row(size, key, label, floor_key, threads,    mbs, ratio, peer) {
            if (!((size, key) in st)) return
            if (st[size, key] != "0") {
                printf "%-30s %6s %4s  %s\n", label, size, threads, (st[size, key] == "timeout" ? "timed out" : "failed, status " st[size, key])
                return
            }
            mbs = wall[size, key] > 0 ? sprintf("%.1f", bytes[size, key] / 1e6 / wall[size, key]) : "-"
            ratio = "-"
            if (floor_key != "" && ((size, floor_key) in st) && st[size, floor_key] == "0" && wall[size, floor_key] > 0)
                ratio = sprintf("%.2f", wall[size, key] / wall[size, floor_key])
            peer = "-"
            if ((key ~ /^learn/) && ((size, "peer_fit") in st) && wall[size, "peer_fit"] > 0)
                peer = sprintf("%.3f", wall[size, key] / wall[size, "peer_fit"])
            if ((key ~ /^predict/) && ((size, "peer_predict") in st) && wall[size, "peer_predict"] > 0)
                peer = sprintf("%.3f", wall[size, key] / wall[size, "peer_predict"])
            printf "%-30s %6s %4s %9.3f %8.1f %8.1f %8s %8s %9s\n", label, size, threads, wall[size, key],
                rss[size, key] / 1024, bytes[size, key] / 1e6, mbs, ratio, peer
        }
        BEGIN {
            n = split(sizes, s, " ")
            printf "%-30s %6s %4s %9s %8s %8s %8s %8s %9s\n", "command", "rows", "thr", "wall s", "peak MB", "input MB", "MB/s", "x floor", "x sklearn"
            for (i = 1; i <= n; i++) {
                z = s[i]
                split("floor_learn learn learn_t1 learn_t2 learn_few floor_class class class_t1 class_t2 split split_t1 split_t2 peer_load peer_fit import import_t1 peer_pandas predict predict_t1 peer_predict", keys, " ")
                for (k in keys) load(z, keys[k])
                row(z, "floor_learn", "floor (learn input)", "", 1)
                row(z, "learn", "learn", "floor_learn", all)
                row(z, "learn_t1", "learn", "floor_learn", 1)
                row(z, "learn_t2", "learn", "floor_learn", 2)
                row(z, "learn_few", "learn, amount 30 distinct", "floor_learn", 1)
                row(z, "floor_class", "floor (class/split input)", "", 1)
                row(z, "class", "class", "floor_class", all)
                row(z, "class_t1", "class", "floor_class", 1)
                row(z, "class_t2", "class", "floor_class", 2)
                row(z, "split", "split", "floor_class", all)
                row(z, "split_t1", "split", "floor_class", 1)
                row(z, "split_t2", "split", "floor_class", 2)
                row(z, "peer_load", "sklearn load (csv to arrays)", "", 1)
                row(z, "peer_fit", "sklearn fit", "", 1)
                row(z, "peer_pandas", "pandas.read_csv (all.csv)", "", 1)
                row(z, "import", "import (all.csv), x pandas", "peer_pandas", all)
                row(z, "import_t1", "import (all.csv), x pandas", "peer_pandas", 1)
                row(z, "peer_predict", "sklearn load + predict", "", 1)
                row(z, "predict", "predict (all.csv), x pandas", "peer_pandas", all)
                row(z, "predict_t1", "predict (all.csv), x pandas", "peer_pandas", 1)
            }
        }'
    if [ -f "$RES/wide.learn_wide" ]; then
        read -r ww wm wst wb < "$RES/wide.learn_wide"
        if [ "$wst" = 0 ]; then
            printf "%-30s %6s %4s %9.3f %8.1f %8.1f\n" "learn, $wide_atts number atts" "$wide_rows" 1 "$ww" \
                "$(awk -v m="$wm" 'BEGIN { print m / 1024 }')" "$(awk -v b="$wb" 'BEGIN { print b / 1e6 }')"
        else
            printf "%-30s %6s  %s\n" "learn, $wide_atts number atts" "$wide_rows" "failed, status $wst"
        fi
    fi
    echo
    for size in $SIZES; do
        line="training accuracy at $size:"
        [ -f "$RES/$size.accuracy" ] && line="$line sprig $(cat "$RES/$size.accuracy")"
        [ -f "$RES/$size.peer_accuracy" ] && line="$line, sklearn $(cat "$RES/$size.peer_accuracy")"
        echo "$line"
    done
} > "$REPORT"

# ---------------------------------------------------------------- targets

# The targets hold on the 1M data; without it they are checked on the
# largest size run.
TARGET_SIZE=
for size in $SIZES; do
    if [ "$size" = 1M ]; then
        TARGET_SIZE=1M
    fi
done
if [ -z "$TARGET_SIZE" ]; then
    for size in $SIZES; do
        TARGET_SIZE=$size
    done
    note "targets checked at $TARGET_SIZE rows: no 1M run"
fi

awk -v res="$RES" -v z="$TARGET_SIZE" -v sizes="$SIZES" -v all="$NTHREADS" '
    function load(size, key,    f, line, a) {
        f = res "/" size "." key
        if ((getline line < f) <= 0) return 0
        close(f)
        split(line, a, " ")
        wall[size, key] = a[1]; rss[size, key] = a[2]; st[size, key] = a[3]; bytes[size, key] = a[4]
        return 1
    }
    function ok(size, key) {
        return ((size, key) in st) && st[size, key] == "0" && wall[size, key] > 0
    }
    function why(size, key) {
        if (!((size, key) in st)) return key " at " size " not run"
        if (st[size, key] == "0") return key " at " size " has no time"
        return key " at " size " failed (" st[size, key] ")"
    }
    function check(name, size, a, b, limit,    r) {
        if (!ok(size, a)) { verdict(name, "FAIL", why(size, a)); return }
        if (!ok(size, b)) { verdict(name, b ~ /^peer/ || size != z ? "SKIP" : "FAIL", why(size, b)); return }
        r = wall[size, a] / wall[size, b]
        verdict(name, r <= limit ? "PASS" : "FAIL",
                sprintf("%.3f s / %.3f s = %.3fx (limit %sx)", wall[size, a], wall[size, b], r, limit))
    }
    function growth(key, big, small, limit,    r, name) {
        name = key " " big " <= " limit "x " small
        if (!has[big] || !has[small]) { verdict(name, "SKIP", "needs the " small " and " big " sizes"); return }
        if (!ok(big, key)) { verdict(name, "FAIL", why(big, key)); return }
        if (!ok(small, key)) { verdict(name, "FAIL", why(small, key)); return }
        r = wall[big, key] / wall[small, key]
        verdict(name, r <= limit ? "PASS" : "FAIL",
                sprintf("%.3f s / %.3f s = %.2fx", wall[big, key], wall[small, key], r))
    }
    function memory(name, size, key, limit,    r) {
        if (!has[size]) { verdict(name, "SKIP", "needs the " size " size"); return }
        if (!ok(size, key)) { verdict(name, "FAIL", why(size, key)); return }
        r = rss[size, key] * 1024 / bytes[size, key]
        verdict(name, r <= limit ? "PASS" : "FAIL",
                sprintf("%.1f MB / %.1f MB = %.2fx", rss[size, key] / 1024, bytes[size, key] / 1e6, r))
    }
    function verdict(name, v, text) {
        printf "  %-4s  %-40s %s\n", v, name, text
        if (v == "FAIL") failed++
    }
    BEGIN {
        n = split(sizes, s, " ")
        for (i = 1; i <= n; i++) {
            has[s[i]] = 1
            split("floor_learn learn learn_t1 learn_t2 learn_few floor_class class class_t1 class_t2 split split_t1 split_t2 peer_fit import import_t1 peer_pandas predict predict_t1 peer_predict", keys, " ")
            for (k in keys) load(s[i], keys[k])
        }
        print ""
        print "targets (at " z " rows; thr: threads; " all " is every processor the run may use):"
        # One thread: no slower than the one-thread tool was.
        check("learn, 1 thr <= 3x floor", z, "learn_t1", "floor_learn", 3)
        check("learn, 1 thr <= 0.1x sklearn fit", z, "learn_t1", "peer_fit", 0.1)
        check("class, 1 thr <= 4x floor", z, "class_t1", "floor_class", 4)
        check("split, 1 thr <= 4x floor", z, "split_t1", "floor_class", 4)
        growth("learn_t1", "4M", "1M", 4.4)
        growth("class_t1", "4M", "1M", 4.4)
        growth("split_t1", "4M", "1M", 4.4)
        check("learn 30,000 distinct <= 1.3x 30", z, "learn_t1", "learn_few", 1.3)
        memory("learn, 1 thr, peak memory <= 3x input", z, "learn_t1", 3)
        # Every thread: against the one-core floor.
        if (all >= 8) {
            check("learn, " all " thr <= 0.5x floor", z, "learn", "floor_learn", 0.5)
            check("class, " all " thr <= 0.8x floor", z, "class", "floor_class", 0.8)
            check("split, " all " thr <= 0.8x floor", z, "split", "floor_class", 0.8)
        } else {
            check("class, 2 thr <= 1.8x floor", z, "class_t2", "floor_class", 1.8)
            check("split, 2 thr <= 1.8x floor", z, "split_t2", "floor_class", 1.8)
        }
        check("learn, 2 thr <= 1.3x floor", z, "learn_t2", "floor_learn", 1.3)
        if (has["16M"]) {
            if (all >= 8) check("learn, " all " thr, 16M <= 0.4x floor", "16M", "learn", "floor_learn", 0.4)
        } else {
            verdict("learn at 16M <= 0.4x floor", "SKIP", "needs the 16M size")
        }
        growth("learn", "16M", "1M", 16.5)
        growth("class", "16M", "1M", 16.5)
        growth("split", "16M", "1M", 16.5)
        memory("learn, 16M, peak memory <= 0.6x input", "16M", "learn", 0.6)
        memory("class, 16M, peak memory <= 0.3x input", "16M", "class", 0.3)
        memory("split, 16M, peak memory <= 0.3x input", "16M", "split", 0.3)
        # Import against pandas.read_csv of the same CSV, at 1M and 16M rows.
        for (i = 1; i <= n; i++) {
            if (s[i] != "1M" && s[i] != "16M") continue
            check("import, 1 thr <= 1x pandas, " s[i], s[i], "import_t1", "peer_pandas", 1)
            check("import, " all " thr <= 0.25x pandas, " s[i], s[i], "import", "peer_pandas", 0.25)
        }
        # Predict against pandas.read_csv of the same CSV, at 1M and 16M rows.
        for (i = 1; i <= n; i++) {
            if (s[i] != "1M" && s[i] != "16M") continue
            check("predict, 1 thr <= 1x pandas, " s[i], s[i], "predict_t1", "peer_pandas", 1)
            check("predict, " all " thr <= 0.25x pandas, " s[i], s[i], "predict", "peer_pandas", 0.25)
        }
        exit failed ? 1 : 0
    }' >> "$REPORT"
status=$?

# ---------------------------------------------------------------- 100M rows

if [ "${BENCH_BIG:-0}" = 1 ]; then
    big=$DATA/100M
    if make_data 100M "$big"; then
        big_bytes=$(cat "$big/tab0" "$big/tab1" "$big/tab2" | wc -c)
        {
            echo
            echo "learn at 100M rows ($((big_bytes / 1000000)) MB of tables), one run each:"
            printf '%-28s %10s %10s\n' "threads" "wall s" "peak MB"
        } >> "$REPORT"
        big_ok=1
        for t in all 1; do
            tree=$WORK/100M.$t.tree
            stat=$WORK/100M.$t.stat
            rm -f "$tree" "$stat"
            if [ "$t" = all ]; then
                env -u SPRIG_THREADS "$RUNSTAT" -t 3600 -o "$stat" "$SPRIG" learn 1 "$big/schema" \
                    "$big/classes" "$tree" "$big/tab0" "$big/tab1" "$big/tab2" 2> "$WORK/100M.$t.err"
            else
                SPRIG_THREADS=1 "$RUNSTAT" -t 3600 -o "$stat" "$SPRIG" learn 1 "$big/schema" \
                    "$big/classes" "$tree" "$big/tab0" "$big/tab1" "$big/tab2" 2> "$WORK/100M.$t.err"
            fi
            tail -n 1 "$stat" | awk -v t="$t" '{ printf "%-28s %10.3f %10.1f  status %s\n", t, $1, $2 / 1024, $5 }' >> "$REPORT"
            [ -s "$tree" ] || big_ok=0
        done
        if [ $big_ok = 1 ] && cmp -s "$WORK/100M.all.tree" "$WORK/100M.1.tree"; then
            echo "PASS  100M learn: the same tree with every thread and with one" >> "$REPORT"
        else
            echo "FAIL  100M learn: a run failed or the trees differ" >> "$REPORT"
            status=1
        fi
    else
        note "100M rows could not be generated (disk space?)"
    fi
fi

# ---------------------------------------------------------------- 300M rows

if [ "${BENCH_HUGE:-0}" = 1 ]; then
    bash "$HERE/huge.sh" "$BUILD" >> "$REPORT" 2> "$WORK/huge.err"
    case $? in
        0) ;;
        2) note "300M rows not run: $(tail -n 1 "$WORK/huge.err")" ;;
        *) status=1 ;;
    esac
fi

if [ -s "$NOTES" ]; then
    { echo; echo "notes:"; sed 's/^/  /' "$NOTES"; } >> "$REPORT"
fi
cat "$REPORT"
exit $status
