# Session takeover: an attacker on the uplink network pings 20 times a
# second with a proven client's identifier from its own address and answers
# every echo as a client would.  The client's connection stays on its own
# path: its streams up and down complete, the server keeps the client's own
# address for the link, and the attacker receives no tunnel data packet.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
HOSTILE="$SOURCE_DIR/tests/e2e/hostile_sender.py"
ID=0000000000160001
e2e_init
e2e_links 1 0  # the client
e2e_links 2 0  # the attacker's network: reaches the server link 10.2.0.1 from 10.12.0.1
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 $ID
e2e_wait 10 e2e_admitted $ID || e2e_fail "client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "client's link not established"

nsc_bg 2 python3 "$HOSTILE" takeover 10.12.0.1 10.2.0.1 5000 $ID 20 9 >"$E2E_DIR/attacker.json" 2>&1 &
attacker=$!
E2E_PIDS+=($attacker)
sleep 1
e2e_sink_start 9000 10000 up
nsc_bg 1 python3 "$E2E_STREAM" sink 10.200.0.2 9001 10000 10 >"$E2E_DIR/down.json" 2>"$E2E_DIR/down.sink" &
sink=$!
E2E_PIDS+=($sink)
e2e_wait 5 grep -q ready "$E2E_DIR/down.sink" || e2e_fail "downstream sink did not start"
e2e_stream_send 1 9000 10000 2000 &
up=$!
nss python3 "$E2E_STREAM" send 10.200.0.2 9001 10000 2000 200 29001 300 || e2e_fail "downstream sender failed"
wait $up || e2e_fail "upstream sender failed"
path=$(e2e_http "get?list=$ID" | tr -d '\n' | grep -o '"udp":{[^}]*}')
for _ in $(seq 1 150); do kill -0 "$sink" 2>/dev/null || break; sleep 0.1; done
for _ in $(seq 1 100); do kill -0 "$attacker" 2>/dev/null || break; sleep 0.1; done
up_result=$(e2e_sink_wait up)
down_result=$(cat "$E2E_DIR/down.json")
attack=$(cat "$E2E_DIR/attacker.json")
e2e_log "attacker: $attack"
e2e_log "upstream: $up_result"
e2e_log "downstream: $down_result"
e2e_log "client's link at the server during the attack: $path"
[ "$(echo "$attack" | json_get "['pings']")" -ge 100 ] || e2e_fail "the attacker sent too few pings: $attack"
[ "$(echo "$attack" | json_get "['data']")" = 0 ] || e2e_fail "the attacker received the client's data: $attack"
echo "$path" | grep -q '"ip":"10.21.0.2:40000"' || e2e_fail "the link moved to the attacker: $path"
[ "$(echo "$up_result" | json_get "['received']")" -ge 9950 ] || e2e_fail "upstream lost: $up_result"
[ "$(echo "$down_result" | json_get "['received']")" -ge 9950 ] || e2e_fail "downstream lost: $down_result"
echo "PASS takeover: attacker sent $(echo "$attack" | json_get "['pings']") pings, received no data"
