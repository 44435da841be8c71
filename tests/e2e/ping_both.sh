# ICMP echo through the tunnel both ways: the client pings the server's
# tunnel address, the server's namespace pings the client's.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
e2e_links 1 0 0
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 0000000000100001
e2e_wait 10 e2e_admitted 0000000000100001 || e2e_fail "client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "links not established"
e2e_wait 10 nsc 1 ping -c 1 -W 1 "$SERVER_TUN_ADDR" || e2e_fail "no echo from the server's tunnel address"
up=$(nsc 1 ping -c 20 -i 0.05 -W 2 "$SERVER_TUN_ADDR" | grep -o '[0-9]* received' | cut -d' ' -f1)
down=$(nss ping -c 20 -i 0.05 -W 2 10.200.0.2 | grep -o '[0-9]* received' | cut -d' ' -f1)
e2e_log "client -> server: $up/20 echoes, server -> client: $down/20 echoes"
[ "${up:-0}" -ge 19 ] || e2e_fail "client to server: only ${up:-0} of 20 echoes"
[ "${down:-0}" -ge 19 ] || e2e_fail "server to client: only ${down:-0} of 20 echoes"
echo "PASS ping_both"
