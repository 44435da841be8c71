# A client that sends malformed tunnel packets (wrong lengths, unknown
# commands, link numbers above 7, garbage signatures, data before admission)
# at 2000 per second beside a healthy client: the healthy client's numbered
# stream (20,000 datagrams at 4000/s) arrives complete and in order, the
# hostile one is never admitted, and braidhub still answers get?info.  Under
# ThreadSanitizer all three figures are a quarter (e2e_scaled): the flood
# shares a server uplink with one of the healthy links, and an instrumented
# receive thread on a loaded machine fell behind on that device until its
# packets outlasted the reordering hold and then overflowed its queue.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
e2e_links 1 0 0
e2e_links 2 0 0
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 00000000000e0001
e2e_start_peer 2 00000000000e0bad --hostile "$(e2e_scaled 2000)" --hostile-only
e2e_wait 10 e2e_admitted 00000000000e0001 || e2e_fail "healthy client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "healthy client's links not established"

count=$(e2e_scaled 20000)
e2e_sink_start 9000 "$count" healthy
e2e_stream_send 1 9000 "$count" "$(e2e_scaled 4000)" || e2e_fail "sender failed"
result=$(e2e_sink_wait healthy)
e2e_log "healthy stream: $result"
hostile=$(e2e_peer_ctl 2 stats | json_get "['hostile_sent']")
e2e_log "malformed packets sent: $hostile"
[ "$hostile" -ge "$(e2e_scaled 5000)" ] || e2e_fail "the hostile client sent only $hostile packets"
[ "$(echo "$result" | json_get "['received']")" = "$count" ] || e2e_fail "healthy stream incomplete: $result"
[ "$(echo "$result" | json_get "['late']")" = 0 ] || e2e_fail "healthy stream out of order: $result"
e2e_http "get?info" | grep -q '{' || e2e_fail "get?info does not answer"
kill -0 "$E2E_SERVER_PID" 2>/dev/null || e2e_fail "braidhub died"
if e2e_admitted 00000000000e0bad; then e2e_fail "the hostile client was admitted"; fi
echo "PASS hostile: $hostile malformed packets, healthy stream complete"
