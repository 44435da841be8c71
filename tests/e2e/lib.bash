# Shared harness of the end-to-end tests and the demo: braidhub and braidpeer
# carrying real traffic between network namespaces made here and removed on
# every exit path.
#
#  client netns $NS_C<j>                           server netns $NS_S
#  iperf3 / ping / udp_stream.py                   iperf3 -s / sink on 10.200.0.1
#    |                                               |
#  cin0 (TUN, 10.200.0.<1+j>/24)                   bh0 (TUN `tun`: 10.200.0.1/24)
#  braidpeer -- cwanK (TUN, src 10.<20+j>.K.2) ->  braidhub -- wanK (uplink TUN, `link_tun`,
#    |  kernel forwards                              ^        local 10.2.K.1:5000)
#    |                                               |  kernel routes 10.2.K.1 into wanK
#  cK (veth 10.<10+j>.K.1/24) ===== pair K ===== sJ_K (veth 10.<10+j>.K.2/24)
#     tbf rate limit (upstream)                    tbf rate limit (downstream)
#
# ip_forward=1 and rp_filter=0 in every namespace.  Names carry the shell's
# PID, so parallel runs never meet.  Every wait is bounded.
#
# Use: source lib.bash; e2e_init; e2e_links J RATE1 RATE2 ...; e2e_server_config
# FILE [lines]; e2e_start_server FILE; e2e_start_peer J ARGS...; ... ; the trap
# cleans up.

set -u
E2E_TAG="bh$$"
NS_S="${E2E_TAG}s"
E2E_DIR=""
E2E_PIDS=()
E2E_NS=()
E2E_NLINKS=0
SERVER_TUN_ADDR=10.200.0.1
E2E_HTTP_PORT=8080

e2e_log() { echo "[e2e $(date +%H:%M:%S)] $*" >&2; }
e2e_fail() {
    echo "FAIL: $*" >&2
    e2e_dump
    exit 1
}

nss() { ip netns exec "$NS_S" "$@"; }
nsc() {
    local j=$1
    shift
    ip netns exec "${E2E_TAG}c$j" "$@"
}
# For programs started in the background ("nss_bg prog ... &"): the
# background shell becomes the program itself, so $! is the program's PID
# and the clean-up stops the program, not a shell around it.
nss_bg() { exec ip netns exec "$NS_S" "$@"; }
nsc_bg() {
    local j=$1
    shift
    exec ip netns exec "${E2E_TAG}c$j" "$@"
}

e2e_cleanup() {
    local pid
    for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${E2E_PIDS[@]}"; do
        for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null
    done
    # Whatever still runs inside our namespaces was started by this run.
    local ns left
    for ns in "${E2E_NS[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    done
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        left=""
        for ns in "${E2E_NS[@]}"; do left+=$(ip netns pids "$ns" 2>/dev/null); done
        [ -z "$left" ] && break
        sleep 0.1
    done
    for ns in "${E2E_NS[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    done
    for ns in "${E2E_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
    if [ -n "$E2E_DIR" ] && [ -z "${E2E_KEEP:-}" ]; then rm -rf "$E2E_DIR"; fi
}

# Prints what helps to understand a failure: the logs of both programs.
e2e_dump() {
    [ -n "$E2E_DIR" ] || return 0
    local f
    for f in "$E2E_DIR"/*.log; do
        [ -f "$f" ] || continue
        echo "----- $f (last 40 lines)" >&2
        tail -n 40 "$f" >&2
    done
}

e2e_ns_add() {
    ip netns add "$1" || e2e_fail "cannot create namespace $1"
    E2E_NS+=("$1")
    ip netns exec "$1" ip link set lo up
    ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 \
        net.ipv4.conf.default.rp_filter=0
}

e2e_init() {
    [ -n "${BRAIDHUB:-}" ] && [ -x "$BRAIDHUB" ] || e2e_fail "BRAIDHUB is not set to the built program"
    [ -n "${BRAIDPEER:-}" ] && [ -x "$BRAIDPEER" ] || e2e_fail "BRAIDPEER is not set to the built program"
    command -v ip >/dev/null || e2e_fail "iproute2 is missing"
    E2E_DIR=$(mktemp -d /tmp/braidhub-e2e.XXXXXX)
    trap e2e_cleanup EXIT
    trap 'exit 130' INT TERM
    e2e_ns_add "$NS_S"
}

# With E2E_DELAY_BRIDGE set to the delay_bridge program, each link runs
# through a bridge namespace $NS_B instead of one veth pair:
#
#   cK (client) == bcJ_K  [delay_bridge: delay, loss each way]  bsJ_K == sJ_K (server)
#
# The bridge starts with no delay and no loss; e2e_link_set changes them at
# any time.  Checksums are filled in by the sending end (no offload), since
# the bridge copies frames as they are.
NS_B="${E2E_TAG}b"

# e2e_bridge_pair J K: link K of client J through a delay bridge.
e2e_bridge_pair() {
    local j=$1 k=$2 nsc_name="${E2E_TAG}c$1"
    if [ -z "${E2E_BRIDGE_NS_MADE:-}" ]; then
        E2E_BRIDGE_NS_MADE=1
        e2e_ns_add "$NS_B"
        ip netns exec "$NS_B" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    fi
    ip link add "c$k" netns "$nsc_name" type veth peer name "bc${j}_$k" netns "$NS_B" ||
        e2e_fail "cannot create veth pair $k (client side)"
    ip link add "s${j}_$k" netns "$NS_S" type veth peer name "bs${j}_$k" netns "$NS_B" ||
        e2e_fail "cannot create veth pair $k (server side)"
    local d
    for d in "bc${j}_$k" "bs${j}_$k"; do ip -n "$NS_B" link set "$d" up; done
    command -v ethtool >/dev/null || e2e_fail "ethtool is missing"
    ip netns exec "$nsc_name" ethtool -K "c$k" tx off >/dev/null 2>&1
    ip netns exec "$NS_S" ethtool -K "s${j}_$k" tx off >/dev/null 2>&1
    ip netns exec "$NS_B" "$E2E_DELAY_BRIDGE" "bc${j}_$k" "bs${j}_$k" --ctl "$E2E_DIR/bridge${j}_$k.ctl" \
        >"$E2E_DIR/bridge${j}_$k.log" 2>&1 &
    E2E_PIDS+=($!)
    e2e_wait 5 test -S "$E2E_DIR/bridge${j}_$k.ctl" || e2e_fail "delay bridge $j/$k did not start"
}

# e2e_link_set J K SETTING...: changes link K of client J in its bridge.
# Settings: delay=MS, loss=PCT (both ways), or with -up / -down for one way
# (up = client to server), e.g. "delay=5 loss-down=2"; loss=100 blackholes.
e2e_link_set() {
    local j=$1 k=$2
    shift 2
    local args=() a
    for a in "$@"; do
        a=${a/-up=/-ab=}
        a=${a/-down=/-ba=}
        args+=("$a")
    done
    "$E2E_DELAY_BRIDGE" ctl "$E2E_DIR/bridge${j}_$k.ctl" set "${args[@]}" >/dev/null
}
# e2e_link_stats J K: the bridge's counters of link K (JSON: ab = up, ba = down).
e2e_link_stats() { "$E2E_DELAY_BRIDGE" ctl "$E2E_DIR/bridge${1}_$2.ctl" stats; }

# e2e_links J RATE... : client J's namespace with one veth pair per rate
# (Mbit/s, 0 = unlimited).  Sets E2E_NLINKS.
e2e_links() {
    local j=$1
    shift
    local nsc_name="${E2E_TAG}c$j" k=0 rate
    e2e_ns_add "$nsc_name"
    for rate in "$@"; do
        local ca="10.$((10 + j)).$k.1" sa="10.$((10 + j)).$k.2" src="10.$((20 + j)).$k.2"
        if [ -n "${E2E_DELAY_BRIDGE:-}" ]; then
            e2e_bridge_pair "$j" "$k"
        else
            ip link add "c$k" netns "$nsc_name" type veth peer name "s${j}_$k" netns "$NS_S" ||
                e2e_fail "cannot create veth pair $k"
        fi
        nsc "$j" ip addr add "$ca/24" dev "c$k"
        nsc "$j" ip link set "c$k" up
        nss ip addr add "$sa/24" dev "s${j}_$k"
        nss ip link set "s${j}_$k" up
        # The link's source address lives behind the peer's link TUN.
        nsc "$j" ip tuntap add dev "cwan$k" mode tun
        nsc "$j" ip link set "cwan$k" up
        nsc "$j" ip route add "$src/32" dev "cwan$k"
        nsc "$j" ip route add "10.2.$k.1/32" via "$sa" dev "c$k"
        nss ip route add "$src/32" via "$ca" dev "s${j}_$k"
        if [ "$rate" != 0 ]; then
            nsc "$j" tc qdisc add dev "c$k" root tbf rate "${rate}mbit" burst 32kb latency 50ms
            nss tc qdisc add dev "s${j}_$k" root tbf rate "${rate}mbit" burst 32kb latency 50ms
        fi
        k=$((k + 1))
    done
    nsc "$j" ip tuntap add dev cin0 mode tun
    nsc "$j" ip addr add "10.200.0.$((1 + j))/24" dev cin0
    nsc "$j" ip link set cin0 mtu 1400 up
    E2E_NLINKS=$k
}

# e2e_server_config FILE [LINE...]: server with E2E_NLINKS uplink TUNs.
# E2E_SERVER_SET="KEY VALUE;KEY VALUE" adds settings ahead of the test's own
# lines (which win where both set a key).
e2e_server_config() {
    local f=$1
    shift
    {
        echo "# written by the end-to-end harness"
        echo "tun bh0 $SERVER_TUN_ADDR 255.255.255.0"
        local k
        for ((k = 0; k < E2E_NLINKS; k++)); do
            echo "link_tun wan$k 0.0.0.0 0.0.0.0 10.2.$k.1 5000 0.0.0.0 0 both normal"
        done
        echo "SERVER_HTTP 127.0.0.1 $E2E_HTTP_PORT"
        echo "PRINT_INFO 1"
        echo "CLIENTS_LOG_FNAME $E2E_DIR/clients.txt"
        local l extra=()
        IFS=';' read -r -a extra <<<"${E2E_SERVER_SET:-}"
        for l in "${extra[@]}" "$@"; do if [ -n "$l" ]; then echo "$l"; fi; done
    } >"$f"
}

# Waits (bounded) until CMD succeeds.  e2e_wait SECONDS CMD...
e2e_wait() {
    local t=$1 i
    shift
    for ((i = 0; i < t * 10; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

e2e_start_server() {
    local conf=$1
    (cd "$E2E_DIR" && exec ip netns exec "$NS_S" "$BRAIDHUB" "$conf") >"$E2E_DIR/server.log" 2>&1 &
    E2E_PIDS+=($!)
    E2E_SERVER_PID=$!
    local k
    for ((k = 0; k < E2E_NLINKS; k++)); do
        e2e_wait 10 nss ip link show "wan$k" || e2e_fail "braidhub did not create wan$k"
        # Traffic for the server link's address goes into its uplink device.
        e2e_wait 5 nss ip route replace "10.2.$k.1/32" dev "wan$k" || e2e_fail "no route into wan$k"
    done
    e2e_wait 10 e2e_http get?info || e2e_fail "status server does not answer"
}

# e2e_start_peer J ID [braidpeer options...]: client J over all its links;
# control socket $E2E_DIR/peerJ.ctl, counters $E2E_DIR/peerJ.json.  Words of
# E2E_LINK_OPTS (one per link, e.g. "weight=2,proto=udp") extend the links;
# E2E_LINK_DST replaces the server's link addresses 10.2.K.1 by one address.
e2e_start_peer() {
    local j=$1 id=$2
    shift 2
    local args=(--id "$id" --tun cin0 --addr "10.200.0.$((1 + j))" --ctl "$E2E_DIR/peer$j.ctl"
        --stats "$E2E_DIR/peer$j.json")
    local k n extra
    n=$(nsc "$j" ip -o link show | grep -c ': cwan')
    local -a more=(${E2E_LINK_OPTS:-})
    for ((k = 0; k < n; k++)); do
        extra=${more[$k]:-}
        args+=(--link "dev=cwan$k,src=10.$((20 + j)).$k.2,dst=${E2E_LINK_DST:-10.2.$k.1},port=5000,sport=$((40000 + k))${extra:+,$extra}")
    done
    nsc_bg "$j" "$BRAIDPEER" "${args[@]}" "$@" >"$E2E_DIR/peer$j.log" 2>&1 &
    E2E_PIDS+=($!)
    eval "E2E_PEER_PID_$j=$!"
    e2e_wait 5 test -S "$E2E_DIR/peer$j.ctl" || e2e_fail "braidpeer $j did not start"
}

e2e_stop_peer() {
    local j=$1 pid
    eval "pid=\${E2E_PEER_PID_$j:-}"
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
}

# Control command to client J's peer; prints the answer.
e2e_peer_ctl() {
    local j=$1
    shift
    "$BRAIDPEER" ctl "$E2E_DIR/peer$j.ctl" "$@"
}

# GET /<path> from the status server; prints the body.
e2e_http() {
    nss curl -s --max-time 3 "http://127.0.0.1:$E2E_HTTP_PORT/$1"
}

# Prints the value of a JSON path (python syntax after the document, e.g.
# "['links'][0]['sent']") read from stdin.
json_get() {
    python3 -c "import json,sys; d=json.load(sys.stdin); print(d$1)"
}
# Prints a python expression over the JSON document d read from stdin.
json_eval() {
    python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"
}

# e2e_client_field ID FIELD: a member of client ID's line in get?list=ID
# (the document lists one client per line).  Fails when the client is absent.
e2e_client_field() {
    e2e_http "get?list=$1" | python3 -c '
import re, sys
cid, field = sys.argv[1], sys.argv[2]
for line in sys.stdin:
    if "\"client_id\":\"%s\"" % cid in line:
        m = re.search("\"%s\":(\"[^\"]*\"|-?[0-9.]+)" % field, line)
        if m:
            print(m.group(1).strip("\""))
            sys.exit(0)
sys.exit(1)' "$1" "$2"
}

# Admitted: device proven (ecc 1) and tied to a user (user_id >= 0).
e2e_admitted() {
    local ecc uid
    ecc=$(e2e_client_field "$1" ecc) && uid=$(e2e_client_field "$1" user_id) || return 1
    [ "$ecc" = 1 ] && [ "$uid" -ge 0 ]
}

# Packets the server has delivered to its tunnel device so far (what braidhub
# writes into bh0 the kernel counts as received there).
e2e_bh0_rx() { nss cat /sys/class/net/bh0/statistics/rx_packets; }

# e2e_udp_burst J N: N small datagrams from client J to the server's tunnel
# address (port 9, discarded there).
e2e_udp_burst() {
    nsc "$1" bash -c "for i in \$(seq $2); do echo \"x\$i\" >/dev/udp/$SERVER_TUN_ADDR/9; done" 2>/dev/null
}

# All of client J's links carry data (UDP or TCP established at the peer).
e2e_links_up() {
    [ "$(e2e_peer_ctl "$1" stats | json_eval "all(l['udp'] or l['tcp'] for l in d['links'])")" = True ]
}

# Numbered UDP streams: e2e_sink_start PORT COUNT NAME starts a sink on the
# server's tunnel address, e2e_stream_send sends, e2e_sink_wait NAME prints
# the sink's summary.
E2E_STREAM="$SOURCE_DIR/tests/e2e/udp_stream.py"
e2e_sink_start() {
    local port=$1 count=$2 name=$3
    nss_bg python3 "$E2E_STREAM" sink "$SERVER_TUN_ADDR" "$port" "$count" 10 >"$E2E_DIR/$name.json" \
        2>"$E2E_DIR/$name.sink" &
    E2E_PIDS+=($!)
    eval "E2E_SINK_$name=$!"
    e2e_wait 5 grep -q ready "$E2E_DIR/$name.sink" || e2e_fail "sink $name did not start"
}
# e2e_stream_send J PORT COUNT RATE [ADDR]: the stream from client J, led by
# 300 warm-up datagrams on the same flow (see udp_stream.py).
e2e_stream_send() {
    local j=$1 port=$2 count=$3 rate=$4 addr=${5:-$SERVER_TUN_ADDR}
    nsc "$j" python3 "$E2E_STREAM" send "$addr" "$port" "$count" "$rate" 200 $((20000 + port)) 300
}
e2e_sink_wait() {
    local name=$1 pid
    eval "pid=\$E2E_SINK_$name"
    for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    cat "$E2E_DIR/$name.json"
}
# e2e_scaled N: N, or a quarter of it under ThreadSanitizer (scripts/test
# sets E2E_SANITIZER=thread), where every packet costs the daemons many
# times the CPU: for the rates and counts of streams whose point is not the
# rate, so that an instrumented build on a loaded machine still keeps up.
e2e_scaled() { if [ "${E2E_SANITIZER:-}" = thread ]; then echo $(($1 / 4)); else echo "$1"; fi; }
# True once the tunnel device has received at least N packets (for e2e_wait).
e2e_bh0_rx_at_least() { [ "$(e2e_bh0_rx)" -ge "$1" ]; }
# True once client ID's member FIELD has VALUE (for e2e_wait).
e2e_client_field_is() { [ "$(e2e_client_field "$1" "$2")" = "$3" ]; }
