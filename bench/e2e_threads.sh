#!/usr/bin/env bash
# Where the CPU of both tunnel ends goes under load: one iperf3 TCP run each
# way through braidhub + braidpeer over N unlimited veth links, with the
# goodput, the core-seconds per Gbit/s carried of each program, braidhub's
# voluntary context switches per 1400-byte packet, and the CPU share and
# context switches of every thread of both (from /proc/PID/task) that used
# more than 1 % of a core.
#
#   bench/e2e_threads.sh [N_LINKS] [SECONDS] [up|down|both]    (default 1 link, 8 s, both)
#   VS_BUILD=DIR bench/e2e_threads.sh ...   the same runs with DIR's binaries
#                                           after each run of ours, in turns
#   REPEATS=K                               K turns (default 1)
#   PERF=1                                  perf record -g of braidhub and of braidpeer, a
#                                           file each per run in PERF_DIR (default the
#                                           build folder)
# Builds first (build/, or BUILD_DIR), then runs everything in a private
# namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-1}
T=${2:-8}
DIRS=${3:-both}
B=${BUILD_DIR:-build}
if [ -z "${BRAIDHUB_BENCH_INNER:-}" ]; then
    cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$B" -j"$(nproc)" --target braidhub braidpeer >/dev/null
    exec env BRAIDHUB_BENCH_INNER=1 unshare --net --mount --fork bash "$0" "$@"
fi
ip link set lo up
mount --make-rprivate / 2>/dev/null || true
mkdir -p /run/netns
mount -t tmpfs none /run/netns
case $B in /*) ;; *) B=$PWD/$B ;; esac
export SOURCE_DIR=$PWD
set +e
source tests/e2e/lib.bash
HZ=$(getconf CLK_TCK)

# threads PID: "tid name ticks voluntary involuntary" per thread
threads() {
    local t
    for t in /proc/$1/task/*; do
        echo "${t##*/} $(tr ' ' _ <"$t/comm") $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null || echo 0)" \
            "$(awk '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2} END {print v + 0, n + 0}' \
                "$t/status" 2>/dev/null || echo 0 0)"
    done
}
# report LABEL GOODPUT WHO BEFORE AFTER: the per-thread lines of one program
report() {
    join <(sort "$4") <(sort "$5") | awk -v T="$T" -v HZ="$HZ" -v who="$3" '
        { c = ($7 - $3) / HZ / T; if (c > 0.01) printf "    %-4s tid %-8s %-12s %5.2f core  %8d vcs %8d nvcs\n", who, $1, $2, c, $8 - $4, $9 - $5 }'
}
total() { join <(sort "$1") <(sort "$2") | awk '{s += $7 - $3; v += $8 - $4} END {print s + 0, v + 0}'; }

# run LABEL BUILD_DIR: one server and client, a run each way
run() {
    local label=$1 dir=$2 k rates=() tag
    export BRAIDHUB=$dir/braidhub BRAIDPEER=$dir/braidpeer
    for ((k = 0; k < N; k++)); do rates+=(0); done
    e2e_init
    e2e_links 1 "${rates[@]}"
    e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000" "PRINT_INFO 0"
    e2e_start_server "$E2E_DIR/server.ini"
    e2e_start_peer 1 00000000be4c0001
    e2e_wait 10 e2e_admitted 00000000be4c0001 || e2e_fail "client not admitted"
    e2e_wait 10 e2e_links_up 1 || e2e_fail "links not established"
    e2e_wait 10 nsc 1 ping -c 1 -W 1 "$SERVER_TUN_ADDR" || e2e_fail "no echo through the tunnel"
    nss_bg iperf3 -s >"$E2E_DIR/iperf3-server.log" 2>&1 &
    E2E_PIDS+=($!)
    sleep 0.5
    local hub=$E2E_SERVER_PID peer=$E2E_PEER_PID_1
    for tag in up down; do
        [ "$DIRS" = both ] || [ "$DIRS" = "$tag" ] || continue
        local opt=() pp=
        [ "$tag" = down ] && opt=(-R)
        threads "$hub" >"$E2E_DIR/h0"
        threads "$peer" >"$E2E_DIR/p0"
        if [ "${PERF:-0}" = 1 ]; then
            perf record -g -F 499 -o "${PERF_DIR:-$B}/perf-$label-$tag.data" -p "$hub" -- sleep $((T - 1)) >/dev/null 2>&1 &
            pp=$!
            perf record -g -F 499 -o "${PERF_DIR:-$B}/perf-$label-$tag-peer.data" -p "$peer" -- sleep $((T - 1)) >/dev/null 2>&1 &
            pp="$pp $!"
        fi
        local g
        g=$(nsc 1 timeout $((T + 20)) iperf3 -c "$SERVER_TUN_ADDR" -t "$T" -J "${opt[@]}" 2>/dev/null | python3 -c "
import json, sys
try: print('%.1f' % (json.load(sys.stdin)['end']['sum_received']['bits_per_second'] / 1e6))
except Exception: print(0)")
        [ -n "$pp" ] && wait $pp
        threads "$hub" >"$E2E_DIR/h1"
        threads "$peer" >"$E2E_DIR/p1"
        read -r ht hv <<<"$(total "$E2E_DIR/h0" "$E2E_DIR/h1")"
        read -r pt _ <<<"$(total "$E2E_DIR/p0" "$E2E_DIR/p1")"
        python3 -c "
g = $g; gb = g * $T / 1000; pkts = g * 1e6 * $T / 8 / 1400
print('%-5s %-4s %d link(s): %7.1f Mbit/s  core-s per Gbit: braidhub %.3f braidpeer %.3f  braidhub vcs/packet %.3f' % (
    '$label', '$tag', $N, g, $ht / $HZ / gb if gb else 0, $pt / $HZ / gb if gb else 0, $hv / pkts if pkts else 0))"
        report "$label" "$g" hub "$E2E_DIR/h0" "$E2E_DIR/h1"
        report "$label" "$g" peer "$E2E_DIR/p0" "$E2E_DIR/p1"
        [ -n "$pp" ] && echo "    profiles: ${PERF_DIR:-$B}/perf-$label-$tag.data, braidpeer's perf-$label-$tag-peer.data"
    done
    e2e_cleanup >/dev/null 2>&1
    E2E_PIDS=()
    E2E_NS=()
}

for ((r = 1; r <= ${REPEATS:-1}; r++)); do
    run ours "$B"
    [ -n "${VS_BUILD:-}" ] && run vs "$VS_BUILD"
done
exit 0
