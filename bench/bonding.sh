#!/usr/bin/env bash
# Bonding benchmark: braidhub and braidpeer joined over several links of
# unequal rate and delay (tbf for the rate, the delay bridge for delay and
# loss, all in network namespaces of this run), iperf3 TCP through the tunnel
# with a chosen congestion control, both directions, one flow and 8 parallel
# flows, repeated on the same running server.  Every 100 ms of every run the
# server's and the client's per-link state is sampled; the report gives the
# goodput as a share of the links' sum against the goals, charts per scenario
# and a JSON file of the figures.
#
#   bench/bonding.sh                      all scenarios, 3 repeats (~25 min)
#   bench/bonding.sh --quick base         one scenario, one repeat, short runs
#   bench/bonding.sh --out DIR ...        results into DIR (default build/bonding/<time>)
#   bench/bonding.sh --compare DIR ...    and the medians beside those of an earlier run
#   Two server settings side by side, e.g.:
#     BENCH_SET="DOWNSTREAM_SCHEDULER 0" bench/bonding.sh --out /tmp/s0
#     BENCH_SET="DOWNSTREAM_SCHEDULER 1" bench/bonding.sh --out /tmp/s1 --compare /tmp/s0
#
# Scenarios (names to select):
#   base      20/30/50 Mbit/s, round trips 10/30/60 ms, no loss
#   loss      the same with 2 % random loss both ways on the 30 Mbit/s link
#   failover  three 20 Mbit/s links (10/30/60 ms); link 1 blackholed (all its
#             frames dropped both ways) from 5 s to 13 s of a 20 s run: time
#             until goodput is back above half, and the link's share afterwards
#   latency   ping through the tunnel over the base links, unloaded and during
#             the iperf3 runs (taken from base's runs when base runs too)
#   diverse   10 Mbit/s at 10 ms and 50 Mbit/s at 150 ms round trip
#
# Environment:
#   BENCH_CC="cubic bbr"  BENCH_DIRS="up down"  BENCH_FLOWS="1 8"
#   BENCH_REPEATS=3  BENCH_SECONDS=10 (measured; 2 s more are omitted first)
#   BENCH_SET="KEY VALUE;KEY VALUE"  server settings added to its configuration
#                                    (e.g. "DOWNSTREAM_SCHEDULER 1")
#   BENCH_PEER_OPTS="..."            further braidpeer options
#   BENCH_PEER_WEIGHTS=1             upstream weights = link rates (0: equal)
#   Every run also keeps the rate limiters' counters (tc -s qdisc, before and
#   after) in <run>.qdisc: the drops show which link overflowed.
#   BENCH_SS=1                       also sample the sender's TCP state (ss -tin:
#                                    cwnd, pacing and delivery rate, min_rtt)
#                                    every 100 ms into <run>.ss
#   BENCH_PCAP=1                     also capture the tunnel's inner traffic (headers
#                                    only) on both ends, cin0 and bh0, into
#                                    <run>.client.pcap and <run>.server.pcap
#   BENCH_METRICS=1                  also keep the server's client metrics (rebuilt,
#                                    reordering releases and gaps) before and after
#                                    every run in <run>.metrics
#   BUILD_DIR=build
#   BENCH_BINARIES=DIR               braidhub and braidpeer from DIR instead of the
#                                    build (e.g. an older commit's, to compare)
set -euo pipefail
cd "$(dirname "$0")/.."
ALL_SCENARIOS="base loss failover latency diverse"
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3  # Debian's, with matplotlib

if [ -z "${BENCH_INNER:-}" ]; then
    quick=0 out="" compare="" scenarios=() command="bench/bonding.sh $*"
    while [ $# -gt 0 ]; do
        case $1 in
        --quick) quick=1 ;;
        --compare)
            compare=$(cd "$2" && pwd)
            shift
            ;;
        --out)
            out=$2
            shift
            ;;
        -h | --help)
            sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            [[ " $ALL_SCENARIOS " == *" $1 "* ]] || {
                echo "unknown scenario $1 (known: $ALL_SCENARIOS)" >&2
                exit 2
            }
            scenarios+=("$1")
            ;;
        esac
        shift
    done
    [ ${#scenarios[@]} -gt 0 ] || read -r -a scenarios <<<"$ALL_SCENARIOS"
    if [ "$quick" = 1 ]; then
        export BENCH_REPEATS=${BENCH_REPEATS:-1} BENCH_SECONDS=${BENCH_SECONDS:-5} BENCH_OMIT=${BENCH_OMIT:-1}
    fi
    export BENCH_REPEATS=${BENCH_REPEATS:-3} BENCH_SECONDS=${BENCH_SECONDS:-10} BENCH_OMIT=${BENCH_OMIT:-2}
    export BENCH_QUICK=$quick
    # What was measured, for the report: the source commit and the command.
    commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
    git diff --quiet HEAD 2>/dev/null || commit+="+changes"
    [ -n "${BENCH_BINARIES:-}" ] && commit="programs from ${BENCH_BINARIES}"
    export BENCH_COMMIT=$commit BENCH_COMMAND="$command"
    build=${BUILD_DIR:-build}
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)" --target braidhub braidpeer delay_bridge >/dev/null
    bins=${BENCH_BINARIES:-$PWD/$build}
    [ -x "$bins/braidhub" ] && [ -x "$bins/braidpeer" ] || {
        echo "no braidhub and braidpeer in $bins" >&2
        exit 2
    }
    out=${out:-$build/bonding/$(date +%Y%m%d-%H%M%S)}
    mkdir -p "$out"
    out=$(cd "$out" && pwd)
    export BENCH_OUT=$out BENCH_BUILD=$PWD/$build BENCH_BINARIES=$(cd "$bins" && pwd)
    echo "bonding bench: ${scenarios[*]}; repeats $BENCH_REPEATS, ${BENCH_SECONDS} s per run;" \
        "cc ${BENCH_CC:-cubic bbr}; dirs ${BENCH_DIRS:-up down}; flows ${BENCH_FLOWS:-1 8};" \
        "server settings: ${BENCH_SET:-defaults}; programs $BENCH_BINARIES ($BENCH_COMMIT); out $out"
    with_latency=0
    [[ " ${scenarios[*]} " == *" latency "* ]] && with_latency=1
    for sc in "${scenarios[@]}"; do
        # The latency figures come from base's runs when base runs too.
        [ "$sc" = latency ] && [[ " ${scenarios[*]} " == *" base "* ]] && continue
        extra=0
        [ "$sc" = base ] && extra=$with_latency
        env BENCH_INNER=1 BENCH_SCENARIO="$sc" BENCH_WITH_LATENCY=$extra \
            unshare --net --mount --fork bash "$0" || echo "scenario $sc failed (see $out/$sc)" >&2
    done
    "$PY" bench/bonding_report.py table "$out" --scenarios "${scenarios[*]}"
    if [ -n "$compare" ]; then
        echo
        "$PY" bench/bonding_report.py compare "$compare" "$out"
    fi
    exit 0
fi

# --- one scenario, inside a private network namespace ------------------------
ip link set lo up
mount --make-rprivate / 2>/dev/null || true
mkdir -p /run/netns
mount -t tmpfs none /run/netns
export BRAIDHUB=$BENCH_BINARIES/braidhub BRAIDPEER=$BENCH_BINARIES/braidpeer SOURCE_DIR=$PWD
E2E_DELAY_BRIDGE=$BENCH_BUILD/delay_bridge
set +e
source tests/e2e/lib.bash
SC=$BENCH_SCENARIO
RUN_DIR=$BENCH_OUT/$SC
mkdir -p "$RUN_DIR"
CLIENT_ID=00be0c4b0d000001
LOSS=()
case $SC in
base | latency) RATES=(20 30 50) RTTS=(10 30 60) ;;
loss) RATES=(20 30 50) RTTS=(10 30 60) LOSS=(0 2 0) ;;
failover) RATES=(20 20 20) RTTS=(10 30 60) ;;
diverse) RATES=(10 50) RTTS=(10 150) ;;
esac
FAIL_LINK=1 FAIL_AT=5 FAIL_BACK=13 FAIL_SECONDS=20
log() { echo "[$SC $(date +%H:%M:%S)] $*" >&2; }

if [ "${BENCH_PEER_WEIGHTS:-1}" = 1 ]; then
    E2E_LINK_OPTS=$(for r in "${RATES[@]}"; do printf 'weight=%s ' "$r"; done)
fi
e2e_init
[ -n "${BENCH_KEEP:-}" ] && E2E_KEEP=1
e2e_links 1 "${RATES[@]}"
for ((k = 0; k < ${#RATES[@]}; k++)); do
    half=$("$PY" -c "print(${RTTS[$k]} / 2)")
    e2e_link_set 1 "$k" delay="$half" loss="${LOSS[$k]:-0}" || e2e_fail "bridge of link $k refused its settings"
done
settings=()
IFS=';' read -r -a settings <<<"${BENCH_SET:-}"
BENCH_METRICS_PORT=$((E2E_HTTP_PORT + 1))
[ "${BENCH_METRICS:-0}" = 1 ] && settings+=("SERVER_METRICS 127.0.0.1 $BENCH_METRICS_PORT")
e2e_server_config "$E2E_DIR/server.ini" "${settings[@]}"
cp "$E2E_DIR/server.ini" "$RUN_DIR/server.ini"
e2e_start_server "$E2E_DIR/server.ini"
nss_bg iperf3 -s -B "$SERVER_TUN_ADDR" >"$E2E_DIR/iperf3-server.log" 2>&1 &
E2E_PIDS+=($!)
read -r -a peer_opts <<<"${BENCH_PEER_OPTS:-}"
e2e_start_peer 1 "$CLIENT_ID" "${peer_opts[@]}"
e2e_wait 15 e2e_admitted "$CLIENT_ID" || e2e_fail "client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "links not established"
e2e_wait 10 nsc 1 ping -c 1 -W 1 "$SERVER_TUN_ADDR" || e2e_fail "no echo through the tunnel"
log "links ${RATES[*]} Mbit/s, round trips ${RTTS[*]} ms, loss ${LOSS[*]:-none}; client admitted"

# Round trip of each bare link (its far veth end, through the bridge) and of
# the idle tunnel.
links_json="["
for ((k = 0; k < ${#RATES[@]}; k++)); do
    nsc 1 ping -n -c 20 -i 0.05 "10.11.$k.2" >"$RUN_DIR/link$k.ping" 2>&1
    [ "$k" -gt 0 ] && links_json+=","
    links_json+="{\"rate_mbit\":${RATES[$k]},\"rtt_ms\":${RTTS[$k]},\"loss_pct\":${LOSS[$k]:-0},\"ping\":\"link$k.ping\"}"
done
links_json+="]"
nsc 1 ping -n -c 100 -i 0.05 "$SERVER_TUN_ADDR" >"$RUN_DIR/unloaded.ping" 2>&1
echo "{\"scenario\":\"$SC\",\"links\":$links_json,\"settings\":\"${BENCH_SET:-}\",\"peer_opts\":\"${BENCH_PEER_OPTS:-}\",\"with_latency\":${BENCH_WITH_LATENCY:-0},\"unloaded_ping\":\"unloaded.ping\",\"fail_link\":$FAIL_LINK}" \
    >"$RUN_DIR/scenario.json"

bridges=()
for ((k = 0; k < ${#RATES[@]}; k++)); do bridges+=(--bridge "$E2E_DIR/bridge1_$k.ctl"); done
# run_one CC DIR FLOWS REPEAT: one iperf3 run with its trace and pings.
run_one() {
    local cc=$1 dir=$2 flows=$3 rep=$4
    local name="$cc.$dir.P$flows.r$rep" t=$BENCH_SECONDS omit=$BENCH_OMIT events=()
    if [ "$SC" = failover ]; then
        t=$FAIL_SECONDS omit=0
        [ "${BENCH_QUICK:-0}" = 1 ] && t=14 FAIL_AT=4 FAIL_BACK=10
        local ctl="$E2E_DIR/bridge1_$FAIL_LINK.ctl"
        events=(--event "$FAIL_AT:$ctl:set loss=100" --event "$FAIL_BACK:$ctl:set loss=${LOSS[$FAIL_LINK]:-0}")
    fi
    local trace="$RUN_DIR/$name.trace.jsonl"
    nss_bg "$PY" bench/bonding_trace.py --url "http://127.0.0.1:$E2E_HTTP_PORT/get?list=$CLIENT_ID" \
        --peer-ctl "$E2E_DIR/peer1.ctl" --peer-pid "$E2E_PEER_PID_1" "${bridges[@]}" "${events[@]}" \
        --duration $((t + omit + 20)) --out "$trace" &
    local tracer=$!
    E2E_PIDS+=($tracer)
    e2e_wait 5 test -s "$trace" || log "tracer did not start"
    nsc_bg 1 ping -n -D -i 0.05 -w $((t + omit + 1)) "$SERVER_TUN_ADDR" >"$RUN_DIR/$name.ping" 2>&1 &
    local pinger=$!
    E2E_PIDS+=($pinger)
    local rev=() sampler=""
    [ "$dir" = down ] && rev=(-R)
    if [ "${BENCH_SS:-0}" = 1 ]; then
        # The sender's own view of its flows: cwnd, rates and round trips.
        local ns_run=(nss_bg)
        [ "$dir" = up ] && ns_run=(nsc_bg 1)
        "${ns_run[@]}" bash -c 'for ((i = 0; i < $1; i++)); do echo "@ $(date +%s.%N)"; ss -tin dport = :5201 or sport = :5201; sleep 0.1; done' \
            _ $(((t + omit + 5) * 10)) >"$RUN_DIR/$name.ss" 2>&1 &
        sampler=$!
        E2E_PIDS+=($sampler)
    fi
    local captures=()
    if [ "${BENCH_PCAP:-0}" = 1 ]; then
        # Inner packets as each end's TCP sees them: the order they were
        # delivered in and when.
        nsc_bg 1 tcpdump -i cin0 -n -s 96 -w "$RUN_DIR/$name.client.pcap" >/dev/null 2>&1 &
        captures+=($!)
        nss_bg tcpdump -i bh0 -n -s 96 -w "$RUN_DIR/$name.server.pcap" >/dev/null 2>&1 &
        captures+=($!)
        E2E_PIDS+=("${captures[@]}")
        sleep 0.5
    fi
    # The rate limiters' drop counters before and after: where the links
    # overflowed (server side: downstream; client side: upstream).
    qdisc_stats() {
        echo "@ $1"
        nss tc -s qdisc show
        nsc 1 tc -s qdisc show
        if [ "${BENCH_METRICS:-0}" = 1 ]; then
            echo "@ $1"
            nss curl -s "http://127.0.0.1:$BENCH_METRICS_PORT/metrics" | grep '^braidhub_client_'
        fi >>"$RUN_DIR/$name.metrics" 2>&1
    } >>"$RUN_DIR/$name.qdisc" 2>&1
    qdisc_stats before
    nsc 1 timeout $((t + omit + 30)) iperf3 -c "$SERVER_TUN_ADDR" -t "$t" -O "$omit" -P "$flows" -C "$cc" \
        "${rev[@]}" -i 0.1 -J >"$RUN_DIR/$name.iperf.json" 2>"$RUN_DIR/$name.iperf.err"
    qdisc_stats after
    kill "$tracer" "$pinger" $sampler "${captures[@]}" 2>/dev/null
    wait "$tracer" "$pinger" $sampler "${captures[@]}" 2>/dev/null
    # A blackholed link must be back before the next run.
    [ "$SC" = failover ] && e2e_link_set 1 "$FAIL_LINK" loss="${LOSS[$FAIL_LINK]:-0}"
    local rec
    rec=$("$PY" bench/bonding_report.py run "$RUN_DIR" "$name" --cc "$cc" --dir "$dir" --flows "$flows" \
        --repeat "$rep" --fail-at "$FAIL_AT" --fail-back "$FAIL_BACK") || {
        log "$name: no figures ($(tail -n 2 "$RUN_DIR/$name.iperf.err" 2>/dev/null))"
        return
    }
    echo "$rec" >>"$BENCH_OUT/runs.jsonl"
    echo "$rec" | "$PY" bench/bonding_report.py line >&2
}

for ((rep = 1; rep <= BENCH_REPEATS; rep++)); do
    for cc in ${BENCH_CC:-cubic bbr}; do
        for dir in ${BENCH_DIRS:-up down}; do
            for flows in ${BENCH_FLOWS:-1 8}; do
                run_one "$cc" "$dir" "$flows" "$rep"
            done
        done
    done
done
cp "$E2E_DIR/server.log" "$RUN_DIR/server.log" 2>/dev/null
cp "$E2E_DIR/peer1.log" "$RUN_DIR/peer.log" 2>/dev/null
