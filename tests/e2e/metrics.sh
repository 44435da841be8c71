# Prometheus metrics while a client carries traffic: GET /metrics answers
# with the exposition content type; the text passes promtool and a strict
# parser (tests/e2e/metrics_parse.py); values agree with get?list read at
# the same moment (the scrape between two list reads that agree), and the
# packet counters grow by at least the packets the client sent; the shipped
# Grafana dashboard uses only metrics that exist; other paths get 404.  Topology: lib.bash, one client with two links.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
PARSE="$SOURCE_DIR/tests/e2e/metrics_parse.py"
ID=0000000000120001
e2e_init
e2e_links 1 0 0
e2e_server_config "$E2E_DIR/server.ini" "PING_TIMEOUT 3000000" "SERVER_METRICS 127.0.0.1 9108"
e2e_start_server "$E2E_DIR/server.ini"
nss_bg iperf3 -s -B "$SERVER_TUN_ADDR" >"$E2E_DIR/iperf3-server.log" 2>&1 &
E2E_PIDS+=($!)
e2e_start_peer 1 "$ID"
e2e_wait 10 e2e_admitted "$ID" || e2e_fail "client not admitted"
e2e_wait 10 e2e_links_up 1 || e2e_fail "links not established"

scrape() { nss curl -s --max-time 5 -D "$E2E_DIR/headers" "http://127.0.0.1:9108/metrics"; }
e2e_wait 5 scrape || e2e_fail "metrics endpoint does not answer"

# Traffic in both directions while the checks run.
iperf_listening() { nss ss -ltn | grep -q ":5201 "; }
e2e_wait 5 iperf_listening || e2e_fail "iperf3 server not listening"
nsc_bg 1 iperf3 -c "$SERVER_TUN_ADDR" -t 6 --bidir >"$E2E_DIR/iperf3.log" 2>&1 &
E2E_PIDS+=($!)
sleep 1
scrape >"$E2E_DIR/m1.txt" || e2e_fail "scrape failed"
grep -qx $'Content-Type: text/plain; version=0.0.4\r' "$E2E_DIR/headers" || e2e_fail "content type: $(cat "$E2E_DIR/headers")"
head -1 "$E2E_DIR/headers" | grep -q "200 OK" || e2e_fail "status: $(head -1 "$E2E_DIR/headers")"
if command -v promtool >/dev/null; then
    promtool check metrics <"$E2E_DIR/m1.txt" >"$E2E_DIR/promtool.log" 2>&1 ||
        e2e_fail "promtool check metrics: $(cat "$E2E_DIR/promtool.log")"
    e2e_log "promtool check metrics passed"
else
    echo "SKIP promtool: not installed (Debian package prometheus; scripts/setup installs it)"
fi
python3 "$PARSE" <"$E2E_DIR/m1.txt" >"$E2E_DIR/m1.json" || e2e_fail "parser: $(python3 "$PARSE" <"$E2E_DIR/m1.txt")"

# The same moment: a scrape between two list reads that agree on what is compared.
same=0
for attempt in 1 2 3 4 5 6 7 8 9 10; do
    e2e_http "get?list=$ID" >"$E2E_DIR/l1.json"
    scrape >"$E2E_DIR/m2.txt"
    e2e_http "get?list=$ID" >"$E2E_DIR/l2.json"
    python3 "$PARSE" <"$E2E_DIR/m2.txt" >"$E2E_DIR/m2.json" || e2e_fail "parser failed on a later scrape"
    python3 - "$E2E_DIR" "$ID" <<'PY'

import json, sys
d, cid = sys.argv[1], sys.argv[2]
l1, l2 = (json.load(open("%s/l%d.json" % (d, i)))[0] for i in (1, 2))
def view(c):  # what is compared: stable between list reads only sometimes
    return [c["ip"], c["version"], c["user_id"]] + [[l["up_lim"], l.get("udp", {}).get("ping")] for l in c["links"]]
if view(l1) != view(l2):
    sys.exit(1)
m = json.load(open("%s/m2.json" % d))
def series(name, **want):
    return [v for n, lab, v in m if n == name and all(lab.get(k) == w for k, w in want.items())]
fault = []
info = [lab for n, lab, v in m if n == "braidhub_client_info" and lab["client"] == cid]
if len(info) != 1 or info[0]["ip"] != l1["ip"] or info[0]["version"] != l1["version"] or int(info[0]["user"]) != l1["user_id"]:
    fault.append("client_info %s vs %s" % (info, l1))
up = [lab["link"] for n, lab, v in m if n == "braidhub_link_established" and lab["client"] == cid and v == 1 and lab["transport"] == "udp"]
links = l1["links"]
if len(links) != 2 or len(set(up)) != len(links):
    fault.append("established links: metrics %s, list %d" % (up, len(links)))
for k, l in zip(sorted(set(up)), links):
    lim = series("braidhub_link_upload_speed_limit_bytes_per_second", client=cid, link=k)
    if len(lim) != 1 or abs(lim[0] - float(l["up_lim"])) > 1e-3 * max(1.0, float(l["up_lim"])):
        fault.append("link %s up_lim %s vs %s" % (k, lim, l["up_lim"]))
    rtt = series("braidhub_link_round_trip_seconds", client=cid, link=k, transport="udp")
    if len(rtt) != 1 or abs(rtt[0] * 1e6 - l["udp"]["ping"]) > 1:
        fault.append("link %s round trip %s s vs %s us" % (k, rtt, l["udp"]["ping"]))
if series("braidhub_clients", state="admitted") != [1.0]:
    fault.append("admitted clients %s" % series("braidhub_clients", state="admitted"))
if fault:
    print("\n".join(fault), file=sys.stderr)
    sys.exit(2)
PY
    rc=$?
    [ "$rc" = 0 ] && same=1 && break
    [ "$rc" = 2 ] && e2e_fail "metrics and get?list disagree (see above)"
    sleep 0.3
done
[ "$same" = 1 ] || e2e_fail "get?list never held still for a comparison"
e2e_log "metrics agree with get?list (attempt $attempt)"

# Counters while traffic flows: each way by at least the packets of a burst
# sent now (upstream to the server's tunnel address, downstream to the
# client's), and on both links.
sum_of() { python3 -c "import json,sys; print(int(sum(v for n,l,v in json.load(open(sys.argv[1])) if n==sys.argv[2] and l.get('client')==sys.argv[3])))" "$@"; }
rx1=$(sum_of "$E2E_DIR/m2.json" braidhub_link_received_packets_total "$ID")
tx1=$(sum_of "$E2E_DIR/m2.json" braidhub_link_sent_packets_total "$ID")
e2e_udp_burst 1 500
nss bash -c "for i in \$(seq 500); do echo \"y\$i\" >/dev/udp/10.200.0.2/9; done" 2>/dev/null
sleep 0.5
scrape | python3 "$PARSE" >"$E2E_DIR/m3.json" || e2e_fail "parser failed on the last scrape"
rx2=$(sum_of "$E2E_DIR/m3.json" braidhub_link_received_packets_total "$ID")
tx2=$(sum_of "$E2E_DIR/m3.json" braidhub_link_sent_packets_total "$ID")
[ $((rx2 - rx1)) -ge 500 ] || e2e_fail "received packets grew by $((rx2 - rx1)) over a burst of 500"
[ $((tx2 - tx1)) -ge 500 ] || e2e_fail "sent packets grew by $((tx2 - tx1)) over a burst of 500"
python3 - "$E2E_DIR/m3.json" "$ID" <<'PY' || e2e_fail "per-link counters"
import json, sys
m, cid = json.load(open(sys.argv[1])), sys.argv[2]
for name in ("braidhub_link_sent_bytes_total", "braidhub_link_received_bytes_total"):
    per_link = {l["link"]: v for n, l, v in m if n == name and l["client"] == cid}
    assert len(per_link) == 2 and all(v > 0 for v in per_link.values()), (name, per_link)
reasons = {l["reason"] for n, l, v in m if n == "braidhub_drops_total"}
assert {"duplicate", "late", "no_client"} <= reasons, reasons
PY
e2e_log "counters: received +$((rx2 - rx1)), sent +$((tx2 - tx1)) packets over bursts of 500 each way"

# The shipped dashboard asks only for metrics the server writes.
python3 - "$SOURCE_DIR/examples/grafana/braidhub.json" "$E2E_DIR/m1.txt" <<'PY' || e2e_fail "dashboard"
import json, re, sys
d = json.load(open(sys.argv[1]))
families = set(re.findall(r"^# TYPE (\S+) ", open(sys.argv[2]).read(), re.M))
exprs = [t["expr"] for p in d["panels"] for t in p["targets"]]
exprs += [v["definition"] for v in d["templating"]["list"]]
used = set(re.findall(r"braidhub_[a-z_]+", " ".join(exprs)))
assert used and used <= families, sorted(used - families)
PY

code=$(nss curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:9108/other")
[ "$code" = 404 ] || e2e_fail "GET /other answered $code"
echo "PASS metrics"
