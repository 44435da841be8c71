# iperf3 TCP through the tunnel in both directions over three links limited
# with tbf to 20, 30 and 50 Mbit/s: goodput above the fastest single link in
# each direction.  The single-link figure of the same run is measured with
# the two slower links taken down at the peer.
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
up=$(run 8) || e2e_fail "iperf3 upstream failed"
down=$(run 8 -R) || e2e_fail "iperf3 downstream failed"
e2e_peer_ctl 1 down 0 >/dev/null && e2e_peer_ctl 1 down 1 >/dev/null
sleep 4  # the server gives up the two links after its PING_TIMEOUT
single_up=$(run 5) || single_up=0
single_down=$(run 5 -R) || single_down=0
e2e_log "links ${RATES[*]} Mbit/s: up $up, down $down; the 50 Mbit/s link alone: up $single_up, down $single_down"
awk -v a="$up" -v b="$down" 'BEGIN { exit !(a > 50 && b > 50) }' ||
    e2e_fail "goodput not above the fastest link: up $up, down $down Mbit/s"
echo "PASS iperf: up $up down $down Mbit/s over ${RATES[*]}; single link up $single_up down $single_down"
