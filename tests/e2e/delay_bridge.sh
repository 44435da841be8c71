# The delay bridge between a client link and the server: frames take the
# configured one-way delay each way, are dropped at the configured rate in the
# configured direction only, and the optional rate limit holds.  Plain ping
# and iperf3 between the two ends of link 0; no tunnel involved.
set -u
source "$SOURCE_DIR/tests/e2e/lib.bash"
E2E_DELAY_BRIDGE=${DELAY_BRIDGE:-}
[ -x "$E2E_DELAY_BRIDGE" ] || e2e_fail "DELAY_BRIDGE is not set to the built program"
e2e_init
e2e_links 1 0
far=10.11.0.2

# pings N INTERVAL: "received median_ms min_ms" of N pings from the client end.
pings() {
    nsc 1 ping -n -c "$1" -i "$2" -W 1 "$far" 2>/dev/null | python3 -c '
import re, sys
rtt = sorted(float(m.group(1)) for m in (re.search(r"time=([0-9.]+)", l) for l in sys.stdin) if m)
print(len(rtt), rtt[len(rtt) // 2] if rtt else 0, rtt[0] if rtt else 0)'
}
e2e_wait 5 nsc 1 ping -c 1 -W 1 "$far" || e2e_fail "no echo across the bridge"

# Delay: 10 ms up plus 5 ms down; a round trip can never be shorter than 15 ms.
e2e_link_set 1 0 delay-up=10 delay-down=5 || e2e_fail "bridge refused the delays"
read -r got med min <<<"$(pings 100 0.02)"
e2e_log "delay 10+5 ms: $got of 100 echoes, median $med ms, min $min ms"
[ "$got" = 100 ] || e2e_fail "echoes lost without loss configured ($got of 100)"
awk -v m="$min" -v d="$med" 'BEGIN { exit !(m >= 15 && d < 22) }' ||
    e2e_fail "round trip $min/$med ms (min/median) for 15 ms of delay"

# Loss one way: 30 % up.  400 draws: the count received stays within about
# four standard deviations of 280.
e2e_link_set 1 0 delay=0.5 loss-up=30
read -r got _ _ <<<"$(pings 400 0.005)"
e2e_log "loss 30 % up: $got of 400 echoes"
[ "$got" -ge 230 ] && [ "$got" -le 330 ] || e2e_fail "$got of 400 echoes with 30 % loss"
stats=$(e2e_link_stats 1 0)
lost_up=$(echo "$stats" | json_get "['ab']['lost']") lost_down=$(echo "$stats" | json_get "['ba']['lost']")
[ "$lost_down" = 0 ] || e2e_fail "loss applied the wrong way: $stats"
[ $((lost_up + got)) -ge 395 ] && [ $((lost_up + got)) -le 405 ] ||
    e2e_fail "bridge counted $lost_up lost beside $got received: $stats"

# Blackhole down only, then everything back.
e2e_link_set 1 0 loss-up=0 loss-down=100
read -r got _ _ <<<"$(pings 20 0.01)"
[ "$got" = 0 ] || e2e_fail "$got echoes through a blackholed downstream"
e2e_link_set 1 0 loss=0
read -r got _ _ <<<"$(pings 50 0.01)"
[ "$got" = 50 ] || e2e_fail "$got of 50 echoes after the loss was removed"
e2e_link_set 1 0 bogus=1 && e2e_fail "bridge accepted an unknown setting"

# Rate limit of the bridge itself: 10 Mbit/s down.
nss_bg iperf3 -s -B "$far" >"$E2E_DIR/iperf3-server.log" 2>&1 &
E2E_PIDS+=($!)
e2e_wait 5 nss sh -c "ss -ltn | grep -q ':5201'" || e2e_fail "iperf3 server did not start"
e2e_link_set 1 0 rate-down=10
mbit=$(nsc 1 timeout 20 iperf3 -c "$far" -R -t 3 -O 1 -J 2>/dev/null |
    json_eval "'%.1f' % (d['end']['sum_received']['bits_per_second'] / 1e6)") || mbit=0
e2e_log "rate 10 Mbit/s down: iperf3 $mbit Mbit/s"
awk -v m="$mbit" 'BEGIN { exit !(m >= 8 && m <= 10.5) }' || e2e_fail "$mbit Mbit/s through a 10 Mbit/s limit"
e2e_log "bridge counters: $(e2e_link_stats 1 0)"
echo "PASS delay_bridge"
