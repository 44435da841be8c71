# braidhubctl against a running server: a device key made by `braidhubctl
# keygen` and the shipped users file (examples/users.txt) admit a braidpeer
# client over two links; list, show and info print it with its links, the
# lists of two status addresses merge, an address that does not answer makes
# the status 1 without hiding the other's answer, and --json passes the
# server's documents through.  A client with a key the users file does not
# hold is proven but tied to no user.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
[ -n "${BRAIDHUBCTL:-}" ] && [ -x "$BRAIDHUBCTL" ] || e2e_fail "BRAIDHUBCTL is not set to the built program"
e2e_init
e2e_links 1 0 0
e2e_links 2 0 0
users="$SOURCE_DIR/examples/users.txt"
user_key=$(awk '$1 == "1" {print $2}' "$users")
[ -n "$user_key" ] || e2e_fail "examples/users.txt has no client 1"

"$BRAIDHUBCTL" keygen "$E2E_DIR/device.pem" >"$E2E_DIR/pubkey.line" || e2e_fail "keygen failed"
e2e_server_config "$E2E_DIR/server.ini" "$(cat "$E2E_DIR/pubkey.line")" "USERS $users" "SERVER_HTTP 0.0.0.0 $E2E_HTTP_PORT"
# The check reads the configuration, the key and the users file as the
# daemon will, and finds nothing to say.
"$BRAIDHUB" --check "$E2E_DIR/server.ini" >"$E2E_DIR/check.out" 2>&1 ||
    e2e_fail "braidhub --check: $(cat "$E2E_DIR/check.out")"
e2e_start_server "$E2E_DIR/server.ini"
sleep 1
if grep -Ei 'unrecognized|users|problem' "$E2E_DIR/server.log"; then
    e2e_fail "braidhub complained about its configuration or the users file"
fi

ID=00000000000c0001
e2e_start_peer 1 "$ID" --key "$E2E_DIR/device.pem" --user-key "$user_key"
e2e_start_peer 2 00000000000c0002 --key "$E2E_DIR/device.pem" --user-key not-in-the-file
e2e_wait 15 e2e_admitted "$ID" || e2e_fail "client not admitted: $(e2e_http "get?list=$ID")"
[ "$(e2e_client_field "$ID" user_id)" = 1 ] || e2e_fail "client not tied to user 1 of the users file"
e2e_wait 10 e2e_links_up 1 || e2e_fail "client 1's links did not come up"
e2e_wait 10 e2e_client_field_is 00000000000c0002 ecc 1 || e2e_fail "second client's device not proven"
e2e_log "client admitted with the generated key and the example users file"

ctl() { nss "$BRAIDHUBCTL" "$@"; }
# Rows of the list until both of client 1's links show as established.
links_up_in_list() { ctl list | awk -v id="$ID" '$1 == id && $6 == 2 {ok = 1} END {exit !ok}'; }
e2e_wait 10 links_up_in_list || e2e_fail "list never showed two links: $(ctl list)"

out=$(ctl list) || e2e_fail "list failed: $out"
echo "$out"
head -1 <<<"$out" | grep -q '^ID  *ADDRESS  *VERSION  *STATE  *USER  *LINKS UP  *RX Mbit/s  *TX Mbit/s  *RTT ms' ||
    e2e_fail "list heading: $(head -1 <<<"$out")"
awk -v id="$ID" '$1 == id && $2 == "10.200.0.2" && $4 == "admitted" && $5 == 1 && $6 == 2 {ok = 1} END {exit !ok}' \
    <<<"$out" || e2e_fail "client row wrong: $out"
awk '$1 == "00000000000c0002" && $4 == "no-user" && $5 == "-" {ok = 1} END {exit !ok}' <<<"$out" ||
    e2e_fail "second client not shown as proven without a user: $out"
# Round trips in ms: small in these namespaces, but measured.
rtt=$(awk -v id="$ID" '$1 == id {print $9}' <<<"$out")
[[ "$rtt" =~ ^[0-9]+\.[0-9]{2}(/[0-9]+\.[0-9]{2})?$ ]] || e2e_fail "round trip cell '$rtt'"

out=$(ctl show "${ID#00000000000}") || e2e_fail "show failed: $out"
echo "$out"
grep -q "^client   $ID$" <<<"$out" || e2e_fail "show names no client"
grep -q '^user     1$' <<<"$out" || e2e_fail "show: user"
for k in 0 1; do
    grep -qE "^10\.2\.$k\.1  +10\.21\.$k\.2:4000$k +[0-9.]+  +10\.21\.$k\.2:4000$k +[0-9.]+ " <<<"$out" ||
        e2e_fail "show lacks link $k with both transports"
done

out=$(ctl info) || e2e_fail "info failed"
grep -qE '^PING_TIMEOUT +30000000  us$' <<<"$out" || e2e_fail "info: PING_TIMEOUT row: $(grep PING_TIMEOUT <<<"$out")"
grep -qE '^COUNT_CLIENTS +2$' <<<"$out" || e2e_fail "info: COUNT_CLIENTS row: $(grep COUNT_CLIENTS <<<"$out")"

# Two addresses of the same server: one table, a row per server.
out=$(ctl --server 127.0.0.1:$E2E_HTTP_PORT --server 127.0.0.2:$E2E_HTTP_PORT list) || e2e_fail "merged list failed"
[ "$(grep -c " $ID " <<<"$out")" = 2 ] || e2e_fail "merged list: $out"
grep -q "^127.0.0.2:$E2E_HTTP_PORT  *$ID " <<<"$out" || e2e_fail "merged list has no server column: $out"
# A server that does not answer: status 1, the other's rows still printed.
out=$(ctl --server 127.0.0.1:$E2E_HTTP_PORT --server 127.0.0.1:9 list 2>"$E2E_DIR/ctl.err")
rc=$?
[ "$rc" = 1 ] || e2e_fail "list with a silent server: status $rc"
grep -q " $ID " <<<"$out" || e2e_fail "list with a silent server lost the other's rows"
grep -q '127.0.0.1:9' "$E2E_DIR/ctl.err" || e2e_fail "the silent server is not named"
ctl show 00000000000c00ff >/dev/null 2>&1
[ $? = 1 ] || e2e_fail "show of an unknown client did not give status 1"

# --json: the documents themselves.
ctl --json list | json_eval "[c['client_id'] for c in d]" | grep -q "$ID" || e2e_fail "--json list"
ctl --json show "$ID" | json_eval "len(d[0]['links'])" | grep -qx 2 || e2e_fail "--json show"
[ "$(ctl --json info | json_eval 'list(d)')" = "$(e2e_http get?info | json_eval 'list(d)')" ] ||
    e2e_fail "--json info differs from the server's document"
ctl --json --server 127.0.0.1:$E2E_HTTP_PORT --server 127.0.0.2:$E2E_HTTP_PORT info |
    json_eval "sorted(d)" | grep -q "127.0.0.2:$E2E_HTTP_PORT" || e2e_fail "--json with two servers"
echo "PASS ctl"
