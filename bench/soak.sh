#!/usr/bin/env bash
# Soak: many braidpeer clients carry numbered UDP streams through braidhub
# for a long time while one hostile sender runs floods beside them.  Reports
# the server's resident memory over time, the packets each client lost, and
# whether get?info answered at every sample.  Not part of the test command.
#
#   client netns J = 1..N (one link each, 172.16.J.0/24)  server netns
#   udp_stream.py send -> cin0 braidpeer cwan0 -- c0 ===== sJ_0 -> wan0 braidhub bh0 -> udp_stream.py sink
#   hostile netns N+1: braidpeer --hostile (malformed packets) and, where the
#   test tree has it, tests/e2e/hostile_sender.py cycling through floods of
#   made-up identifiers, pings with client 1's identifier, and forged packets
#   on client 2's own outer address.
#
# Everything runs in namespaces made here (tests/e2e/lib.bash) and is removed
# on exit.  Needs root.
#   bench/soak.sh                 64 clients, 10 minutes
#   SOAK_SECONDS=120 bench/soak.sh    a shorter run
#   SOAK_CLIENTS=16 SOAK_RATE=100 SOAK_SAMPLE=10 bench/soak.sh
#   SOAK_HOSTILE_SENDER=path/to/hostile_sender.py   another copy of the flood tool
#   SOAK_FLOODS="takeover spoof"  the flood phases, 60 s each in turn (default
#                                 "ids takeover spoof"; ids makes 1024 records)
# Output: a table on standard output and $SOAK_OUT (default /tmp/braidhub-soak)
# with memory.csv, clients.csv and summary.json.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export SOURCE_DIR=$ROOT
export BRAIDHUB=${BRAIDHUB:-$ROOT/build/braidhub}
export BRAIDPEER=${BRAIDPEER:-$ROOT/build/braidpeer}
N=${SOAK_CLIENTS:-64}
SECONDS_TOTAL=${SOAK_SECONDS:-600}
RATE=${SOAK_RATE:-200}          # datagrams per second per client
SAMPLE=${SOAK_SAMPLE:-10}       # seconds between samples
HOSTILE_RATE=${SOAK_HOSTILE_RATE:-2000}
OUT=${SOAK_OUT:-/tmp/braidhub-soak}
COUNT=$((RATE * SECONDS_TOTAL))

if [ "$(id -u)" != 0 ]; then
    echo "soak: needs root (network namespaces)" >&2
    exit 1
fi
# A private mount namespace keeps the netns mounts of this run to itself.
if [ -z "${SOAK_IN_NS:-}" ]; then
    exec env SOAK_IN_NS=1 unshare --mount --fork bash -c \
        'mount --make-rprivate /; mkdir -p /run/netns; mount -t tmpfs none /run/netns; exec bash "$0"' "$0"
fi

source "$ROOT/tests/e2e/lib.bash"
e2e_init
mkdir -p "$OUT"
e2e_log "soak: $N clients at $RATE datagrams/s each for $SECONDS_TOTAL s; output in $OUT"

# The harness's address plan serves a handful of clients; this one serves up
# to 250: client J's veth pair is 172.16.J.1 (client) / 172.16.J.2 (server),
# its link's source address 172.17.J.2, its tunnel address 10.200.0.(1+J).
soak_links() {
    local j=$1 ca="172.16.$1.1" sa="172.16.$1.2" src="172.17.$1.2"
    e2e_ns_add "${E2E_TAG}c$j"
    ip link add c0 netns "${E2E_TAG}c$j" type veth peer name "s${j}_0" netns "$NS_S" ||
        e2e_fail "cannot create veth pair of client $j"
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
}
soak_peer() {
    local j=$1 id=$2
    shift 2
    nsc_bg "$j" "$BRAIDPEER" --id "$id" --tun cin0 --addr "10.200.0.$((1 + j))" --ctl "$E2E_DIR/peer$j.ctl" \
        --stats "$E2E_DIR/peer$j.json" --link "dev=cwan0,src=172.17.$j.2,dst=10.2.0.1,port=5000,sport=40000" \
        "$@" >"$E2E_DIR/peer$j.log" 2>&1 &
    E2E_PIDS+=($!)
    e2e_wait 5 test -S "$E2E_DIR/peer$j.ctl" || e2e_fail "braidpeer $j did not start"
}
[ "$N" -le 249 ] || e2e_fail "at most 249 clients"
for ((j = 1; j <= N + 1; j++)); do soak_links "$j"; done
E2E_NLINKS=1
e2e_server_config "$E2E_DIR/server.ini" "PRINT_INFO 0"
e2e_start_server "$E2E_DIR/server.ini"
for ((j = 1; j <= N; j++)); do soak_peer "$j" "$(printf '00000000005a%04x' "$j")"; done
H=$((N + 1))
soak_peer "$H" 00000000005abad0 --hostile "$HOSTILE_RATE" --hostile-only
for ((j = 1; j <= N; j++)); do
    if ! e2e_wait 60 e2e_admitted "$(printf '00000000005a%04x' "$j")"; then
        e2e_http "get?list" >&2
        e2e_peer_ctl "$j" stats >&2
        e2e_fail "client $j not admitted"
    fi
done
e2e_log "all $N clients admitted"

# Sinks on the server's tunnel address, one port per client; each ends after
# its COUNT datagrams or SECONDS_TOTAL + 20 s after its first.
SINK_PIDS=()
for ((j = 1; j <= N; j++)); do
    nss_bg python3 "$E2E_STREAM" sink "$SERVER_TUN_ADDR" $((10000 + j)) "$COUNT" $((SECONDS_TOTAL + 20)) \
        >"$E2E_DIR/sink$j.json" 2>"$E2E_DIR/sink$j.err" &
    E2E_PIDS+=($!)
    SINK_PIDS+=($!)
done
for ((j = 1; j <= N; j++)); do
    e2e_wait 10 grep -q ready "$E2E_DIR/sink$j.err" || e2e_fail "sink $j did not start"
done
for ((j = 1; j <= N; j++)); do
    nsc_bg "$j" python3 "$E2E_STREAM" send "$SERVER_TUN_ADDR" $((10000 + j)) "$COUNT" "$RATE" 200 \
        $((30000 + j)) 300 >/dev/null 2>&1 &
    E2E_PIDS+=($!)
done

# The floods, one after another for the whole run (each phase bounded).
HSENDER=${SOAK_HOSTILE_SENDER:-$ROOT/tests/e2e/hostile_sender.py}
HSRC="172.16.$H.1"
FLOODS=(${SOAK_FLOODS:-ids takeover spoof})
flood_loop() {
    local end=$((SECONDS + SECONDS_TOTAL)) phase=0 left
    while [ "$SECONDS" -lt "$end" ]; do
        left=$((end - SECONDS))
        [ "$left" -gt 60 ] && left=60
        case ${FLOODS[$((phase % ${#FLOODS[@]}))]} in
            ids) nsc "$H" python3 "$HSENDER" ids "$HSRC" 10.2.0.1 5000 1024 20 "$left" ;;
            takeover) nsc "$H" python3 "$HSENDER" takeover "$HSRC" 10.2.0.1 5000 00000000005a0001 20 "$left" ;;
            spoof) nsc "$H" python3 "$HSENDER" spoof 172.17.2.2 40000 10.2.0.1 5000 5000 "$left" ;;
            *) sleep "$left" ;;
        esac
        phase=$((phase + 1))
    done
}
if [ -f "$HSENDER" ]; then
    flood_loop >"$OUT/floods.jsonl" 2>"$OUT/floods.err" &
    E2E_PIDS+=($!)
    e2e_log "floods: malformed packets at $HOSTILE_RATE/s, and hostile_sender.py phases"
else
    e2e_log "floods: malformed packets at $HOSTILE_RATE/s (no hostile_sender.py in this tree)"
fi

echo "seconds,rss_kb,threads,info_ok,info_ms,clients" >"$OUT/memory.csv"
start=$SECONDS
answered=0 samples=0
while [ $((SECONDS - start)) -lt "$SECONDS_TOTAL" ]; do
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$E2E_SERVER_PID/status" 2>/dev/null || echo 0)
    thr=$(awk '/^Threads/ {print $2}' "/proc/$E2E_SERVER_PID/status" 2>/dev/null || echo 0)
    t0=$(date +%s%N)
    doc=$(nss curl -s --max-time 2 "http://127.0.0.1:$E2E_HTTP_PORT/get?info")
    ms=$((($(date +%s%N) - t0) / 1000000))
    ok=0
    clients=$(echo "$doc" | python3 -c 'import json,sys; print(json.load(sys.stdin)["COUNT_CLIENTS"])' 2>/dev/null) &&
        ok=1
    samples=$((samples + 1))
    answered=$((answered + ok))
    echo "$((SECONDS - start)),$rss,$thr,$ok,$ms,${clients:-}" >>"$OUT/memory.csv"
    kill -0 "$E2E_SERVER_PID" 2>/dev/null || e2e_fail "braidhub died"
    sleep "$SAMPLE"
done

# The streams end about SECONDS_TOTAL + 2 s after they began; give the sinks
# up to 40 s more.
for ((i = 0; i < 400; i++)); do
    alive=0
    for pid in "${SINK_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
done
echo "client,expected,received,missing,late,duplicates" >"$OUT/clients.csv"
lost_total=0
for ((j = 1; j <= N; j++)); do
    r=$(cat "$E2E_DIR/sink$j.json")
    line=$(echo "$r" | python3 -c 'import json,sys; d=json.load(sys.stdin)
print("%d,%d,%d,%d,%d" % (d["expected"], d["received"], d["expected"] - d["received"], d["late"], d["duplicates"]))' \
        2>/dev/null || echo "$COUNT,0,$COUNT,0,0")
    echo "$j,$line" >>"$OUT/clients.csv"
    lost_total=$((lost_total + $(echo "$line" | cut -d, -f3)))
done
rss_first=$(sed -n 2p "$OUT/memory.csv" | cut -d, -f2)
rss_max=$(tail -n +2 "$OUT/memory.csv" | cut -d, -f2 | sort -n | tail -1)
rss_last=$(tail -n 1 "$OUT/memory.csv" | cut -d, -f2)
worst=$(tail -n +2 "$OUT/clients.csv" | sort -t, -k4 -n | tail -1)
cat >"$OUT/summary.json" <<JSON
{"clients": $N, "seconds": $SECONDS_TOTAL, "rate": $RATE, "sent_per_client": $COUNT,
 "lost_total": $lost_total, "worst_client": "$worst",
 "rss_kb_first": ${rss_first:-0}, "rss_kb_max": ${rss_max:-0}, "rss_kb_last": ${rss_last:-0},
 "info_answered": $answered, "info_samples": $samples}
JSON
echo "--- server memory (kB) and get?info over time"
column -t -s, "$OUT/memory.csv"
echo "--- packets lost per client (sent $COUNT each)"
tail -n +2 "$OUT/clients.csv" | awk -F, '{printf "%s:%s ", $1, $4} END {print ""}'
echo "--- summary"
cat "$OUT/summary.json"
for f in "$OUT/floods.jsonl"; do [ -s "$f" ] && { echo "--- floods"; cat "$f"; }; done
exit 0
