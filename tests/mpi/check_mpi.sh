#!/usr/bin/env bash
# Runs sprig under mpirun with 1 to 4 processes on this machine and compares
# everything each run leaves (standard output, standard error, exit status,
# the files written) byte for byte with a run of one process.
#
#   bash check_mpi.sh CASE SPRIG MPIRUN GEN_DATA WORK_DIR
#
# CASE is one of the groups below. Runs under mpirun use -q, so that
# mpirun's own notices of a failed job stay out of standard error; the
# fault cases run without it and look for the rank mpirun names.
set -u
if [ $# -ne 5 ]; then
    echo "usage: bash check_mpi.sh CASE SPRIG MPIRUN GEN_DATA WORK_DIR" >&2
    exit 2
fi
CASE=$1 SPRIG=$(realpath "$2") MPIRUN=$3 GEN=$(realpath "$4")
# Every job in a session of its own (setsid --wait), so that whatever
# mpirun does to end a failed job's processes cannot reach the test runner.
MPIRUN_PATH=$MPIRUN
mpirun_alone() { setsid --wait "$MPIRUN_PATH" "$@"; }
MPIRUN=mpirun_alone
WORK=$5/$CASE
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# One machine: shared memory between the processes, and mpirun's own
# messages over the loopback interface only.
export OMPI_MCA_pml=ob1 OMPI_MCA_btl=self,vader OMPI_MCA_oob_tcp_if_include=lo
unset SPRIG_MPI_KILL_RANK
RANKS=${SPRIG_MPI_TEST_RANKS:-"1 2 3 4"}
rm -rf "$WORK"
mkdir -p "$WORK/in" || exit 2
IN=$WORK/in
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# run DIR PREFIX... -- sprig words: a fresh copy of the inputs in DIR, the
# command run there; what it printed and its status are left beside the
# files it wrote.
run() {
    local dir=$1
    shift
    local prefix=()
    while [ "$1" != "--" ]; do
        prefix+=("$1")
        shift
    done
    shift
    rm -rf "$dir"
    cp -r "$IN" "$dir"
    (cd "$dir" && "${prefix[@]}" "$SPRIG" "$@" >.stdout 2>.stderr; echo $? >.status)
}

# same NAME sprig words: the run of one process against mpirun with every
# rank count. The runs start at once, side by side (mpirun takes a while
# to end a job that fails); check_same compares them when all are done.
compared=()
same() {
    local name=$1
    shift
    run "$WORK/$name.ref" -- "$@" &
    for n in $RANKS; do
        run "$WORK/$name.np$n" "$MPIRUN" -q --oversubscribe -np "$n" -- "$@" &
    done
    compared+=("$name")
    echo "$*" >"$WORK/$name.words"
}

check_same() {
    wait
    local name n
    for name in "${compared[@]}"; do
        for n in $RANKS; do
            # The MPI library's own event loop may warn, now and then, as a
            # job that failed is torn down; that line is none of sprig's.
            sed -i '/^\[warn\] Epoll [A-Z]*([0-9]*) on fd [0-9]* failed/d' "$WORK/$name.np$n/.stderr" 2>/dev/null
            if ! diff -r "$WORK/$name.ref" "$WORK/$name.np$n" >"$WORK/$name.np$n.diff" 2>&1; then
                fail "$name with $n ranks differs from one process (sprig $(cat "$WORK/$name.words")):"
                head -20 "$WORK/$name.np$n.diff" >&2
            fi
        done
    done
    compared=()
}

# The three spread commands on one data set: learn, then class and split
# with the tree learned.
learn_class_split() {
    local tag=$1 tree=$2 table=$3
    shift 3
    local tabs=("$@")
    same "$tag.learn" learn 1 schema classes out.tree "${tabs[@]}"
    local outs=()
    for i in "${!tabs[@]}"; do outs+=("out$i.tab"); done
    same "$tag.class" class schema classes "$tree" "$table"
    same "$tag.split" split schema classes "$tree" "$table" "${outs[@]}"
}

# A class schema of three classes and a schema of numbers and strings.
write_schemas() {
    printf '5\n n1 number 6\n s1 string 8\n n2 number 5\n s2 string 12\n n3 number 4\n' >"$IN/schema"
    printf 'kind string 5 { low, mid, high }\n' >"$IN/classes"
    printf 'IF n1 <= 40\n IF s1 = "red"\n  CLASSIFIED low\n  CLASSIFIED mid\n IF n2 < 7\n  CLASSIFIED mid\n  CLASSIFIED high\n' >"$IN/given.tree"
}

# Rows of the small tables: numbers and words from a fixed stream.
small_rows() {
    local seed=$1 count=$2 layout=$3
    awk -v seed="$seed" -v count="$count" -v layout="$layout" 'BEGIN {
        split("red green blue ? amber", w1, " ");
        split("a1|b2|c3|\"two words\"|?|\"x#y\"", w2, "|");
        s = seed;
        for (i = 0; i < count; i++) {
            s = (s * 1103515245 + 12345) % 2147483648; a = s % 97 - 10;
            s = (s * 1103515245 + 12345) % 2147483648; b = w1[s % 5 + 1];
            s = (s * 1103515245 + 12345) % 2147483648; c = (s % 13 == 0) ? "?" : s % 15;
            s = (s * 1103515245 + 12345) % 2147483648; d = w2[s % 6 + 1];
            s = (s * 1103515245 + 12345) % 2147483648; e = s % 5000 - 2500;
            if (layout == "lines") {
                printf "%s %s %s %s %s\n", a, b, c, d, e;
            } else if (layout == "spread") {
                # rows over two or three lines, comments between them
                printf "%s %s\n  %s\n%s %s%s\n", a, b, c, d, e, (i < count - 1) ? " # a row ends" : "";
            } else {
                # many rows on a line, lines cut inside rows (the first
                # line short: rows do not keep to lines)
                printf "%s%s%s %s %s %s%s", a, (i == 0) ? "\n" : " ", b, c, d, e, (i % 3 == 2) ? "\n" : "   ";
            }
        }
        if (layout == "packed") printf "\n";
    }'
}

case_small_tables() {
    write_schemas
    small_rows 1 40 lines >"$IN/t0"
    small_rows 2 25 spread >"$IN/t1"
    small_rows 3 31 packed >"$IN/t2"
    cat "$IN/t1" "$IN/t2" "$IN/t0" >"$IN/all.tab"
    learn_class_split small given.tree all.tab t0 t1 t2
    # the learner's options go the same way
    same small.learn_options learn --depth 2 --min-leaf 3 1 schema classes - t0 t1 t2
    same small.learn_stdout learn 1 schema classes - t0 t1 t2
    # cross-validation gives the figures of one process, with the learner's
    # options too, and the same refusal of more folds than rows
    same small.cv cv -k 4 --seed 7 schema classes t0 t1 t2
    same small.cv_lines cv -k 3 schema classes t0 t0 t0
    same small.cv_options cv -k 3 --json --depth 2 --min-leaf 2 schema classes t0 t1 t2
    same small.cv_too_many_folds cv -k 97 schema classes t0 t1 t2
}

# Quoted strings with line breaks, escapes and comment marks, long enough
# that the cuts of 2, 3 and 4 ranks fall inside them.
case_cut_strings() {
    write_schemas
    local long="" i
    # (past the token limit of 100 characters a string ends at the next
    # quote, escaped or not: the escapes stay in the first line)
    for i in $(seq 1 30); do long="$long line $i of a long text # not a comment
"; done
    long="with \\\" and \\n escapes$long"
    {
        printf '1\n red 2 "%s" 3\n' "$long"
        printf '# a comment with a "quote\n'
        printf '4 "blue\nsky" 5 "short" 6\n'
        small_rows 7 6 lines
        printf '7 green 8 "%s" 9\n' "$long"
    } >"$IN/t0"
    {
        printf '10\n amber 11 "%s"\n 12\n' "$long"
        small_rows 8 4 spread
    } >"$IN/t1"
    printf '13\n"a\n\nb" 14 "#x" 15\n16 "?" 17 "" 18\n' >"$IN/t2"
    cat "$IN/t0" "$IN/t1" "$IN/t2" >"$IN/all.tab"
    learn_class_split strings given.tree all.tab t0 t1 t2
}

# Every row a text over two lines: a range cut at the line break inside one
# reads on as rows of words and of texts of a line break, and ends inside a
# text, which only that end tells.
case_texts_over_lines() {
    write_schemas
    printf '1\n s string 8\n' >"$IN/schema"
    printf 'IF s = "a0\np"\n CLASSIFIED low\n CLASSIFIED mid\n' >"$IN/given.tree"
    local k
    for k in 0 1 2; do
        awk -v k="$k" 'BEGIN { for (i = 0; i < 30 + 7 * k; i++) printf "\"%c%d\n%c\"\n", 97 + (i + k) % 3, i % 2, 112 + i % (2 + k) }' >"$IN/u$k"
    done
    cat "$IN/u0" "$IN/u1" "$IN/u2" >"$IN/all.tab"
    learn_class_split texts given.tree all.tab u0 u1 u2
}

# An empty class, a class of one row (in the first range whatever the
# ranks), and a table that only the first rank holds rows of.
case_empty_and_one_range() {
    write_schemas
    : >"$IN/t0"
    printf '5 red 3 a1 7\n' >"$IN/t1"
    small_rows 4 50 lines >"$IN/t2"
    printf '\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n' >>"$IN/t1"
    cat "$IN/t1" "$IN/t2" >"$IN/all.tab"
    : >"$IN/none.tab"
    learn_class_split one given.tree all.tab t0 t1 t2
    same one.class_empty class schema classes given.tree none.tab
}

# Fewer rows than ranks: a rank with no rows at all still takes its part
# in every count, with counts of zero.
case_fewer_rows_than_ranks() {
    write_schemas
    printf '1 red 3 a1 7\n' >"$IN/t0"
    printf '50 blue 9 b2 1\n' >"$IN/t1"
    printf '30 green 2 c3 4\n' >"$IN/t2"
    cat "$IN/t0" "$IN/t1" "$IN/t2" >"$IN/all.tab"
    learn_class_split few given.tree all.tab t0 t1 t2
}

# A read error in the first rank's range and in the last one's: the same
# report, once, and status 1.
case_read_errors() {
    write_schemas
    small_rows 5 40 lines >"$IN/t0"
    small_rows 6 40 lines >"$IN/t2"
    { printf '1 red x a1 5\n'; small_rows 9 40 lines; } >"$IN/bad_first"
    { small_rows 9 40 lines; printf '1 red 2 a1\n'; } >"$IN/bad_last"
    { small_rows 9 40 lines; printf '1 red 2 a1 5 # a comment after the last row\n'; } >"$IN/comment_last"
    # two rows on a line of a table of a row a line: the table reader takes
    # it, the check does not
    { small_rows 9 20 lines; printf '1 red 2 a1 5 6 blue 7 b2 8\n'; small_rows 10 20 lines; } >"$IN/ragged_middle"
    # a quoted string over the cut of two ranks, a comment after the last
    # row: a range that begins inside a string cannot be checked alone
    printf '1\n s string 8\n' >"$IN/schema1"
    printf 'w\nw\nw\n"x\n"\n# c\n' >"$IN/string_over_cut"
    printf 'a\nb\n' >"$IN/words"
    for bad in bad_first bad_last comment_last ragged_middle; do
        same "err.$bad.learn" learn 1 schema classes out.tree t0 "$bad" t2
        same "err.$bad.class" class schema classes given.tree "$bad"
        same "err.$bad.split" split schema classes given.tree "$bad" o0 o1 o2
        same "err.$bad.cv" cv -k 3 schema classes t0 "$bad" t2
    done
    same err.string_over_cut learn 1 schema1 classes out.tree string_over_cut words words
    # faults the one-process command reports after its checks
    same err.output_is_input learn 1 schema classes t0 t0 t0 t2
    same err.wrong_table_count split schema classes given.tree t0 o0 o1
    same err.usage learn 1 schema classes out.tree
}

# The cases above with each rank's range read and checked by several
# threads in chunks of a few bytes, cut anywhere: inside quoted strings,
# comments and rows.
case_threads_chunks() {
    # One thread a rank: class and split keep the rows as cells.
    export SPRIG_THREADS=1
    echo "one thread a rank" >&2
    local c
    for c in small_tables cut_strings texts_over_lines read_errors; do
        rm -rf "$IN" && mkdir -p "$IN"
        "case_$c"
        check_same
    done
    export SPRIG_THREADS=3
    local cb
    for cb in 5 13 64; do
        export SPRIG_CHUNK_BYTES=$cb
        echo "chunks of $cb bytes" >&2
        local c
        for c in small_tables cut_strings texts_over_lines empty_and_one_range fewer_rows_than_ranks read_errors; do
            rm -rf "$IN" && mkdir -p "$IN"
            "case_$c"
            check_same
        done
    done
}

case_bench_100k() {
    "$GEN" 100000 "$IN" >/dev/null || { fail "gen_data"; return; }
    rm -f "$IN/all.csv"
    learn_class_split bench rule.tree all.tab tab0 tab1 tab2
    same bench.cv cv -k 5 schema classes tab0 tab1 tab2
    # The learner's counts are summed a tree level at a time: one sum for
    # the root's rows per class, then one for each level of tests.
    local d=$WORK/sums
    run "$d" "$MPIRUN" -q --oversubscribe -np 3 -x SPRIG_MPI_STATS=1 -- learn 1 schema classes out.tree tab0 tab1 tab2
    local got
    got=$(grep '^mpi-steps: count sums per level:' "$d/.stderr")
    [ "$got" = "mpi-steps: count sums per level: 1 1 1 1" ] || fail "sums per level: '$got'"
}

# The count sums of ranks on several machines (packed, in a butterfly
# that folds in the ranks past a power of two) on this one: learn and cv
# give what one process gives, with 3 ranks too.
case_packed_sums() {
    export SPRIG_MPI_PACKED_SUMS=1
    "$GEN" 100000 "$IN" >/dev/null || { fail "gen_data"; return; }
    rm -f "$IN/all.csv" "$IN/all.tab"
    same packed.learn learn 1 schema classes out.tree tab0 tab1 tab2
    same packed.learn_deep learn --depth 6 --min-leaf 2 1 schema classes out.tree tab0 tab1 tab2
    same packed.cv cv -k 3 schema classes tab0 tab1 tab2
    check_same
    rm -rf "$IN" && mkdir -p "$IN"
    case_small_tables
}

# A rank killed during learning; a file missing on one rank; a file of
# another size on one rank. Each rank starts in a directory of its own, so
# that the same names show it other files.
case_faults() {
    "$GEN" 20000 "$IN" >/dev/null || { fail "gen_data"; return; }
    rm -f "$IN/all.csv"
    local d=$WORK/kill
    rm -rf "$d" && cp -r "$IN" "$d"
    (cd "$d" && SPRIG_MPI_KILL_RANK=1 "$MPIRUN" --oversubscribe -np 3 -x SPRIG_MPI_KILL_RANK \
        "$SPRIG" learn 1 schema classes out.tree tab0 tab1 tab2 >.stdout 2>.stderr; echo $? >.status)
    [ "$(cat "$d/.status")" != 0 ] || fail "a killed rank: status 0"
    [ ! -e "$d/out.tree" ] || fail "a killed rank: the tree file was written"
    ls -a "$d" | grep -q '^\.out\.tree\.' && fail "a killed rank: a temporary file is left"
    grep -q 'rank 1' "$d/.stderr" || { fail "a killed rank: no message names rank 1"; cat "$d/.stderr" >&2; }

    for fault in missing size; do
        d=$WORK/$fault
        rm -rf "$d"
        mkdir -p "$d"
        for r in 0 1 2; do cp -r "$IN" "$d/r$r"; done
        if [ $fault = missing ]; then
            rm "$d/r2/tab1"
            want="learn: rank 2 couldn't open tab1 for reading: No such file or directory"
        else
            head -c 1000 "$IN/tab1" >>"$d/r1/tab1"
            want="learn: rank 1 sees tab1 with $(wc -c <"$d/r1/tab1") bytes, rank 0 with $(wc -c <"$IN/tab1"); every process must see the same files"
        fi
        (cd "$d" && "$MPIRUN" -q --oversubscribe -np 3 sh -c 'cd r${OMPI_COMM_WORLD_RANK:-$PMI_RANK} && exec "$0" "$@"' \
            "$SPRIG" learn 1 schema classes out.tree tab0 tab1 tab2 >.stdout 2>.stderr; echo $? >.status)
        [ "$(cat "$d/.status")" = 1 ] || fail "$fault file: status $(cat "$d/.status"), not 1"
        [ "$(cat "$d/.stderr")" = "$want" ] || { fail "$fault file: the message is not '$want':"; cat "$d/.stderr" >&2; }
        for r in 0 1 2; do [ ! -e "$d/r$r/out.tree" ] || fail "$fault file: a tree was written"; done
    done
}

if ! declare -F "case_$CASE" >/dev/null; then
    echo "check_mpi: no case $CASE" >&2
    exit 2
fi
"case_$CASE"
check_same
if [ $failures -gt 0 ]; then
    echo "$failures failure(s) in $CASE" >&2
    exit 1
fi
echo "$CASE: every run the same as one process"
