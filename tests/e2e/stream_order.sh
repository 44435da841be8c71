# A numbered UDP stream of 20,000 datagrams from the client over three links
# with different delays (5, 20 and 40 ms upstream) arrives complete, without
# duplicates and in order at a socket on the server's tunnel address.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
e2e_links 1 0 0 0
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 00000000000c0001 --impair link=0,dir=up,delay=5 --impair link=1,dir=up,delay=20 \
    --impair link=2,dir=up,delay=40
e2e_wait 10 e2e_admitted 00000000000c0001 || e2e_fail "client not admitted"
# Every link must carry data before the stream starts.
e2e_wait 10 e2e_links_up 1 || e2e_fail "not all links established"

# The order depends on the delays holding: a packet the peer's delay queue
# lets go well after its time (its thread woke late on a loaded machine)
# makes that link slower than the reordering hold allows for.  A stream with
# late arrivals during which the peer counted such a release is not evidence
# either way and is sent again, at most three times in all; a stream whose
# delays held must arrive complete, without duplicates and in order.
delayed_late() { e2e_peer_ctl 1 stats | json_eval "sum(l['delayed_late'] for l in d['links'])"; }
for attempt in 1 2 3; do
    before=$(delayed_late)
    e2e_sink_start $((9000 + attempt)) 20000 "sink$attempt"
    e2e_stream_send 1 $((9000 + attempt)) 20000 4000 || e2e_fail "sender failed"
    result=$(e2e_sink_wait "sink$attempt")
    late_releases=$(($(delayed_late) - before))
    e2e_log "stream $attempt: $result (delayed packets released late meanwhile: $late_releases)"
    [ "$(echo "$result" | json_get "['late']")" != 0 ] && [ "$late_releases" -gt 0 ] || break
done
e2e_log "peer (data packets, rtt us per link): $(e2e_peer_ctl 1 stats | json_eval "[(l['data_sent'], l['rtt_udp_us']) for l in d['links']]")"
[ "$(echo "$result" | json_get "['received']")" = 20000 ] || e2e_fail "stream incomplete: $result"
[ "$(echo "$result" | json_get "['duplicates']")" = 0 ] || e2e_fail "duplicates delivered: $result"
[ "$(echo "$result" | json_get "['late']")" = 0 ] || e2e_fail "stream out of order: $result"
# The stream really went over all three links.
share=$(e2e_peer_ctl 1 stats | json_eval "min(l['data_sent'] for l in d['links'])")
[ "$share" -ge 3000 ] || e2e_fail "a link carried only $share data packets"
echo "PASS stream_order"
