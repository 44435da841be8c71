# The local TUN devices with the kernel's offloads (bh0 on the server, cin0 on
# the client), one unlimited link: iperf3 each way completes, the kernel hands
# both ends large TCP segments (fewer device packets than tunnel packets, and
# braidpeer's split counters), and both ends write merged segments.  The link
# devices too: braidpeer writes consecutive tunnel packets as one large
# segment, which reaches the server's uplink (wan0) in one piece (fewer device
# packets than tunnel packets) and is split back there; the tunnel packets
# the server sends with their TCP checksum left to the kernel reach the
# client's link device (cwan0) with every checksum right.  Then the same
# transfers with all offloads switched off on both ends (cin0 outlives the
# first braidpeer: the second must get plain packets from it).
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"

mbit() { python3 -c "import json,sys; d=json.load(sys.stdin); print('%.1f' % (d['end']['sum_received']['bits_per_second']/1e6))"; }
# run [iperf3 options]: goodput in Mbit/s; fails unless something was carried.
run() {
    local g
    g=$(nsc 1 timeout 30 iperf3 -c "$SERVER_TUN_ADDR" -t 3 -J "$@" 2>/dev/null | mbit) || return 1
    python3 -c "import sys; sys.exit(0 if float('$g') > 0 else 1)" || return 1
    echo "$g"
}
stat() { e2e_peer_ctl 1 stats | json_get "$1"; }
dev() { nss cat "/sys/class/net/bh0/statistics/$1"; }
wan() { nss cat "/sys/class/net/wan0/statistics/$1"; }

# start "KEY VALUE;KEY VALUE" PEER-ARGS...: a fresh server and client over one unlimited link.
start() {
    local settings=()
    IFS=';' read -r -a settings <<<"$1"
    shift
    e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000" "${settings[@]}"
    e2e_start_server "$E2E_DIR/server.ini"
    e2e_start_peer 1 0000000000140001 "$@"
    e2e_wait 10 e2e_admitted 0000000000140001 || e2e_fail "client not admitted"
    e2e_wait 10 e2e_links_up 1 || e2e_fail "link not established"
    e2e_wait 10 nsc 1 ping -c 1 -W 1 "$SERVER_TUN_ADDR" || e2e_fail "no echo through the tunnel"
}

e2e_init
e2e_links 1 0
nss_bg iperf3 -s >"$E2E_DIR/iperf3-server.log" 2>&1 &
E2E_PIDS+=($!)

start "TUN_OFFLOAD 1"
[ "$(stat "['inner_vnet']")" = 1 ] || e2e_fail "braidpeer's inner TUN has no virtio-net header"
# Upstream: the client's kernel hands braidpeer large segments; braidhub writes
# what arrives in one burst into bh0 as merged segments, fewer than the
# tunnel's data packets.
[ "$(stat "['link_vnet']")" = 1 ] || e2e_fail "braidpeer's link TUN has no virtio-net header"
tx0=$(stat "['links'][0]['data_sent']") rx0=$(dev rx_packets) w0=$(wan tx_packets)
up=$(run) || e2e_fail "iperf3 upstream failed with offloads"
tx1=$(stat "['links'][0]['data_sent']") rx1=$(dev rx_packets) w1=$(wan tx_packets)
[ "$(stat "['inner_gso_reads']")" -gt 0 ] || e2e_fail "braidpeer read no large segment"
[ $((rx1 - rx0)) -lt $((tx1 - tx0)) ] || e2e_fail "bh0 took $((rx1 - rx0)) packets for $((tx1 - tx0)) tunnel packets: nothing merged"
[ "$(stat "['link_merged_writes']")" -gt 0 ] || e2e_fail "braidpeer wrote no large segment on its link"
[ $((2 * (w1 - w0))) -lt $((tx1 - tx0)) ] || e2e_fail "wan0 carried $((w1 - w0)) packets for $((tx1 - tx0)) tunnel packets: no large segments"
# Downstream: the server's kernel hands braidhub large segments, braidpeer
# merges on its inner TUN.
d0=$(stat "['links'][0]['data_received']") t0=$(dev tx_packets)
# The watch lasts as long as the transfer (3 s and its start).
nsc 1 timeout 20 python3 "$SOURCE_DIR/tests/e2e/csum_watch.py" cwan0 5000 5 >"$E2E_DIR/csum.txt" 2>&1 &
watch=$!
sleep 0.5
down=$(run -R) || e2e_fail "iperf3 downstream failed with offloads"
d1=$(stat "['links'][0]['data_received']") t1=$(dev tx_packets)
wait "$watch"
read -r watched bad <"$E2E_DIR/csum.txt" || e2e_fail "no checksum watch: $(cat "$E2E_DIR/csum.txt")"
[ "$watched" -gt 1000 ] || e2e_fail "the watch on cwan0 saw only $watched tunnel packets"
[ "$bad" = 0 ] || e2e_fail "$bad of $watched tunnel packets reached cwan0 with a wrong checksum"
[ $((2 * (t1 - t0))) -lt $((d1 - d0)) ] || e2e_fail "bh0 gave $((t1 - t0)) packets for $((d1 - d0)) tunnel packets: no large segments"
[ "$(stat "['inner_merged_writes']")" -gt 0 ] || e2e_fail "braidpeer merged no write"
e2e_log "offloads on: up $up, down $down Mbit/s; $watched tunnel packets on cwan0, checksums right"

e2e_stop_peer 1
kill "$E2E_SERVER_PID" 2>/dev/null
e2e_wait 5 bash -c "! kill -0 $E2E_SERVER_PID 2>/dev/null" || e2e_fail "server did not stop"
start "TUN_OFFLOAD 0;UPLINK_OFFLOAD 0" --no-offload --no-link-offload
[ "$(stat "['inner_vnet']")" = 0 ] || e2e_fail "braidpeer kept the virtio-net header with --no-offload"
[ "$(stat "['link_vnet']")" = 0 ] || e2e_fail "braidpeer kept the link's virtio-net header with --no-link-offload"
tx0=$(stat "['links'][0]['data_sent']") w0=$(wan tx_packets)
up_off=$(run) || e2e_fail "iperf3 upstream failed without offloads"
tx1=$(stat "['links'][0]['data_sent']") w1=$(wan tx_packets)
[ $((w1 - w0)) -ge $((tx1 - tx0)) ] || e2e_fail "wan0 carried $((w1 - w0)) packets for $((tx1 - tx0)) tunnel packets without offloads"
down_off=$(run -R) || e2e_fail "iperf3 downstream failed without offloads"
[ "$(stat "['inner_gso_reads']")" = 0 ] || e2e_fail "large segments read without offloads"
e2e_log "offloads off: up $up_off, down $down_off Mbit/s"
echo "PASS offload: on up $up down $down, off up $up_off down $down_off Mbit/s"
