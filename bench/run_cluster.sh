#!/usr/bin/env bash
# Benchmark of a cluster rehearsed on this machine: hosts as network
# namespaces on a virtual switch, every link delayed (scripts/netns_cluster.sh),
# Open MPI starting one rank on each host and the ranks talking TCP between
# the hosts only. learn, class and split run on 4 hosts x 2 threads and on
# 8 hosts x 1 thread beside one process of 8 threads; every output must be
# that of one process byte for byte. Then one host is killed in the middle
# of a learn: the job must end with a message naming that host and leave no
# output.
#
#   bash bench/run_cluster.sh BUILD_DIR        (as root: network namespaces)
#
# BUILD_DIR is a Release build tree built with MPI. The bench installs
# iproute2 and vde2 from Debian's packages when they are missing (Open MPI
# comes with `make deps`). Environment:
#   SPRIG_BENCH_CLUSTER_ROWS   rows of the data set (default 16M)
#   SPRIG_BENCH_CLUSTER_DELAY  milliseconds each link holds a frame, each
#                              way (default 0.2)
#   SPRIG_BENCH_CLUSTER_KILL   "no": the killed host is left out
#   SPRIG_BENCH_RUNS           runs per setting, the settings taking turns;
#                              medians are reported (default 3)
#   SPRIG_BENCH_DATA           data cache, shared with bench/run.sh (default
#                              BUILD_DIR/bench-data; a cache made before, such
#                              as /work/bench-data, is used as it is when the
#                              generator has not changed)
#   SPRIG_CLUSTER_NET, SPRIG_CLUSTER_TAG, SPRIG_CLUSTER_DIR
#                              the hosts' network, names and state
#                              (scripts/netns_cluster.sh)
#
# Prints a table of the times and the targets, each PASS, FAIL or NOTE; the
# exit status is 1 when a target fails. The namespaces, links and every
# process on the hosts are removed at the end, whatever happens.

set -u
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: bash bench/run_cluster.sh BUILD_DIR" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROWS=${SPRIG_BENCH_CLUSTER_ROWS:-16M}
DELAY=${SPRIG_BENCH_CLUSTER_DELAY:-0.2}
KILL=${SPRIG_BENCH_CLUSTER_KILL:-yes}
RUNS=${SPRIG_BENCH_RUNS:-3}
DATA=${SPRIG_BENCH_DATA:-$BUILD/bench-data}
WORK=$BUILD/bench-cluster
SPRIG=$BUILD/sprig
GEN=$BUILD/bench/gen_data
RUNSTAT=$BUILD/bench/runstat
export SPRIG_CLUSTER_NET=${SPRIG_CLUSTER_NET:-10.213.7}
export SPRIG_CLUSTER_TAG=${SPRIG_CLUSTER_TAG:-sprigc}
export SPRIG_CLUSTER_DIR=${SPRIG_CLUSTER_DIR:-/run/sprig-cluster}
export SPRIG_CLUSTER_LINK=$BUILD/bench/link_delay
NET=$SPRIG_CLUSTER_NET TAG=$SPRIG_CLUSTER_TAG DIR=$SPRIG_CLUSTER_DIR
CLUSTER=$HERE/../scripts/netns_cluster.sh
# The settings: hosts x threads, one rank a host.
SETTINGS="4x2 8x1"
CORES=8

say() { echo "bench-cluster: $*" >&2; }

if [ "$(id -u)" != 0 ]; then
    say "needs root: the hosts are network namespaces"
    exit 2
fi

# ---------------------------------------------------------------- set-up

want=""
for p in iproute2 vde2; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || want="$want $p"
done
if [ -n "$want" ]; then
    say "installing$want"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends $want >/dev/null ||
        { apt-get update >/dev/null && apt-get install -y --no-install-recommends $want >/dev/null; } ||
        { say "could not install$want"; exit 2; }
fi
MPIRUN=$(command -v mpirun || true)
if [ -z "$MPIRUN" ]; then
    say "mpirun not found (make deps installs openmpi-bin)"
    exit 2
fi
if [ ! -x "$GEN" ] || [ ! -x "$RUNSTAT" ] || [ ! -x "$SPRIG" ] || [ ! -x "$SPRIG_CLUSTER_LINK" ]; then
    cmake --build "$BUILD" --target sprig bench_gen_data bench_runstat bench_link_delay >&2 || exit 2
fi
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export HWLOC_COMPONENTS=-pci,-linuxio HWLOC_PLUGINS_BLACKLIST=hwloc_pci,hwloc_gl,hwloc_opencl

rows_of() {
    case $1 in
        *k|*K) echo $(( ${1%?} * 1000 )) ;;
        *M|*m) echo $(( ${1%?} * 1000000 )) ;;
        *) echo "$1" ;;
    esac
}
# The cache of bench/run.sh: keyed by the generator's source.
GEN_STAMP=$(cksum < "$HERE/gen_data.cpp")
d=$DATA/$ROWS
if [ ! -f "$d/stamp" ] || [ "$(cat "$d/stamp")" != "$GEN_STAMP $ROWS " ]; then
    rm -rf "$d" && mkdir -p "$d" || exit 2
    say "generating $ROWS rows into $d"
    "$GEN" "$(rows_of "$ROWS")" "$d" >&2 || exit 2
    echo "$GEN_STAMP $ROWS " > "$d/stamp"
fi

rm -rf "$WORK"
mkdir -p "$WORK" || exit 2
w=$WORK

# Whatever happens from here on, the hosts go, and the run under way with
# them: every run is waited for in the background (`wait` gives way to a
# signal at once, where a command in the foreground would be waited for).
CHILD=
trap 'bash "$CLUSTER" down' EXIT
trap '[ -n "$CHILD" ] && kill -9 -- "$CHILD" 2>/dev/null; exit 130' INT TERM
# in_background COMMAND...: runs it, waits for it, gives its status.
in_background() {
    "$@" &
    CHILD=$!
    wait "$CHILD"
    local st=$?
    CHILD=
    return $st
}
bash "$CLUSTER" up 8 "$DELAY" || { say "the hosts could not be set up"; exit 2; }

# The round trip between two hosts: a connection to a closed port is
# refused at once, one round trip after it was asked for (200 of them, with
# the shell's own time for a refusal on one host taken off).
rtt_ms() {
    "$DIR/enter" "${TAG}1" bash -c '
        t0=$(date +%s%N); for i in $(seq 1 200); do (exec 3<>/dev/tcp/'"$1"'/9) 2>/dev/null; done
        t1=$(date +%s%N); echo $(( (t1 - t0) / 200 ))'
}
far=$(rtt_ms "$NET.2") near=$(rtt_ms "$NET.1")
RTT=$(awk -v a="$far" -v b="$near" 'BEGIN { printf "%.2f", (a - b) / 1e6 }')
say "round trip between two hosts: $RTT ms (links of $DELAY ms each way)"

# mpirun_args N: mpirun's settings for the first N hosts.
mpirun_args() {
    head -n "$1" "$DIR/hosts" > "$WORK/hosts.$1"
    sed "s|--hostfile [^ ]*|--hostfile $WORK/hosts.$1|" "$DIR/mpirun-args"
}

# ---------------------------------------------------------------- runs

# words CMD OUT: the command's words, OUT its output (a file, or a
# directory for split).
words() {
    case $1 in
        learn) echo learn 1 "$d/schema" "$d/classes" "$2" "$d/tab0" "$d/tab1" "$d/tab2" ;;
        class) echo class "$d/schema" "$d/classes" "$d/rule.tree" "$d/all.tab" ;;
        split) echo split "$d/schema" "$d/classes" "$d/rule.tree" "$d/all.tab" "$2/out0" "$2/out1" "$2/out2" ;;
    esac
}

# run_one CMD KEY ROUND: one run; its wall time appended to WORK/CMD.KEY.walls
# (round 0 warms the page cache and is not counted), its output compared
# with one process's. A setting that failed is not run again.
run_one() {
    local cmd=$1 key=$2 round=$3 out=$WORK/$1.$2.out st hosts threads
    [ -f "$WORK/$cmd.$key.failed" ] && return
    rm -rf "$out"
    [ "$cmd" = split ] && mkdir -p "$out"
    local stdout=/dev/null
    [ "$cmd" = class ] && stdout=$out
    sync
    if [ "$key" = one ]; then
        # shellcheck disable=SC2046
        in_background env SPRIG_THREADS=$CORES "$RUNSTAT" -o "$WORK/$cmd.$key.stat" "$SPRIG" \
            $(words "$cmd" "$out") > "$stdout" 2> "$WORK/$cmd.$key.err"
    else
        hosts=${key%x*} threads=${key#*x}
        # shellcheck disable=SC2046
        in_background "$RUNSTAT" -o "$WORK/$cmd.$key.stat" "$DIR/enter" "${TAG}1" "$MPIRUN" -q $(mpirun_args "$hosts") \
            -np "$hosts" --map-by node --bind-to none -x SPRIG_THREADS="$threads" \
            "$SPRIG" $(words "$cmd" "$out") > "$stdout" 2> "$WORK/$cmd.$key.err"
    fi
    st=$(tail -n 1 "$WORK/$cmd.$key.stat" | awk '{ print $5 }')
    if [ "$st" != 0 ]; then
        say "$cmd on $key failed (status $st): $(head -c 300 "$WORK/$cmd.$key.err")"
        touch "$WORK/$cmd.$key.failed"
        return
    fi
    if [ "$key" = one ]; then
        rm -rf "$WORK/$cmd.ref"
        mv "$out" "$WORK/$cmd.ref"
    else
        if ! diff -rq "$WORK/$cmd.ref" "$out" > /dev/null; then
            say "$cmd on $key: the output differs from one process's"
            touch "$WORK/$cmd.$key.differs"
        fi
        # written out and dropped from the page cache before the next run
        if [ -d "$out" ]; then "$RUNSTAT" -d "$out"/*; else "$RUNSTAT" -d "$out"; fi
        rm -rf "$out"
    fi
    [ "$round" = 0 ] || tail -n 1 "$WORK/$cmd.$key.stat" | awk '{ print $1 }' >> "$WORK/$cmd.$key.walls"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "fail"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

say "$ROWS rows; $RUNS runs of each setting"
for (( i = 0; i <= RUNS; i++ )); do
    for cmd in learn class split; do
        run_one "$cmd" one "$i"
        for s in $SETTINGS; do run_one "$cmd" "$s" "$i"; done
    done
done

# ---------------------------------------------------------------- a host lost

# A learn on 4 hosts x 2 threads, host 4 killed (every process on it) once
# its rank has started: the job ends, a message names the host, no tree.
kill_test() {
    local k=$WORK/kill victim=${TAG}4 addr=$NET.4 job st pids i
    rm -rf "$k" && mkdir -p "$k"
    # shellcheck disable=SC2046
    timeout 120 "$DIR/enter" "${TAG}1" "$MPIRUN" $(mpirun_args 4) -np 4 --map-by node --bind-to none \
        -x SPRIG_THREADS=2 "$SPRIG" $(words learn "$k/out.tree") > "$k/stdout" 2> "$k/stderr" &
    job=$!
    CHILD=$job
    for i in $(seq 1 500); do
        pids=$(ip netns pids "$victim")
        # shellcheck disable=SC2086
        [ -n "$pids" ] && ps -o comm= -p $(echo $pids | tr ' ' ',') | grep -qx sprig && break
        sleep 0.01
    done
    sleep 0.1
    pids=$(ip netns pids "$victim")
    # shellcheck disable=SC2086
    [ -n "$pids" ] && kill -9 $pids
    wait "$job"
    st=$?
    CHILD=
    KILL_STATUS=$st
    KILL_MSG=$(grep -F -m 1 "$addr" "$k/stderr")
    if [ "$st" = 124 ]; then
        verdict FAIL "host $addr killed: the job was still running after 120 s"
    elif [ "$st" = 0 ] || [ -z "$pids" ]; then
        verdict FAIL "host $addr killed: the job ended before the kill (status $st)"
    elif [ -e "$k/out.tree" ] || ls -a "$k" | grep -q '^\.out\.tree\.'; then
        verdict FAIL "host $addr killed: a tree or a temporary file was written"
    elif [ -z "$KILL_MSG" ]; then
        verdict FAIL "host $addr killed: no message names it (status $st): $(head -c 400 "$k/stderr")"
    else
        verdict PASS "host $addr killed: status $st, no tree, \"$KILL_MSG\""
    fi
}

# ---------------------------------------------------------------- report

fails=0
verdicts=()
verdict() {
    verdicts+=("$1: $2")
    [ "$1" = FAIL ] && fails=$((fails + 1))
}

{
    echo "$ROWS rows, hosts on one machine (one rank a host, TCP between hosts, links of $DELAY ms"
    echo "each way, round trip between two hosts $RTT ms); medians of $RUNS runs"
    printf '%-8s %-22s %9s %7s  %s\n' command setting seconds ratio output
    for cmd in learn class split; do
        one=$(median < "$WORK/$cmd.one.walls" 2>/dev/null)
        printf '%-8s %-22s %9s %7s  %s\n' "$cmd" "1 process x $CORES thr" "$one" 1.00 -
        for s in $SETTINGS; do
            wall=$(median < "$WORK/$cmd.$s.walls" 2>/dev/null)
            same=same
            [ -f "$WORK/$cmd.$s.differs" ] && same=differs
            [ -f "$WORK/$cmd.$s.failed" ] && same=failed
            awk -v c="$cmd" -v s="${s%x*} hosts x ${s#*x} thr" -v w="$wall" -v o="$one" -v same="$same" \
                'BEGIN { if (w == "fail" || o == "fail") r = "-"; else r = sprintf("%.2f", w / o)
                         printf "%-8s %-22s %9s %7s  %s\n", c, s, w, r, same }'
        done
    done
} | tee "$WORK/report.txt"
echo

for cmd in learn class split; do
    for s in $SETTINGS; do
        if [ -f "$WORK/$cmd.$s.failed" ]; then verdict FAIL "$cmd on $s: failed"
        elif [ -f "$WORK/$cmd.$s.differs" ]; then verdict FAIL "$cmd on $s: output differs from one process's"
        else verdict PASS "$cmd on $s: the bytes of one process"; fi
    done
done
# The targets are learn's: class and split hand every row they print to
# rank 0, which writes it, so every output byte crosses a link; they are
# shown beside one process, as notes.
for cmd in learn class split; do
    one=$(median < "$WORK/$cmd.one.walls" 2>/dev/null)
    for s in $SETTINGS; do
        wall=$(median < "$WORK/$cmd.$s.walls" 2>/dev/null)
        [ "$wall" = fail ] || [ "$one" = fail ] && continue
        limit=1.15
        [ "$s" = 8x1 ] && limit=1.4
        ratio=$(awk -v a="$wall" -v b="$one" 'BEGIN { printf "%.2f", a / b }')
        if [ "$cmd" != learn ]; then v=NOTE
        elif awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r <= l) }'; then v=PASS
        else v=FAIL; fi
        verdict $v "$cmd on ${s%x*} hosts x ${s#*x} threads: ${ratio}x one process of $CORES threads (target <= ${limit}x)"
    done
done
[ "$KILL" = no ] || kill_test
for v in "${verdicts[@]}"; do echo "$v"; done | tee -a "$WORK/report.txt"
[ $fails = 0 ]
