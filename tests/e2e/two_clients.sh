# Two clients at once each get their own traffic through, and a client
# restarted with the same identifier is picked up again.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
e2e_links 1 0 0
e2e_links 2 0 0
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 00000000000f0001
e2e_start_peer 2 00000000000f0002
for j in 1 2; do
    e2e_wait 10 e2e_admitted 00000000000f000$j || e2e_fail "client $j not admitted"
    e2e_wait 10 e2e_links_up $j || e2e_fail "client $j links not established"
done
# Both streams at the same time, to two sinks.
e2e_sink_start 9001 10000 one
e2e_sink_start 9002 10000 two
e2e_stream_send 1 9001 10000 2500 &
s1=$!
e2e_stream_send 2 9002 10000 2500 || e2e_fail "sender 2 failed"
wait $s1 || e2e_fail "sender 1 failed"
r1=$(e2e_sink_wait one)
r2=$(e2e_sink_wait two)
e2e_log "client 1: $r1"
e2e_log "client 2: $r2"
for r in "$r1" "$r2"; do
    [ "$(echo "$r" | json_get "['received']")" = 10000 ] || e2e_fail "a stream is incomplete: $r"
    [ "$(echo "$r" | json_get "['late']")" = 0 ] || e2e_fail "a stream is out of order: $r"
done

# Restart client 1 with the same identifier: the server keeps or rebuilds its
# record and carries its traffic again.
n_before=$(e2e_http "get?list" | grep -c '"client_id":"00000000000f0001"')
e2e_stop_peer 1
sleep 1
e2e_start_peer 1 00000000000f0001
e2e_wait 10 e2e_admitted 00000000000f0001 || e2e_fail "restarted client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "restarted client links not established"
n_after=$(e2e_http "get?list" | grep -c '"client_id":"00000000000f0001"')
[ "$n_before" = 1 ] && [ "$n_after" = 1 ] || e2e_fail "client listed $n_before / $n_after times"
e2e_sink_start 9003 5000 again
e2e_stream_send 1 9003 5000 2500 || e2e_fail "sender failed after restart"
r3=$(e2e_sink_wait again)
e2e_log "restarted client 1: $r3"
[ "$(echo "$r3" | json_get "['received']")" = 5000 ] || e2e_fail "stream after restart incomplete: $r3"
echo "PASS two_clients"
