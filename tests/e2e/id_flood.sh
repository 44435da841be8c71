# Client-table exhaustion: 1024 made-up identifiers, each pinged every 2
# seconds from one address (512 pings a second), keep the table full of
# records that never prove a device.  A genuine client that starts in the
# middle of the flood is still admitted and carries a complete stream, the
# server's memory stays small (an unproven record holds only what the
# handshake needs), and the flood's records are retired.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
HOSTILE="$SOURCE_DIR/tests/e2e/hostile_sender.py"
ID=0000000000170001
e2e_init
e2e_links 1 0  # the client
e2e_links 2 0  # the flood's network
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000" "PRINT_INFO 0"
e2e_start_server "$E2E_DIR/server.ini"
clients() { e2e_http "get?info" | grep -o '"COUNT_CLIENTS":"[0-9]*"' | grep -o '[0-9]*'; }
clients_at_least() { [ "$(clients)" -ge "$1" ]; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$E2E_SERVER_PID/status"; }

nsc_bg 2 python3 "$HOSTILE" ids 10.12.0.1 10.2.0.1 5000 1024 2 16 >"$E2E_DIR/flood.json" 2>&1 &
flood=$!
E2E_PIDS+=($flood)
e2e_wait 10 clients_at_least 1024 || e2e_fail "the flood did not fill the table: $(clients) clients"
e2e_log "table full: $(clients) clients, braidhub resident $(rss_kb) kB"
[ "$(rss_kb)" -lt 400000 ] || e2e_fail "1024 unproven records take $(rss_kb) kB"

e2e_start_peer 1 $ID
e2e_wait 10 e2e_admitted $ID || e2e_fail "the client was not admitted during the flood ($(clients) clients)"
e2e_log "client admitted during the flood, $(clients) clients"
e2e_wait 10 e2e_links_up 1 || e2e_fail "client's link not established"
e2e_sink_start 9000 5000 up
e2e_stream_send 1 9000 5000 2000 || e2e_fail "sender failed"
result=$(e2e_sink_wait up)
e2e_log "stream during the flood: $result"
[ "$(echo "$result" | json_get "['received']")" = 5000 ] || e2e_fail "stream incomplete: $result"
kill -0 "$flood" 2>/dev/null || e2e_fail "the flood ended before the stream did"
for _ in $(seq 1 200); do kill -0 "$flood" 2>/dev/null || break; sleep 0.1; done
e2e_log "flood: $(cat "$E2E_DIR/flood.json"), braidhub resident $(rss_kb) kB"
# Unproven records are retired a few seconds after the flood; the client stays.
clients_are() { [ "$(clients)" = "$1" ]; }
e2e_wait 15 clients_are 1 || e2e_fail "the flood's records stay: $(clients) clients"
e2e_admitted $ID || e2e_fail "the client lost its admission"
echo "PASS id_flood"
