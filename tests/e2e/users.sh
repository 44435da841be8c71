# Admission with a users file: the client that proves the right key is tied
# to its user number, one with a wrong key is proven genuine but never
# admitted, and its data is not delivered.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
for j in 1 2; do e2e_links "$j" 0; done
printf '# number key vlan\n5 right-key\n7 other-key 12\n' >"$E2E_DIR/users.txt"
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000" "USERS $E2E_DIR/users.txt"
e2e_start_server "$E2E_DIR/server.ini"
e2e_start_peer 1 00000000000b0001 --user-key right-key
e2e_start_peer 2 00000000000b0002 --user-key wrong-key

e2e_wait 10 e2e_admitted 00000000000b0001 || e2e_fail "right key not admitted: $(e2e_http 'get?list')"
[ "$(e2e_client_field 00000000000b0001 user_id)" = 5 ] || e2e_fail "right key: wrong user number"
e2e_log "right key admitted as user 5"
e2e_wait 10 e2e_client_field_is 00000000000b0002 ecc 1 || e2e_fail "wrong-key client not proven"
sleep 2
[ "$(e2e_client_field 00000000000b0002 user_id)" = -1 ] || e2e_fail "wrong key admitted"
e2e_log "wrong key refused"
# Data: the refused client's packets never reach the server's tunnel device,
# the admitted client's do.
rx0=$(e2e_bh0_rx)
e2e_udp_burst 2 20
sleep 1
rx1=$(e2e_bh0_rx)
[ "$rx1" = "$rx0" ] || e2e_fail "data of a refused client delivered ($rx0 -> $rx1)"
e2e_udp_burst 1 20
e2e_wait 5 e2e_bh0_rx_at_least $((rx1 + 20)) || e2e_fail "data of the admitted client not delivered ($rx1 -> $(e2e_bh0_rx))"
e2e_log "refused client's data dropped, admitted client's delivered"
grep -q "AUTH 5 " "$E2E_DIR/clients.txt" || e2e_fail "client log has no AUTH line for user 5"
grep -q "AUTH 7 " "$E2E_DIR/clients.txt" && e2e_fail "client log admits user 7"
echo "PASS users"
