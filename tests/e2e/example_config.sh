# The shipped example configuration admits a client.  examples/server.ini is
# used as it stands but for two substitutions shown below: its uplink line
# and its status server line are uncommented (the test reads admission from
# get?list).  One braidpeer client is admitted and carries data, first over
# a route to the uplink's local address, then through an nftables DNAT from a
# "public" address in front of it, as the README's recipe does.
#
#  client netns (client 1 of the harness)      server netns
#  braidpeer -- cwan0 (src 10.21.0.2) ->        braidhub examples/server.ini
#    |  kernel forwards                           bh0 10.200.0.1/24 (tun), bhnat0 (nat)
#    |                                            wan0 10.210.0.1/24 (link_tun), local_addr 10.210.0.2
#  c0 10.11.0.1/24 ========= veth ========= s1_0 10.11.0.2/24: the "public" address
#   part 1: route 10.210.0.2 via 10.11.0.2        part 2: DNAT 10.11.0.2:5000-5100 -> 10.210.0.2
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
command -v nft >/dev/null || e2e_fail "nft is missing (Debian package nftables; scripts/setup installs it)"
e2e_links 1 0

conf=$E2E_DIR/server.ini
sed -e 's/^# link_tun wan0 /link_tun wan0 /' -e 's/^# SERVER_HTTP 127.0.0.1 8080 /SERVER_HTTP 127.0.0.1 8080 /' \
    "$SOURCE_DIR/examples/server.ini" >"$conf"
changed=$(diff "$SOURCE_DIR/examples/server.ini" "$conf" | grep -c '^>')
[ "$changed" = 2 ] || e2e_fail "the substitutions changed $changed lines, not 2"
"$BRAIDHUB" --check "$conf" >"$E2E_DIR/check.log" 2>&1 || e2e_fail "braidhub --check: $(cat "$E2E_DIR/check.log")"

(cd "$E2E_DIR" && exec ip netns exec "$NS_S" "$BRAIDHUB" "$conf") >"$E2E_DIR/server.log" 2>&1 &
E2E_PIDS+=($!)
e2e_wait 10 nss ip link show wan0 || e2e_fail "braidhub did not create wan0"
e2e_wait 10 e2e_http get?info || e2e_fail "status server does not answer"
grep -q "^link 0 : " "$E2E_DIR/server.log" || e2e_fail "the uplink was not declared"

# Part 1: the client reaches the uplink's local address by a route.
nsc 1 ip route add 10.210.0.2/32 via 10.11.0.2 dev c0
E2E_LINK_DST=10.210.0.2 e2e_start_peer 1 00000000000e0001
e2e_wait 15 e2e_admitted 00000000000e0001 || e2e_fail "client not admitted: $(e2e_http get?list)"
e2e_wait 10 e2e_links_up 1 || e2e_fail "link not up at the client: $(e2e_peer_ctl 1 stats)"
rx=$(e2e_bh0_rx)
e2e_udp_burst 1 50
e2e_wait 5 e2e_bh0_rx_at_least $((rx + 50)) || e2e_fail "data not delivered ($rx -> $(e2e_bh0_rx))"
e2e_log "example configuration: client admitted over a route, data delivered"
e2e_stop_peer 1
nsc 1 ip route del 10.210.0.2/32

# Part 2: the README's recipe, with 10.11.0.2 as the public address.
nss nft -f - <<'NFT' || e2e_fail "nft refused the DNAT rules"
table ip braidhub_dnat {
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;
        ip daddr 10.11.0.2 udp dport 5000-5100 dnat to 10.210.0.2
        ip daddr 10.11.0.2 tcp dport 5000-5100 dnat to 10.210.0.2
    }
}
NFT
E2E_LINK_DST=10.11.0.2 e2e_start_peer 1 00000000000e0002
e2e_wait 15 e2e_admitted 00000000000e0002 || e2e_fail "client not admitted through DNAT: $(e2e_http get?list)"
both_transports_up() { [ "$(e2e_peer_ctl 1 stats | json_eval "bool(d['links'][0]['udp'] and d['links'][0]['tcp'])")" = True ]; }
e2e_wait 10 both_transports_up || e2e_fail "both transports not up through DNAT: $(e2e_peer_ctl 1 stats)"
rx=$(e2e_bh0_rx)
e2e_udp_burst 1 50
e2e_wait 5 e2e_bh0_rx_at_least $((rx + 50)) || e2e_fail "data not delivered through DNAT ($rx -> $(e2e_bh0_rx))"
e2e_log "example configuration: client admitted through DNAT, UDP and TCP up, data delivered"
echo "PASS example_config"
