# Forged tunnel packets on a client's own outer address and port: twice 5
# seconds of data, acknowledgement and parity packets with random sequence
# numbers, byte counters, thread numbers, times and loss fields (first with
# byte counters far from the real one, then anywhere).  Without per-packet
# authentication the flood itself does damage; what it must not do is leave
# anything behind.  Once it stops, the link's state the server keeps is
# sane again (loss it reports to the client, round trip), and the next
# streams, up and down, arrive whole and in order.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
HOSTILE="$SOURCE_DIR/tests/e2e/hostile_sender.py"
ID=0000000000150001
e2e_init
e2e_links 1 0
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 $ID
e2e_wait 10 e2e_admitted $ID || e2e_fail "client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "client's link not established"

link_state() { e2e_http "get?list=$ID" | tr -d '\n' | grep -o '"down_drops":"[^"]*"\|"ping":[0-9-]*' | tr '\n' ' '; }
# Loss the server tells the client about (bytes, faded) and the UDP round trip (us).
down_drops() { e2e_http "get?list=$ID" | tr -d '\n' | grep -o '"down_drops":"[^"]*"' | grep -o '[0-9]*' | head -1; }
udp_ping() { e2e_http "get?list=$ID" | tr -d '\n' | grep -o '"udp":{[^}]*}' | grep -o '"ping":[0-9-]*' | grep -o '[0-9-]*$'; }
streams() {  # streams NAME: upstream and downstream, 10000 datagrams each at 2000/s
    e2e_sink_start 9000 10000 "up_$1"
    nsc_bg 1 python3 "$E2E_STREAM" sink 10.200.0.2 9001 10000 10 >"$E2E_DIR/down_$1.json" 2>"$E2E_DIR/down_$1.sink" &
    local sink=$!
    E2E_PIDS+=($sink)
    e2e_wait 5 grep -q ready "$E2E_DIR/down_$1.sink" || e2e_fail "downstream sink did not start"
    e2e_stream_send 1 9000 10000 2000 &
    local up=$!
    nss python3 "$E2E_STREAM" send 10.200.0.2 9001 10000 2000 200 29001 300 || e2e_fail "downstream sender failed"
    wait $up || e2e_fail "upstream sender failed"
    for _ in $(seq 1 150); do kill -0 "$sink" 2>/dev/null || break; sleep 0.1; done
    UP=$(e2e_sink_wait "up_$1")
    DOWN=$(cat "$E2E_DIR/down_$1.json")
    e2e_log "$1: up $UP"
    e2e_log "$1: down $DOWN"
}
streams clean
e2e_log "link before the flood: $(link_state)"
# flood_check WHAT: the round trip after a flood is still the link's own (a
# few ms; forged acknowledgements must not set it).
flood_check() {
    local rtt
    rtt=$(udp_ping)
    [ "${rtt:-0}" -lt 1000000 ] || e2e_fail "forged acknowledgements set the round trip ($1): $rtt us"
}
# First every forged byte position lies far (1 MB or more) from the
# connection's real count, read from the client's own packets on c0.  None
# may feed the loss told to the client: what the link lost meanwhile is a
# few pings, while one position taken as loss would add hundreds of KB.
far=$(nsc 1 python3 "$HOSTILE" spoof 10.21.0.2 40000 10.2.0.1 5000 20000 5 c0) || e2e_fail "far flood failed"
e2e_log "forged packets far from the count: $far"
e2e_log "link right after that flood: $(link_state)"
drops=$(down_drops)
[ "${drops:-0}" -lt 64000 ] || e2e_fail "forged byte positions feed the loss told to the client: $drops"
flood_check "far positions"
# Then random positions: those that land near the count move it and count as
# loss or gain while the flood lasts, which nothing can tell from the
# client's own; what counts is that nothing of it outlasts the flood.
flood=$(nsc 1 python3 "$HOSTILE" spoof 10.21.0.2 40000 10.2.0.1 5000 20000 5) || e2e_fail "flood failed"
e2e_log "forged packets: $flood"
e2e_log "link right after the flood: $(link_state)"
flood_check "random positions"
sleep 2
e2e_log "link 2 s after the flood: $(link_state)"
streams after
e2e_log "link after the streams: $(link_state)"
# What the random positions counted fades like any loss (3 s time constant);
# the streams lost nothing, so the loss told to the client is that of a
# lossless link again within a bounded wait.
drops_below() { [ "$(down_drops)" -lt "$1" ]; }
e2e_wait 20 drops_below 64000 || e2e_fail "the loss told to the client stays up after the flood: $(link_state)"
for d in UP DOWN; do
    r=${!d}
    # A datagram or two may go the way of any on a loaded machine; what the
    # flood left behind cost whole runs of them (held, then lost).
    [ "$(echo "$r" | json_get "['received']")" -ge 9990 ] || e2e_fail "stream after the flood incomplete: $r"
    [ "$(echo "$r" | json_get "['late']")" = 0 ] || e2e_fail "stream after the flood out of order: $r"
done
kill -0 "$E2E_SERVER_PID" 2>/dev/null || e2e_fail "braidhub died"
echo "PASS spoof_flood"
