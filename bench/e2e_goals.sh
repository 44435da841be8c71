#!/usr/bin/env bash
# Data-path goals in one run, against the plain veth path of the same run:
#   1. one unlimited link: goodput each way, and braidhub's CPU per Gbit/s
#   2. three unlimited links: at least the one-link goodput
#   3. 16 clients at once (one link each) against one client
#   4. per-packet cost of the two hot paths (the micro-benchmarks, if built)
#   5. round trip through the tunnel at no load: median and 99th percentile
# plus a flat profile of braidhub under one-link load each way, and how busy
# each of its threads was in the one-link and many-clients runs.
#
#   bench/e2e_goals.sh [SECONDS] [CLIENTS]       (default 8 s per run, 16 clients)
#   taskset -c 0,1 bench/e2e_goals.sh             (the same on two cores)
#   taskset -c 0-7 bench/e2e_goals.sh             (eight cores, as the many-clients goal is stated)
# Prints a table and writes JSON to $GOALS_JSON (default build/e2e_goals.json).
# GOALS_SET="KEY value;KEY value" adds server settings (e.g. "TUN_QUEUES 4");
# GOALS_PEER_OPTS="..." adds braidpeer options (e.g. "--no-link-offload").
# GOALS_BINARIES=DIR measures another build's braidhub, braidpeer and micro-benchmarks
# (an older commit's, say; nothing is built then) with this bench.
# PERF=0 skips the profile; PERF_MANY=1 records braidhub (perf -g; PERF_MANY=dwarf: whole
# stacks through libraries built without frame pointers) in the many-clients runs
# into $B/many.perf.data and $B/many-R.perf.data.  Builds first (build/, or BUILD_DIR), then runs
# everything in a private namespace.
#
#  client netns j (1 .. CLIENTS)                server netns
#  iperf3 -c --> cin0 --> braidpeer --> cwan0 -> veth ====> braidhub (wan0..2) --> bh0 --> iperf3 -s
#  client 1 has three links (cwan0..2), the others one each (cwan0, to wan0)
set -euo pipefail
cd "$(dirname "$0")/.."
T=${1:-8}
NCLIENTS=${2:-16}
B=${BUILD_DIR:-build}
[ -n "${GOALS_BINARIES:-}" ] && B=$GOALS_BINARIES
if [ -z "${BRAIDHUB_BENCH_INNER:-}" ] && [ -n "${GOALS_BINARIES:-}" ]; then
    exec env BRAIDHUB_BENCH_INNER=1 unshare --net --mount --fork bash "$0" "$@"
fi
if [ -z "${BRAIDHUB_BENCH_INNER:-}" ]; then
    cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$B" -j"$(nproc)" --target braidhub braidpeer >/dev/null
    cmake --build "$B" -j"$(nproc)" --target data_recv_bench downstream_bench >/dev/null 2>&1 || true
    exec env BRAIDHUB_BENCH_INNER=1 unshare --net --mount --fork bash "$0" "$@"
fi
ip link set lo up
mount --make-rprivate / 2>/dev/null || true
mkdir -p /run/netns
mount -t tmpfs none /run/netns
B=$(cd "$B" && pwd)
export BRAIDHUB=$B/braidhub BRAIDPEER=$B/braidpeer SOURCE_DIR=$PWD
OUT_JSON=${GOALS_JSON:-$B/e2e_goals.json}
set +e
source tests/e2e/lib.bash

# Clients 2 .. CLIENTS: one unlimited link each, on an address plan of their
# own (10.(100+j).0.0/24 for the veth pair, 10.(140+j).0.2 as link source).
extra_client() {
    local j=$1 ns="${E2E_TAG}c$1"
    local ca="10.$((100 + j)).0.1" sa="10.$((100 + j)).0.2" src="10.$((140 + j)).0.2"
    e2e_ns_add "$ns"
    ip link add c0 netns "$ns" type veth peer name "s${j}_0" netns "$NS_S" || e2e_fail "no veth for client $j"
    nsc "$j" ip addr add "$ca/24" dev c0
    nsc "$j" ip link set c0 up
    nss ip addr add "$sa/24" dev "s${j}_0"
    nss ip link set "s${j}_0" up
    nsc "$j" ip tuntap add dev cwan0 mode tun
    nsc "$j" ip link set cwan0 up
    nsc "$j" ip route add "$src/32" dev cwan0
    nsc "$j" ip route add 10.2.0.1/32 via "$sa" dev c0
    nss ip route add "$src/32" via "$ca" dev "s${j}_0"
    nsc "$j" ip tuntap add dev cin0 mode tun
    nsc "$j" ip addr add "10.200.0.$((1 + j))/24" dev cin0
    nsc "$j" ip link set cin0 mtu 1400 up
    local id
    id=$(printf '00000000be4c%04x' "$j")
    nsc_bg "$j" "$BRAIDPEER" --id "$id" --tun cin0 --addr "10.200.0.$((1 + j))" --ctl "$E2E_DIR/peer$j.ctl" \
        --stats "$E2E_DIR/peer$j.json" --link "dev=cwan0,src=$src,dst=10.2.0.1,port=5000,sport=40000" \
        ${GOALS_PEER_OPTS:-} \
        >"$E2E_DIR/peer$j.log" 2>&1 &
    E2E_PIDS+=($!)
    eval "E2E_PEER_PID_$j=$!"
}

e2e_init
e2e_links 1 0 0 0
extra_set=()
IFS=';' read -r -a extra_set <<<"${GOALS_SET:-}"
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000" "PRINT_INFO 0" "${extra_set[@]}"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 00000000be4c0001 ${GOALS_PEER_OPTS:-}
e2e_wait 10 e2e_admitted 00000000be4c0001 || e2e_fail "client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "links not established"
e2e_wait 10 nsc 1 ping -c 1 -W 1 "$SERVER_TUN_ADDR" || e2e_fail "no echo through the tunnel"
for ((j = 1; j <= NCLIENTS; j++)); do
    nss_bg iperf3 -s -p $((5200 + j)) >"$E2E_DIR/iperf3-$j.log" 2>&1 &
    E2E_PIDS+=($!)
done
sleep 0.5

HZ=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Per-thread CPU of braidhub (threads carry their role in their name): a
# snapshot "name ticks" per thread, and the busy share of each thread named in
# two snapshots over SECONDS as "name=percent,..." (busiest first).
threads_snap() {
    local f
    for f in /proc/"$E2E_SERVER_PID"/task/*; do
        echo "$(basename "$f") $(tr ' ' _ <"$f/comm") $(awk '{print $14 + $15}' "$f/stat")"
    done 2>/dev/null
}
threads_busy() {
    python3 -c "
import sys
a = {l.split()[0]: int(l.split()[2]) for l in open(sys.argv[1]) if len(l.split()) == 3}
b = [l.split() for l in open(sys.argv[2]) if len(l.split()) == 3]
out = sorted(((int(t) - a.get(tid, int(t))) * 100.0 / $HZ / float(sys.argv[3]), n) for tid, n, t in b)
print(','.join('%s=%.0f' % (n, p) for p, n in reversed(out) if p >= 1))" "$1" "$2" "$3"
}
# Context switches of all braidhub threads together and the packets through
# the server's tunnel device (both ways): "voluntary involuntary packets".  A
# voluntary switch is a thread going to sleep (in poll, a lock, a full
# device), each one a wake-up to come.
switches_snap() {
    local f v=0 i=0 a b
    for f in /proc/"$E2E_SERVER_PID"/task/*/status; do
        read -r a b < <(awk '/^voluntary_ctxt/ {v = $2} /^nonvoluntary_ctxt/ {i = $2} END {print v + 0, i + 0}' "$f" 2>/dev/null)
        v=$((v + ${a:-0})) i=$((i + ${b:-0}))
    done
    echo "$v $i $(($(nss cat /sys/class/net/bh0/statistics/rx_packets) + $(nss cat /sys/class/net/bh0/statistics/tx_packets)))"
}
# Per packet through the tunnel device between two snapshots: "voluntary involuntary".
switches_per_packet() {
    python3 -c "
a, b = [int(x) for x in '$1'.split()], [int(x) for x in '$2'.split()]
n = b[2] - a[2]
print('%.3f %.3f' % ((b[0] - a[0]) / n, (b[1] - a[1]) / n) if n > 0 else '0 0')"
}
mbit() { python3 -c "import json,sys
try: print('%.1f' % (json.load(sys.stdin)['end']['sum_received']['bits_per_second']/1e6))
except Exception: print(0)"; }
# measure J ADDR [iperf3 options]: "goodput_mbit hub_core_per_gbit peer_core_per_gbit"
measure() {
    local j=$1 addr=$2
    shift 2
    local pid h0 p0 h1 p1 g s0
    pid=$(eval echo "\$E2E_PEER_PID_$j")
    h0=$(cpu_ticks "$E2E_SERVER_PID") p0=$(cpu_ticks "$pid")
    threads_snap >"$E2E_DIR/threads0"
    s0=$(switches_snap)
    g=$(nsc "$j" timeout $((T + 20)) iperf3 -c "$addr" -p $((5200 + j)) -t "$T" -J "$@" 2>/dev/null | mbit)
    h1=$(cpu_ticks "$E2E_SERVER_PID") p1=$(cpu_ticks "$pid")
    threads_snap >"$E2E_DIR/threads1"
    switches_per_packet "$s0" "$(switches_snap)" >"$E2E_DIR/switches.last"
    threads_busy "$E2E_DIR/threads0" "$E2E_DIR/threads1" "$T" >"$E2E_DIR/threads.last"
    python3 -c "
g = $g; gb = g * $T / 1000
print('%.1f %.3f %.3f' % (g, ($h1 - $h0) / $HZ / gb if gb else 0, ($p1 - $p0) / $HZ / gb if gb else 0))"
}
# many N [iperf3 options]: total goodput of clients 1 .. N at once, and
# braidhub's CPU per Gbit/s carried: "total_mbit hub_core_per_gbit"
many() {
    local n=$1
    shift
    local h0 h1 j pids=() p0 p1 c0 c1 pp="" s0
    h0=$(cpu_ticks "$E2E_SERVER_PID")
    p0=$(peers_ticks "$n") c0=$(cpus_busy)
    threads_snap >"$E2E_DIR/threads0"
    s0=$(switches_snap)
    if [ "${PERF_MANY:-0}" != 0 ]; then
        local cg=-g
        [ "$PERF_MANY" = dwarf ] && cg="--call-graph dwarf,16384"
        perf record $cg -F 499 -o "$B/many$*.perf.data" -p "$E2E_SERVER_PID" -- sleep $((T - 2)) >/dev/null 2>&1 &
        pp=$!
    fi
    for ((j = 1; j <= n; j++)); do
        nsc "$j" timeout $((T + 20)) iperf3 -c "$SERVER_TUN_ADDR" -p $((5200 + j)) -t "$T" -J "$@" \
            >"$E2E_DIR/many-$j.json" 2>/dev/null &
        pids+=($!)
    done
    wait "${pids[@]}"
    [ -n "$pp" ] && wait "$pp"
    h1=$(cpu_ticks "$E2E_SERVER_PID")
    p1=$(peers_ticks "$n") c1=$(cpus_busy)
    threads_snap >"$E2E_DIR/threads1"
    switches_per_packet "$s0" "$(switches_snap)" >"$E2E_DIR/switches.last"
    threads_busy "$E2E_DIR/threads0" "$E2E_DIR/threads1" "$T" >"$E2E_DIR/threads.last"
    local total=0 g
    for ((j = 1; j <= n; j++)); do
        g=$(mbit <"$E2E_DIR/many-$j.json")
        total=$(python3 -c "print($total + $g)")
    done
    python3 -c "
g = $total; gb = g * $T / 1000
print('%.1f %.3f %.2f %.2f' % (g, ($h1 - $h0) / $HZ / gb if gb else 0, ($p1 - $p0) / $HZ / $T, ($c1 - $c0) / $HZ / $T))"
}
# The CPU ticks of braidpeer clients 1 .. N together.
peers_ticks() {
    local j s=0 pid
    for ((j = 1; j <= $1; j++)); do
        pid=$(eval echo "\$E2E_PEER_PID_$j")
        s=$((s + $(cpu_ticks "$pid")))
    done
    echo "$s"
}
# Busy ticks (all but idle and iowait) of the CPUs this bench may run on.
cpus_busy() {
    python3 -c "
import os
cpus = os.sched_getaffinity(0)
t = 0
for l in open('/proc/stat'):
    w = l.split()
    if w[0].startswith('cpu') and w[0] != 'cpu' and int(w[0][3:]) in cpus:
        v = [int(x) for x in w[1:]]
        t += sum(v) - v[3] - v[4]
print(t)"
}
# rtt ADDR: "median_ms p99_ms" over 200 pings 10 ms apart
rtt() {
    nsc 1 ping -c 200 -i 0.01 "$1" 2>/dev/null | python3 -c "
import re, sys
v = sorted(float(m.group(1)) for m in re.finditer(r'time=([0-9.]+)', sys.stdin.read()))
print('%.3f %.3f' % (v[len(v) // 2], v[min(len(v) - 1, int(len(v) * 0.99))]) if v else '0 0')"
}
# profile NAME [iperf3 options]: braidhub's flat profile under one-link load
profile() {
    local name=$1
    shift
    perf record -F 999 -o "$E2E_DIR/$name.data" -p "$E2E_SERVER_PID" -- sleep $((T - 2)) >/dev/null 2>&1 &
    local pp=$!
    nsc 1 timeout $((T + 20)) iperf3 -c "$SERVER_TUN_ADDR" -p 5201 -t "$T" "$@" >/dev/null 2>&1
    wait $pp
    perf report -i "$E2E_DIR/$name.data" --no-children --sort sym --stdio 2>/dev/null |
        awk '/^ +[0-9.]+%/ {print; if (++n == 12) exit}' >"$E2E_DIR/$name.txt"
    perf report -i "$E2E_DIR/$name.data" --no-children --sort dso --stdio 2>/dev/null |
        awk '/^ +[0-9.]+%/ {print; if (++n == 4) exit}' >>"$E2E_DIR/$name.txt"
}

# Baseline: the plain veth path of link 0 (client veth to the server end).
base_addr="10.11.0.2"
read -r base_up _ <<<"$(measure 1 "$base_addr")"
read -r base_down _ <<<"$(measure 1 "$base_addr" -R)"
read -r base_rtt base_rtt99 <<<"$(rtt "$base_addr")"
read -r l3_up l3_up_hub _ <<<"$(measure 1 "$SERVER_TUN_ADDR")"
read -r l3_down l3_down_hub _ <<<"$(measure 1 "$SERVER_TUN_ADDR" -R)"
for k in 1 2; do e2e_peer_ctl 1 down "$k" >/dev/null; done
sleep 4
read -r l1_up l1_up_hub l1_up_peer <<<"$(measure 1 "$SERVER_TUN_ADDR")"
th_l1_up=$(cat "$E2E_DIR/threads.last") sw_l1_up=$(cat "$E2E_DIR/switches.last")
read -r l1_down l1_down_hub l1_down_peer <<<"$(measure 1 "$SERVER_TUN_ADDR" -R)"
th_l1_down=$(cat "$E2E_DIR/threads.last") sw_l1_down=$(cat "$E2E_DIR/switches.last")
read -r rtt_med rtt_p99 <<<"$(rtt "$SERVER_TUN_ADDR")"
prof_up="" prof_down=""
if [ "${PERF:-1}" != 0 ] && command -v perf >/dev/null; then
    profile prof-up
    profile prof-down -R
    prof_up=$(cat "$E2E_DIR/prof-up.txt")
    prof_down=$(cat "$E2E_DIR/prof-down.txt")
fi

# Many clients: client 1 keeps one link, the others come up beside it.
for ((j = 2; j <= NCLIENTS; j++)); do extra_client "$j"; done
ok_clients=1
for ((j = 2; j <= NCLIENTS; j++)); do
    id=$(printf '00000000be4c%04x' "$j")
    e2e_wait 20 e2e_admitted "$id" && e2e_wait 10 nsc "$j" ping -c 1 -W 1 "$SERVER_TUN_ADDR" >/dev/null &&
        ok_clients=$((ok_clients + 1))
done
read -r many_up many_up_hub many_up_peers many_up_cpus <<<"$(many "$NCLIENTS")"
th_many_up=$(cat "$E2E_DIR/threads.last") sw_many_up=$(cat "$E2E_DIR/switches.last")
read -r many_down many_down_hub many_down_peers many_down_cpus <<<"$(many "$NCLIENTS" -R)"
th_many_down=$(cat "$E2E_DIR/threads.last") sw_many_down=$(cat "$E2E_DIR/switches.last")

# Per-packet cost of the two hot paths, without system calls (median of three).
ubench() {
    local prog=$1 filter=$2
    [ -x "$B/bench/$prog" ] || {
        echo 0
        return
    }
    "$B/bench/$prog" --benchmark_filter="$filter" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        --benchmark_out="$E2E_DIR/$prog.json" --benchmark_out_format=json >/dev/null 2>&1
    python3 -c "
import json, sys
try: print('%.0f' % [b for b in json.load(open(sys.argv[1]))['benchmarks'] if b.get('aggregate_name') == 'median'][0]['cpu_time'])
except Exception: print(0)" "$E2E_DIR/$prog.json"
}
ns_up=$(ubench data_recv_bench 'BM_Process_Incoming_Data_in_order_batched$')
ns_down=$(ubench downstream_bench 'BM_Dispatch_TCP1400_1link$')

export T NCLIENTS ok_clients base_up base_down base_rtt base_rtt99 l3_up l3_up_hub l3_down l3_down_hub \
    l1_up l1_up_hub l1_up_peer l1_down l1_down_hub l1_down_peer rtt_med rtt_p99 many_up many_up_hub \
    many_down many_down_hub many_up_peers many_up_cpus many_down_peers many_down_cpus ns_up ns_down prof_up prof_down OUT_JSON th_l1_up th_l1_down th_many_up th_many_down \
    sw_l1_up sw_l1_down sw_many_up sw_many_down
python3 - <<'EOF'
import json, os
e = os.environ
f = lambda k: float(e.get(k) or 0)
cpus = len(os.sched_getaffinity(0))
r = {
    "seconds_per_run": int(e["T"]), "cpus": cpus, "clients": int(e["NCLIENTS"]), "clients_up": int(e["ok_clients"]),
    "baseline": {"up_mbit": f("base_up"), "down_mbit": f("base_down"), "rtt_median_ms": f("base_rtt"),
                 "rtt_p99_ms": f("base_rtt99")},
    "one_link": {"up_mbit": f("l1_up"), "down_mbit": f("l1_down"), "hub_core_per_gbit_up": f("l1_up_hub"),
                 "hub_core_per_gbit_down": f("l1_down_hub"), "peer_core_per_gbit_up": f("l1_up_peer"),
                 "peer_core_per_gbit_down": f("l1_down_peer")},
    "three_links": {"up_mbit": f("l3_up"), "down_mbit": f("l3_down"), "hub_core_per_gbit_up": f("l3_up_hub"),
                    "hub_core_per_gbit_down": f("l3_down_hub")},
    "many_clients": {"up_mbit": f("many_up"), "down_mbit": f("many_down"), "hub_core_per_gbit_up": f("many_up_hub"),
                     "hub_core_per_gbit_down": f("many_down_hub"),
                     # cores busy during the runs: all braidpeers together, and every CPU of the bench
                     "peers_cores_up": f("many_up_peers"), "peers_cores_down": f("many_down_peers"),
                     "cpus_busy_up": f("many_up_cpus"), "cpus_busy_down": f("many_down_cpus")},
    "per_packet_ns": {"upstream_in_order": f("ns_up"), "downstream_dispatch": f("ns_down")},
    "rtt": {"median_ms": f("rtt_med"), "p99_ms": f("rtt_p99")},
    "profile": {"up": e.get("prof_up", "").splitlines(), "down": e.get("prof_down", "").splitlines()},
    # busy percent of each braidhub thread (by name) during the run
    "threads": {k: {p.split("=")[0]: float(p.split("=")[1]) for p in e.get("th_" + k, "").split(",") if "=" in p}
                for k in ("l1_up", "l1_down", "many_up", "many_down")},
    # braidhub's context switches (all threads) per packet through its tunnel device
    "switches_per_packet": {k: dict(zip(("voluntary", "involuntary"), [float(x) for x in (e.get("sw_" + k) or "0 0").split()]))
                            for k in ("l1_up", "l1_down", "many_up", "many_down")},
}
one, three, many = r["one_link"], r["three_links"], r["many_clients"]
hub = max(one["hub_core_per_gbit_up"], one["hub_core_per_gbit_down"])
r["goals"] = {
    "1_one_link_2500_each_way": min(one["up_mbit"], one["down_mbit"]) >= 2500,
    "1_hub_half_core_per_gbit": 0 < hub <= 0.5,
    "2_three_links_not_below_one": three["up_mbit"] >= one["up_mbit"] and three["down_mbit"] >= one["down_mbit"],
    "3_many_clients_4x_one": many["up_mbit"] >= 4 * one["up_mbit"] and many["down_mbit"] >= 4 * one["down_mbit"],
    "4_per_packet_200ns": 0 < r["per_packet_ns"]["upstream_in_order"] <= 200
    and 0 < r["per_packet_ns"]["downstream_dispatch"] <= 200,
    "5_rtt_025_median_1_p99": 0 < r["rtt"]["median_ms"] <= 0.25 and 0 < r["rtt"]["p99_ms"] <= 1,
}
with open(e["OUT_JSON"], "w") as out:
    json.dump(r, out, indent=1)
b = r["baseline"]
ratio = lambda a, c: "%.2f" % (a / c) if c else "-"
print("\ndata-path goals, %d s per run, %d CPUs, unlimited veth links" % (r["seconds_per_run"], cpus))
print("%-30s %10s %10s %12s %12s %9s %9s" % ("path", "up Mbit/s", "down", "hub core/G", "(down)", "up/base", "down/base"))
print("%-30s %10.0f %10.0f %12s %12s %9s %9s" % ("plain veth (baseline)", b["up_mbit"], b["down_mbit"], "-", "-", "1.00", "1.00"))
for name, x in (("tunnel, 1 link", one), ("tunnel, 3 links", three),
                ("%d clients x 1 link (%d up)" % (r["clients"], r["clients_up"]), many)):
    print("%-30s %10.0f %10.0f %12.3f %12.3f %9s %9s" % (name, x["up_mbit"], x["down_mbit"], x["hub_core_per_gbit_up"],
          x["hub_core_per_gbit_down"], ratio(x["up_mbit"], b["up_mbit"]), ratio(x["down_mbit"], b["down_mbit"])))
print("braidpeer core per Gbit/s, 1 link: up %.3f, down %.3f" % (one["peer_core_per_gbit_up"], one["peer_core_per_gbit_down"]))
print("many clients / one client: up %s, down %s" % (ratio(many["up_mbit"], one["up_mbit"]), ratio(many["down_mbit"], one["down_mbit"])))
print("many clients, cores busy: braidpeers up %.2f down %.2f; all %d CPUs up %.2f down %.2f" % (
    many["peers_cores_up"], many["peers_cores_down"], cpus, many["cpus_busy_up"], many["cpus_busy_down"]))
print("round trip, 1 link: median %.3f ms, p99 %.3f ms (plain veth %.3f / %.3f)" % (
    r["rtt"]["median_ms"], r["rtt"]["p99_ms"], b["rtt_median_ms"], b["rtt_p99_ms"]))
print("per packet (micro-benchmarks, no system calls): upstream in order %.0f ns, downstream dispatch %.0f ns" % (
    r["per_packet_ns"]["upstream_in_order"], r["per_packet_ns"]["downstream_dispatch"]))
for k, v in r["threads"].items():
    if v:
        print("braidhub threads busy, %-9s %s" % (k + ":", ", ".join("%s %.0f%%" % x for x in v.items())))
print("braidhub context switches per tunnel-device packet (voluntary/involuntary): " + ", ".join(
    "%s %.3f/%.3f" % (k, v["voluntary"], v["involuntary"]) for k, v in r["switches_per_packet"].items()))
for k, v in r["goals"].items():
    print("goal %-32s %s" % (k, "met" if v else "not met"))
for d in ("up", "down"):
    if r["profile"][d]:
        print("braidhub flat profile, 1 link, %s:" % d)
        for line in r["profile"][d]:
            print("  " + line.strip())
print("JSON: " + e["OUT_JSON"])
EOF
