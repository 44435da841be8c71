# iperf3 TCP through the tunnel in both directions over three links limited
# with tbf to 20, 30 and 50 Mbit/s: both transfers complete and each direction
# really uses all three links (the client's per-link data counters).  Goodput
# is printed beside the single-link figure of the same run (the two slower
# links taken down at the peer); throughput itself is judged by
# bench/e2e_throughput.sh and scripts/demo, not by a threshold here.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
RATES=(20 30 50)
e2e_init
e2e_links 1 "${RATES[@]}"
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000"
e2e_start_server "$E2E_DIR/server.ini"
nss_bg iperf3 -s -B "$SERVER_TUN_ADDR" >"$E2E_DIR/iperf3-server.log" 2>&1 &
E2E_PIDS+=($!)
E2E_LINK_OPTS="weight=20 weight=30 weight=50" e2e_start_peer 1 0000000000110001
e2e_wait 10 e2e_admitted 0000000000110001 || e2e_fail "client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "links not established"
e2e_wait 10 nsc 1 ping -c 1 -W 1 "$SERVER_TUN_ADDR" || e2e_fail "no echo through the tunnel"

mbit() { python3 -c "import json,sys; d=json.load(sys.stdin); print('%.1f' % (d['end']['sum_received']['bits_per_second']/1e6))"; }
run() { nsc 1 timeout 30 iperf3 -c "$SERVER_TUN_ADDR" -t "$1" -J "${@:2}" 2>/dev/null | mbit; }
per_link() { e2e_peer_ctl 1 stats | python3 -c "import json,sys; print(' '.join(str(l['$1']) for l in json.load(sys.stdin)['links']))"; }
sent0=($(per_link data_sent)) recv0=($(per_link data_received))
up=$(run 8) || e2e_fail "iperf3 upstream failed"
down=$(run 8 -R) || e2e_fail "iperf3 downstream failed"
sent1=($(per_link data_sent)) recv1=($(per_link data_received))
for k in 0 1 2; do
    # 1000 full-size packets is about 1.2 MB: a link that carries its share of
    # an 8-second transfer is far above it, an unused one far below.
    [ $((sent1[k] - sent0[k])) -gt 1000 ] || e2e_fail "upstream left link $k unused: ${sent0[*]} -> ${sent1[*]}"
    [ $((recv1[k] - recv0[k])) -gt 1000 ] || e2e_fail "downstream left link $k unused: ${recv0[*]} -> ${recv1[*]}"
done
e2e_peer_ctl 1 down 0 >/dev/null && e2e_peer_ctl 1 down 1 >/dev/null
sleep 4  # the server gives up the two links after its PING_TIMEOUT
single_up=$(run 5) || single_up=0
single_down=$(run 5 -R) || single_down=0
e2e_log "links ${RATES[*]} Mbit/s: up $up, down $down; the 50 Mbit/s link alone: up $single_up, down $single_down"
echo "PASS iperf: up $up down $down Mbit/s over ${RATES[*]}; single link up $single_up down $single_down"
