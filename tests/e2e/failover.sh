# A link taken down during an iperf3 transfer: the transfer goes on over the
# other links.  Reports how long the goodput dipped below half its level.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
e2e_links 1 20 20 20
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 2000000"
e2e_start_server "$E2E_DIR/server.ini"
nss_bg iperf3 -s -B "$SERVER_TUN_ADDR" >"$E2E_DIR/iperf3-server.log" 2>&1 &
E2E_PIDS+=($!)
e2e_start_peer 1 0000000000120001 --link-timeout 1500
e2e_wait 10 e2e_admitted 0000000000120001 || e2e_fail "client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "links not established"
e2e_wait 10 nsc 1 ping -c 1 -W 1 "$SERVER_TUN_ADDR" || e2e_fail "no echo through the tunnel"

for dir in up down; do
    extra=()
    [ "$dir" = down ] && extra=(-R)
    nsc_bg 1 timeout 40 iperf3 -c "$SERVER_TUN_ADDR" -t 16 -i 0.5 -J "${extra[@]}" >"$E2E_DIR/iperf-$dir.json" 2>&1 &
    ip=$!
    sleep 6
    e2e_peer_ctl 1 down 2 >/dev/null || e2e_fail "cannot take link 2 down"
    wait $ip || e2e_fail "iperf3 ($dir) failed after the link went down: $(tail -5 "$E2E_DIR/iperf-$dir.json")"
    e2e_peer_ctl 1 up 2 >/dev/null
    report=$(python3 - "$E2E_DIR/iperf-$dir.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
iv = [(i['sum']['start'], i['sum']['bits_per_second'] / 1e6) for i in d['intervals']]
before = [r for t, r in iv if 2 <= t < 5.5]
after = [r for t, r in iv if t >= 12]
level = sum(before) / len(before)
dip = sum(0.5 for t, r in iv if t >= 5.5 and r < level / 2)
print("%.1f %.1f %.1f" % (level, sum(after) / len(after), dip))
PY
    ) || e2e_fail "cannot read the iperf3 report"
    read -r level after dip <<<"$report"
    e2e_log "$dir: $level Mbit/s before, $after Mbit/s after link 2 went down, dip below half for $dip s"
    awk -v a="$after" 'BEGIN { exit !(a > 10) }' || e2e_fail "$dir: transfer did not go on ($after Mbit/s)"
    sleep 3
done
echo "PASS failover"
