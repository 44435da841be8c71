# Genuine NAT rebinding with a users file on: in the middle of a stream the
# client's link starts leaving from another outer port (braidpeer's "port"
# command, as when a NAT on the way gives it a new mapping).  The old path
# falls silent, so after REBIND_HOLD the next ping from the new port moves
# the connection there once its ping response has passed the key proof; the
# server then lists the new port within REBIND_HOLD + one ping interval and
# streams both ways are whole again.  Then the client goes away, and an
# attacker who pings with its identifier from elsewhere (without the key)
# never gets the connection moved to itself.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
HOSTILE="$SOURCE_DIR/tests/e2e/hostile_sender.py"
ID=0000000000180001
HOLD_S=2
PING_S=1  # braidpeer's ping interval
e2e_init
e2e_links 1 0  # the client
e2e_links 2 0  # the attacker's network
printf '9 rebind-key\n' >"$E2E_DIR/users.txt"
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 8000000" "USERS $E2E_DIR/users.txt" \
    "REBIND_HOLD $((HOLD_S * 1000000))"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 $ID --user-key rebind-key
e2e_wait 10 e2e_admitted $ID || e2e_fail "client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "client's link not established"
udp_path() { e2e_http "get?list=$ID" | tr -d '\n' | grep -o '"udp":{[^}]*}'; }
on_port() { udp_path | grep -q "\"ip\":\"10.21.0.2:$1\""; }
on_port 40000 || e2e_fail "unexpected path: $(udp_path)"

# 8 s of upstream stream; the port changes 2 s into it.
e2e_sink_start 9000 8000 during
e2e_stream_send 1 9000 8000 1000 &
sender=$!
sleep 2
t0=$(date +%s.%N)
e2e_peer_ctl 1 port 0 40100 | grep -q ok || e2e_fail "braidpeer refused the port change"
bound=$((HOLD_S + PING_S + 2))
e2e_wait $bound on_port 40100 || e2e_fail "no rebinding within $bound s: $(udp_path)"
took=$(python3 -c "import time; print(round(time.time() - $t0, 2))")
e2e_log "connection moved to the new port after $took s (REBIND_HOLD $HOLD_S s, ping interval $PING_S s)"
wait $sender
during=$(e2e_sink_wait during)
e2e_log "stream across the change: $during"

# Whole again both ways.
e2e_sink_start 9002 4000 after
nsc_bg 1 python3 "$E2E_STREAM" sink 10.200.0.2 9001 4000 10 >"$E2E_DIR/down.json" 2>"$E2E_DIR/down.sink" &
sink=$!
E2E_PIDS+=($sink)
e2e_wait 5 grep -q ready "$E2E_DIR/down.sink" || e2e_fail "downstream sink did not start"
e2e_stream_send 1 9002 4000 2000 &
up=$!
nss python3 "$E2E_STREAM" send 10.200.0.2 9001 4000 2000 200 29001 300 || e2e_fail "downstream sender failed"
wait $up
for _ in $(seq 1 150); do kill -0 "$sink" 2>/dev/null || break; sleep 0.1; done
after=$(e2e_sink_wait after)
down=$(cat "$E2E_DIR/down.json")
e2e_log "after: up $after"
e2e_log "after: down $down"
[ "$(echo "$after" | json_get "['received']")" -ge 3990 ] || e2e_fail "upstream after rebinding: $after"
[ "$(echo "$down" | json_get "['received']")" -ge 3990 ] || e2e_fail "downstream after rebinding: $down"

# The client goes; an attacker without the key pings with its identifier
# from elsewhere and answers every echo, past REBIND_HOLD and past the
# moment the silent connection is cleared (PING_TIMEOUT).  The connection
# never moves to the attacker, who receives no data.
e2e_stop_peer 1
nsc_bg 2 python3 "$HOSTILE" takeover 10.12.0.1 10.2.0.1 5000 $ID 20 $((HOLD_S + 9)) >"$E2E_DIR/attacker.json" 2>&1 &
attacker=$!
E2E_PIDS+=($attacker)
sleep $((HOLD_S + 1))
mid=$(udp_path)
e2e_log "path ${HOLD_S}+1 s into the attack: $mid"
echo "$mid" | grep -q '"ip":"10.21.0.2:40100"' || e2e_fail "the connection moved during the attack: $mid"
for _ in $(seq 1 150); do kill -0 "$attacker" 2>/dev/null || break; sleep 0.1; done
attack=$(cat "$E2E_DIR/attacker.json")
list=$(e2e_http "get?list=$ID" | tr -d '\n')
e2e_log "attacker: $attack; the client at the end: $list"
echo "$list" | grep -q '10.12.0.1' && e2e_fail "the connection moved to the attacker: $list"
[ "$(echo "$attack" | json_get "['echoes']")" -gt 0 ] || e2e_fail "the attacker's pings were not answered: $attack"
[ "$(echo "$attack" | json_get "['data']")" = 0 ] || e2e_fail "the attacker received data: $attack"
echo "PASS rebind: moved after $took s"
