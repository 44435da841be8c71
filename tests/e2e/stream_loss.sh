# The numbered stream of 20,000 datagrams over three links with 2 % loss on
# one of them upstream: the server rebuilds packets from parity (its status
# lines count them) and the stream loses fewer datagrams than the link did.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
e2e_links 1 0 0 0
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 00000000000d0001 --impair link=1,dir=up,loss=2
e2e_wait 10 e2e_admitted 00000000000d0001 || e2e_fail "client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "not all links established"

e2e_sink_start 9000 20000 sink
e2e_stream_send 1 9000 20000 4000 || e2e_fail "sender failed"
e2e_sink_wait sink >/dev/null
sleep 1.5  # one more status line
result=$(cat "$E2E_DIR/sink.json")
stats=$(e2e_peer_ctl 1 stats)
link_lost=$(echo "$stats" | json_get "['links'][1]['lost_up']")
link_sent=$(echo "$stats" | json_get "['links'][1]['data_sent']")
missing=$(echo "$result" | json_get "['missing']")
rebuilt=$(grep -o 'rec=[0-9]*' "$E2E_DIR/server.log" | awk -F= '{s += $2} END {print s + 0}')
e2e_log "stream: $result"
e2e_log "link 1: $link_lost of $link_sent packets dropped upstream; server rebuilt $rebuilt; stream missing $missing"
[ "$link_lost" -gt 0 ] || e2e_fail "the impairment dropped nothing"
[ "$rebuilt" -gt 0 ] || e2e_fail "the server rebuilt nothing"
[ "$missing" -lt "$link_lost" ] || e2e_fail "the stream lost as much as the link ($missing >= $link_lost)"
[ "$(echo "$result" | json_get "['duplicates']")" = 0 ] || e2e_fail "duplicates delivered: $result"
echo "PASS stream_loss: link lost $link_lost, server rebuilt $rebuilt, stream missing $missing of 20000"
