# The server's downstream path as a client sees it, through the client-to-
# client path (ENABLE_PEER_TO_PEER): client 1's numbered UDP stream goes up
# its single link (so the server forwards it in order: it hands client-to-
# client packets on as they arrive, before any reordering), the server frames
# it again for client 2 and sends it down client 2's three links, delayed by
# 5, 20 and 40 ms and with 2 % loss on one of them.  Client 2 removes the
# copies the server sends of short packets, reorders, and rebuilds lost
# packets from the server's parity blocks, so the stream arrives in order and
# loses fewer datagrams than the link dropped.  ICMP echo works both ways.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
e2e_links 1 0
e2e_links 2 0 0 0
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000" "ENABLE_PEER_TO_PEER 1" "DISABLE_AUTO_ROUTE 0"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 0000000000130001
e2e_start_peer 2 0000000000130002 --impair link=0,dir=down,delay=5 --impair link=1,dir=down,loss=2,delay=20 \
    --impair link=2,dir=down,delay=40 ${E2E_PEER2_EXTRA:-}
for j in 1 2; do
    e2e_wait 10 e2e_admitted 000000000013000$j || e2e_fail "client $j not admitted"
    e2e_wait 10 e2e_links_up $j || e2e_fail "client $j links not established"
done

# ICMP both ways: every echo goes up one client's links and down the other's.
e2e_wait 10 nsc 1 ping -c 1 -W 1 10.200.0.3 || e2e_fail "no echo from client 2"
a=$(nsc 1 ping -c 20 -i 0.05 -W 2 10.200.0.3 | grep -o '[0-9]* received' | cut -d' ' -f1)
b=$(nsc 2 ping -c 20 -i 0.05 -W 2 10.200.0.2 | grep -o '[0-9]* received' | cut -d' ' -f1)
e2e_log "ICMP echo: client 1 -> 2: ${a:-0}/20, client 2 -> 1: ${b:-0}/20"
[ "${a:-0}" -ge 18 ] && [ "${b:-0}" -ge 18 ] || e2e_fail "echoes lost: ${a:-0}/20 and ${b:-0}/20"

nsc_bg 2 python3 "$E2E_STREAM" sink 10.200.0.3 9000 20000 10 >"$E2E_DIR/down.json" 2>"$E2E_DIR/down.sink" &
sink=$!
E2E_PIDS+=($sink)
e2e_wait 5 grep -q ready "$E2E_DIR/down.sink" || e2e_fail "sink did not start"
before=$(e2e_peer_ctl 2 stats)
e2e_stream_send 1 9000 20000 4000 10.200.0.3 || e2e_fail "sender failed"
for _ in $(seq 1 150); do kill -0 "$sink" 2>/dev/null || break; sleep 0.1; done
result=$(cat "$E2E_DIR/down.json")
after=$(e2e_peer_ctl 2 stats)
lost=$(($(echo "$after" | json_get "['links'][1]['lost_down']") - $(echo "$before" | json_get "['links'][1]['lost_down']")))
rebuilt=$(($(echo "$after" | json_get "['rebuilt']") - $(echo "$before" | json_get "['rebuilt']")))
dups=$(($(echo "$after" | json_get "['duplicates']") - $(echo "$before" | json_get "['duplicates']")))
missing=$(echo "$result" | json_get "['missing']")
e2e_log "stream to client 2: $result"
e2e_log "client 2 link 1 dropped $lost packets, rebuilt $rebuilt from parity, removed $dups copies, $(echo "$after" | json_get "['unsequenced']") unsequenced"
e2e_log "client 2 per link (data, reordered): $(echo "$after" | json_eval "[(l['data_received'], l['reordered']) for l in d['links']]")"
[ "$lost" -gt 0 ] || e2e_fail "the impairment dropped nothing"
[ "$rebuilt" -gt 0 ] || e2e_fail "client 2 rebuilt nothing"
[ "$missing" -lt "$lost" ] || e2e_fail "the stream lost as much as the link ($missing >= $lost)"
[ "$(echo "$result" | json_get "['duplicates']")" = 0 ] || e2e_fail "duplicates delivered: $result"
[ "$(echo "$result" | json_get "['late']")" = 0 ] || e2e_fail "stream out of order: $result"
echo "PASS downstream: link dropped $lost, client rebuilt $rebuilt, stream missing $missing of 20000"
