#!/usr/bin/env bash
# End-to-end throughput bench: iperf3 TCP through the tunnel (braidhub +
# braidpeer between network namespaces of their own) against the plain veth
# path of the same run, with one link and with N links, no rate limits.
# Reports goodput, the CPU time both programs spent per gigabit carried and
# the round trip added by the tunnel, as ratios to the baseline.
#   bench/e2e_throughput.sh [N_LINKS] [SECONDS]      (default 3 links, 10 s)
# Builds first (build/, or BUILD_DIR), then runs everything in a private
# namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-3}
T=${2:-10}
if [ -z "${BRAIDHUB_BENCH_INNER:-}" ]; then
    cmake -S . -B "${BUILD_DIR:-build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "${BUILD_DIR:-build}" -j"$(nproc)" --target braidhub braidpeer >/dev/null
    exec env BRAIDHUB_BENCH_INNER=1 unshare --net --mount --fork bash "$0" "$@"
fi
ip link set lo up
mount --make-rprivate / 2>/dev/null || true
mkdir -p /run/netns
mount -t tmpfs none /run/netns
export BRAIDHUB=$PWD/${BUILD_DIR:-build}/braidhub BRAIDPEER=$PWD/${BUILD_DIR:-build}/braidpeer SOURCE_DIR=$PWD
set +e
source tests/e2e/lib.bash

rates=()
for ((k = 0; k < N; k++)); do rates+=(0); done
e2e_init
e2e_links 1 "${rates[@]}"
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000" "PRINT_INFO 0"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 00000000be4c0001
e2e_wait 10 e2e_admitted 00000000be4c0001 || e2e_fail "client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "links not established"
e2e_wait 10 nsc 1 ping -c 1 -W 1 "$SERVER_TUN_ADDR" || e2e_fail "no echo through the tunnel"
PEER_PID=$E2E_PEER_PID_1
nss_bg iperf3 -s >"$E2E_DIR/iperf3-server.log" 2>&1 &
E2E_PIDS+=($!)
sleep 0.5

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
mbit() { python3 -c "import json,sys; d=json.load(sys.stdin); print('%.1f' % (d['end']['sum_received']['bits_per_second']/1e6))"; }
rtt() { nsc 1 ping -c 20 -i 0.05 -q "$1" | awk -F/ '/rtt|round-trip/ {print $5}'; }
# measure ADDR [iperf3 options]: "goodput_mbit cpu_s_per_gbit hub_share_percent"
# (CPU seconds of braidhub and braidpeer together per gigabit carried, and
# braidhub's part of them).
measure() {
    local addr=$1
    shift
    local h0 p0 h1 p1 g hz
    hz=$(getconf CLK_TCK)
    h0=$(cpu_ticks "$E2E_SERVER_PID") p0=$(cpu_ticks "$PEER_PID")
    g=$(nsc 1 timeout $((T + 20)) iperf3 -c "$addr" -t "$T" -J "$@" 2>/dev/null | mbit) || g=0
    h1=$(cpu_ticks "$E2E_SERVER_PID") p1=$(cpu_ticks "$PEER_PID")
    python3 -c "
g = $g; h = ($h1 - $h0) / $hz; p = ($p1 - $p0) / $hz
print('%.1f %.2f %.0f' % (g, (h + p) / (g * $T / 1000) if g > 0 else 0, 100 * h / (h + p) if h + p > 0 else 0))"
}

# Baseline: the plain veth path of link 0 (client veth to the server end).
base_addr="10.11.0.2"
read -r base_up _ <<<"$(measure "$base_addr")"
read -r base_down _ <<<"$(measure "$base_addr" -R)"
base_rtt=$(rtt "$base_addr")
read -r n_up n_up_cpu n_up_hub <<<"$(measure "$SERVER_TUN_ADDR")"
read -r n_down n_down_cpu n_down_hub <<<"$(measure "$SERVER_TUN_ADDR" -R)"
n_rtt=$(rtt "$SERVER_TUN_ADDR")
for ((k = 1; k < N; k++)); do e2e_peer_ctl 1 down "$k" >/dev/null; done
sleep 4
read -r one_up one_up_cpu one_up_hub <<<"$(measure "$SERVER_TUN_ADDR")"
read -r one_down one_down_cpu one_down_hub <<<"$(measure "$SERVER_TUN_ADDR" -R)"
one_rtt=$(rtt "$SERVER_TUN_ADDR")

ratio() { python3 -c "a, b = float('$1' or 0), float('$2' or 0); print('%.2f' % (a / b) if b else '-')"; }
echo
echo "end-to-end bench, $T s per run, unlimited veth links"
printf '%-26s %10s %10s %10s %12s %12s\n' path "up Mbit/s" "down" "rtt ms" "up/base" "down/base"
printf '%-26s %10s %10s %10s %12s %12s\n' "plain veth (baseline)" "$base_up" "$base_down" "$base_rtt" 1.00 1.00
printf '%-26s %10s %10s %10s %12s %12s\n' "tunnel, 1 link" "$one_up" "$one_down" "$one_rtt" \
    "$(ratio "$one_up" "$base_up")" "$(ratio "$one_down" "$base_down")"
printf '%-26s %10s %10s %10s %12s %12s\n' "tunnel, $N links" "$n_up" "$n_down" "$n_rtt" \
    "$(ratio "$n_up" "$base_up")" "$(ratio "$n_down" "$base_down")"
echo "CPU (braidhub + braidpeer) per Gbit carried, seconds (braidhub's share):"
echo "  1 link:  up $one_up_cpu ($one_up_hub %), down $one_down_cpu ($one_down_hub %)"
echo "  $N links: up $n_up_cpu ($n_up_hub %), down $n_down_cpu ($n_down_hub %)"
echo "round trip added by the tunnel: $(python3 -c "print('%.3f ms' % (float('${one_rtt:-0}') - float('${base_rtt:-0}')))") (1 link)"
