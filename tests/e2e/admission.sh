# Admission end to end: clients over UDP only, emulated TCP only, both
# transports, and an older protocol version are each proven by the device
# signature and tied to user 0 (no users file), as get?list shows, and their
# data reaches the server's tunnel device; a client signing with a key of
# its own is seen but never proven.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
e2e_init
for j in 1 2 3 4 5; do e2e_links "$j" 0 0; done
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000"
e2e_start_server "$E2E_DIR/server.ini"

E2E_LINK_OPTS="proto=udp proto=udp" e2e_start_peer 1 00000000000a0001
E2E_LINK_OPTS="proto=tcp proto=tcp" e2e_start_peer 2 00000000000a0002
e2e_start_peer 3 00000000000a0003
e2e_start_peer 4 00000000000a0004 --version 00010022
# A device key that is not the one the server trusts.
python3 - "$E2E_DIR/other.pem" <<'PY' || e2e_fail "cannot write a test key"
import subprocess, sys
subprocess.run(["openssl", "ecparam", "-name", "secp160r1", "-genkey", "-noout", "-out", sys.argv[1]], check=True)
PY
e2e_start_peer 5 00000000000a0005 --key "$E2E_DIR/other.pem"

for id in 00000000000a0001 00000000000a0002 00000000000a0003 00000000000a0004; do
    e2e_wait 10 e2e_admitted "$id" || e2e_fail "client $id not admitted: $(e2e_http "get?list=$id")"
    [ "$(e2e_client_field "$id" user_id)" = 0 ] || e2e_fail "client $id: user_id is not 0"
    e2e_log "client $id admitted"
done
[ "$(e2e_client_field 00000000000a0004 version)" = 0000000000010022 ] || e2e_fail "client 4: version not recorded"
# Client 2 was admitted over TCP alone: its peer saw the echoes on TCP only.
stats=$(e2e_peer_ctl 2 stats)
[ "$(echo "$stats" | json_get "['links'][0]['tcp']")" = 1 ] || e2e_fail "client 2: TCP link not established: $stats"
[ "$(echo "$stats" | json_get "['links'][0]['udp']")" = 0 ] || e2e_fail "client 2 used UDP"

# Data flows over either transport alone (and the old version): each
# client's burst reaches the server's tunnel device.
for j in 1 2 4; do
    rx=$(e2e_bh0_rx)
    e2e_udp_burst "$j" 50
    e2e_wait 5 e2e_bh0_rx_at_least $((rx + 50)) || e2e_fail "client $j: data not delivered ($rx -> $(e2e_bh0_rx))"
done
e2e_log "data delivered over UDP only, TCP only and the old version"

# The stranger is known (it pinged) but stays unproven.  Its record is
# retired UNPROVEN_TIMEOUT after each creation and made again by its next
# ping, so both fields are read from one record that is there.
sleep 2
ecc="" uid=""
for _ in $(seq 1 50); do
    ecc=$(e2e_client_field 00000000000a0005 ecc) && uid=$(e2e_client_field 00000000000a0005 user_id) && break
    sleep 0.1
done
[ "$ecc" = 0 ] || e2e_fail "a foreign device key was accepted (ecc '$ecc')"
[ "$uid" = -1 ] || e2e_fail "a foreign device was tied to a user (user_id '$uid')"
e2e_log "foreign key refused"
echo "PASS admission"
