# With TUN_QUEUES 4 the server's TUN device and its TUN uplinks have four
# queues, each read by a thread of its own.  Four clients (the first over
# three links) send numbered UDP streams up and receive others down, all at
# once: every stream arrives complete, without duplicates and in order, and
# the server's TUN device receives each upstream datagram once.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
e2e_links 1 0 0 0
for j in 2 3 4; do e2e_links "$j" 0; done
E2E_NLINKS=3
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000" "TUN_QUEUES 4"
e2e_start_server "$E2E_DIR/server.ini"
for j in 1 2 3 4; do e2e_start_peer "$j" "00000000001a000$j"; done
# The devices really have their queues, and every queue its reader.
for dev in bh0 wan0 wan1 wan2; do
    nss ip -d link show "$dev" | grep -q "multi_queue numqueues 4 " || e2e_fail "$dev: $(nss ip -d link show "$dev")"
done
threads=$(cat /proc/"$E2E_SERVER_PID"/task/*/comm | sort | tr '\n' ' ')
for t in bh-tun bh-tun-1 bh-tun-2 bh-tun-3 bh-recv-q1 bh-recv-q2 bh-recv-q3; do
    [[ " $threads" == *" $t "* ]] || e2e_fail "no thread $t: $threads"
done

for j in 1 2 3 4; do
    e2e_wait 10 e2e_admitted "00000000001a000$j" || e2e_fail "client $j not admitted"
    e2e_wait 10 e2e_links_up "$j" || e2e_fail "client $j links not established"
done

# Downstream sinks in the clients, upstream sinks on the server.
COUNT=8000
down_sink() {
    local j=$1
    nsc_bg "$j" python3 "$E2E_STREAM" sink "10.200.0.$((1 + j))" 9100 "$COUNT" 10 >"$E2E_DIR/down$j.json" \
        2>"$E2E_DIR/down$j.sink" &
    E2E_PIDS+=($!)
    eval "E2E_SINK_down$j=$!"
    e2e_wait 5 grep -q ready "$E2E_DIR/down$j.sink" || e2e_fail "sink down$j did not start"
}
for j in 1 2 3 4; do
    e2e_sink_start $((9000 + j)) "$COUNT" "up$j"
    down_sink "$j"
done
# Every client numbers its packets from the same start and the streams run at
# the same pace, so the clients' sequence numbers run in step: one client's
# packets must not hide another's copies from the duplicate check.
rx0=$(e2e_bh0_rx)
pids=()
for j in 1 2 3 4; do
    e2e_stream_send "$j" $((9000 + j)) "$COUNT" 2000 &
    pids+=($!)
    nss python3 "$E2E_STREAM" send "10.200.0.$((1 + j))" 9100 "$COUNT" 2000 200 $((21000 + j)) 300 &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || e2e_fail "a sender failed"; done
for j in 1 2 3 4; do
    for d in up down; do
        r=$(e2e_sink_wait "$d$j")
        e2e_log "client $j $d: $r"
        [ "$(echo "$r" | json_get "['received']")" = "$COUNT" ] || e2e_fail "client $j $d incomplete: $r"
        [ "$(echo "$r" | json_get "['duplicates']")" = 0 ] || e2e_fail "client $j $d duplicates: $r"
        [ "$(echo "$r" | json_get "['late']")" = 0 ] || e2e_fail "client $j $d out of order: $r"
    done
done
# Every upstream datagram (and its warm-up) was written into bh0 once, by
# whichever reader took it.
rx=$(($(e2e_bh0_rx) - rx0))
[ "$rx" -ge $((4 * (COUNT + 300))) ] || e2e_fail "bh0 received $rx packets"
[ "$rx" -lt $((4 * (COUNT + 300) + 400)) ] || e2e_fail "bh0 received $rx packets: duplicates written"
echo "PASS queues"
