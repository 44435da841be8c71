# ICMP echo through the tunnel both ways: the client pings the server's
# tunnel address, the server's namespace pings the client's; the same for a
# client of an older protocol version (the server picks its links by the
# older route selection and sends it the single-precision loss field).
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
e2e_links 1 0 0
e2e_links 2 0 0
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 0000000000100001
e2e_start_peer 2 0000000000100002 --version 00010026
for j in 1 2; do
    e2e_wait 10 e2e_admitted 000000000010000$j || e2e_fail "client $j not admitted"
    e2e_wait 10 e2e_links_up $j || e2e_fail "client $j links not established"
    e2e_wait 10 nsc $j ping -c 1 -W 1 "$SERVER_TUN_ADDR" || e2e_fail "client $j: no echo from the server's tunnel address"
    up=$(nsc $j ping -c 20 -i 0.05 -W 2 "$SERVER_TUN_ADDR" | grep -o '[0-9]* received' | cut -d' ' -f1)
    down=$(nss ping -c 20 -i 0.05 -W 2 "10.200.0.$((1 + j))" | grep -o '[0-9]* received' | cut -d' ' -f1)
    e2e_log "client $j -> server: ${up:-0}/20 echoes, server -> client $j: ${down:-0}/20 echoes"
    [ "${up:-0}" -ge 19 ] || e2e_fail "client $j to server: only ${up:-0} of 20 echoes"
    [ "${down:-0}" -ge 19 ] || e2e_fail "server to client $j: only ${down:-0} of 20 echoes"
done
echo "PASS ping_both"
