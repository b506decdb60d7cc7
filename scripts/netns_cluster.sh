#!/usr/bin/env bash
# A cluster rehearsed on one machine: hosts as network namespaces, each
# with a network device of its own (a tap device) on a virtual switch, each
# link delayed, and Open MPI told how to start processes on them. Needs
# root, iproute2, vde2 and Open MPI (bench/run_cluster.sh installs the
# first two).
#
#   bash scripts/netns_cluster.sh up N [DELAY_MS]   N hosts (at most 250)
#   bash scripts/netns_cluster.sh down              everything removed
#
# Host k (1..N) is the namespace ${TAG}k with the address NET.k (a /24).
# Its tap device is plugged into a switch of its own, and that switch is
# joined to the central switch by a link that holds every frame DELAY_MS
# milliseconds (default 0.2) each way (bench/link_delay between two
# vde_plugs), so a frame between two hosts passes two delays. `up` leaves
# in DIR:
#   hosts        the host file: one address per line, slots=1
#   enter        enter NAMESPACE COMMAND...: runs a command on that host
#   agent        Open MPI's remote shell (--mca plm_rsh_agent): it runs the
#                command on the host of the address it is given
#   mpirun-args  the settings for mpirun: the host file, the agent, TCP
#                between the hosts on their network only
# Start mpirun on host 1 (DIR/enter ${TAG}1 mpirun $(cat DIR/mpirun-args)
# ...): it is the machine the job is started from. /etc/hosts is left alone.
#
# Environment: SPRIG_CLUSTER_NET (default 10.213.7), SPRIG_CLUSTER_TAG
# (default sprigc), SPRIG_CLUSTER_DIR (default /run/sprig-cluster),
# SPRIG_CLUSTER_LINK (the link program; default build/bench/link_delay of
# this tree).
set -u
NET=${SPRIG_CLUSTER_NET:-10.213.7}
TAG=${SPRIG_CLUSTER_TAG:-sprigc}
DIR=${SPRIG_CLUSTER_DIR:-/run/sprig-cluster}
HERE=$(cd "$(dirname "$0")" && pwd)
LINK=${SPRIG_CLUSTER_LINK:-$HERE/../build/bench/link_delay}

say() { echo "netns_cluster: $*" >&2; }

# The namespaces of this tag, those left by an earlier run too.
namespaces() { ip netns list 2>/dev/null | awk -v t="$TAG" '$1 ~ "^" t "[0-9]+$" { print $1 }'; }

down() {
    local ns f pids
    # The hosts' processes first (ranks, Open MPI's daemons, mpirun), then
    # the links and switches, then the namespaces (their devices go with
    # them).
    for ns in $(namespaces); do
        pids=$(ip netns pids "$ns" 2>/dev/null)
        [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    done
    if [ -d "$DIR" ]; then
        for f in "$DIR"/*.pgrp; do [ -f "$f" ] && kill -9 -- "$(cat "$f")" 2>/dev/null; done
        for f in "$DIR"/*.pid; do [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null; done
    fi
    for ns in $(namespaces); do ip netns del "$ns" 2>/dev/null; done
    ip -br link 2>/dev/null | awk -v t="$TAG" '$1 ~ "^" t "[0-9]+$" { print $1 }' |
        while read -r dev; do ip link del "$dev" 2>/dev/null; done
    rm -rf "$DIR"
    return 0
}

# Waits until the switch of socket directory $1 takes plugs.
wait_switch() {
    local i
    for i in $(seq 1 500); do
        [ -S "$1/ctl" ] && return 0
        sleep 0.02
    done
    say "the switch $1 did not start"
    return 1
}

# Waits until a process holds the tap device $1 open.
wait_carrier() {
    local i
    for i in $(seq 1 500); do
        [ "$(cat "/sys/class/net/$1/carrier" 2>/dev/null)" = 1 ] && return 0
        sleep 0.02
    done
    say "no switch took the tap device $1"
    return 1
}

up() {
    local n=$1 delay=$2 k ns
    case $n in ''|*[!0-9]*) say "up wants a number of hosts"; return 2 ;; esac
    if [ "$n" -lt 1 ] || [ "$n" -gt 250 ]; then say "1 to 250 hosts"; return 2; fi
    if [ "$(id -u)" != 0 ]; then say "needs root (network namespaces)"; return 2; fi
    for c in ip vde_switch vde_plug dpipe; do
        command -v "$c" >/dev/null || { say "$c is missing (Debian: iproute2, vde2)"; return 2; }
    done
    [ -x "$LINK" ] || { say "no link program $LINK (cmake --build build --target bench_link_delay)"; return 2; }
    down
    mkdir -p "$DIR" || return 1
    vde_switch -s "$DIR/center" -d -p "$DIR/center.pid" || return 1
    wait_switch "$DIR/center" || return 1
    for k in $(seq 1 "$n"); do
        ns=$TAG$k
        ip netns add "$ns" || return 1
        ip tuntap add dev "$ns" mode tap || return 1
        vde_switch -s "$DIR/sw$k" -t "$ns" -d -p "$DIR/sw$k.pid" || return 1
        wait_switch "$DIR/sw$k" || return 1
        # The switch holds the tap device open (it has a carrier then); the
        # device moves into the host, the switch stays outside it.
        ip link set "$ns" up || return 1
        wait_carrier "$ns" || return 1
        ip link set "$ns" netns "$ns" || return 1
        ip -n "$ns" addr add "$NET.$k/24" dev "$ns" || return 1
        ip -n "$ns" link set "$ns" up || return 1
        ip -n "$ns" link set lo up || return 1
        dpipe -d -P "$DIR/link$k.pgrp" vde_plug "$DIR/sw$k" = "$LINK" "$delay" = vde_plug "$DIR/center" ||
            return 1
    done
    : >"$DIR/hosts"
    # Each host has a name of its own too (a namespace of names): Open MPI
    # knows its daemons by the names they report, and daemons that all
    # report this machine's name now and then leave mpirun waiting for
    # ever.
    {
        echo '#!/bin/sh'
        echo '# enter NAMESPACE COMMAND [ARG...]: runs the command on that host.'
        echo 'ns=$1; shift'
        echo 'exec ip netns exec "$ns" unshare --uts /bin/sh -c '"'"'hostname "$0" && exec "$@"'"'"' "$ns" "$@"'
    } >"$DIR/enter"
    {
        echo '#!/bin/sh'
        echo '# Open MPI remote shell: HOST COMMAND..., run on the host of that address.'
        echo 'host=$1; shift'
        echo 'case $host in'
        for k in $(seq 1 "$n"); do
            echo "    $NET.$k) ns=$TAG$k ;;"
            echo "$NET.$k slots=1" >>"$DIR/hosts"
        done
        echo '    *) echo "agent: no host $host" >&2; exit 255 ;;'
        echo 'esac'
        echo "exec $DIR/enter \"\$ns\" /bin/sh -c \"\$*\""
    } >"$DIR/agent"
    chmod +x "$DIR/enter"
    chmod +x "$DIR/agent"
    echo "--hostfile $DIR/hosts --mca plm_rsh_agent $DIR/agent --mca plm_rsh_no_tree_spawn 1" \
        "--mca pml ob1 --mca btl tcp,self --mca btl_tcp_if_include $NET.0/24" \
        "--mca oob_tcp_if_include $NET.0/24" >"$DIR/mpirun-args"
    # Every host answers: a connection to a closed port is refused at once.
    for k in $(seq 2 "$n"); do
        local ok=0 i
        for i in $(seq 1 600); do
            if ip netns exec "${TAG}1" bash -c "exec 3<>/dev/tcp/$NET.$k/9" 2>&1 | grep -q refused; then
                ok=1
                break
            fi
            sleep 0.05
        done
        [ $ok = 1 ] || { say "host $NET.$k does not answer"; return 1; }
    done
    return 0
}

case ${1:-} in
    up) up "${2:-}" "${3:-0.2}" || { st=$?; down; exit $st; } ;;
    down) down ;;
    *) echo "usage: bash scripts/netns_cluster.sh up N [DELAY_MS] | down" >&2; exit 2 ;;
esac
