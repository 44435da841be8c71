#!/usr/bin/env bash
# The built braidhub given files that never end: its configuration includes
# /dev/zero, its users file is /dev/zero and its rules file a FIFO that a
# writer keeps full.  Each is refused with one line on standard error, start-up
# goes on to the status server, and a reload (which re-reads the rules FIFO)
# returns and applies the rest of the edited file.
#
#   namespace $NS (made here, deleted on every exit path)
#     lo        status server 127.0.0.1:8080
#     bhef0     local TUN device (`tun`, 10.64.0.1/24)
#
# Every wait is bounded.
source "$(dirname "$0")/lib_daemon.bash"
info() { ip netns exec "$NS" curl -s --max-time 2 http://127.0.0.1:8080/get?info; }
info_has() { info | grep -qF -- "$1"; }

daemon_init ef

mkfifo "$WORK/rules.fifo"
# A writer that keeps the FIFO full for as long as the test runs.
(exec 3<>"$WORK/rules.fifo"; for _ in $(seq 1 600); do printf '10.0.0.0/8 drop\n%.0s' $(seq 1 200) >&3; sleep 0.1; done) &
WRITER=$!
DAEMON_EXTRA_PIDS=$WRITER

cat >"$WORK/server.ini" <<CFG
tun bhef0 10.64.0.1 255.255.255.0
SERVER_HTTP 127.0.0.1 8080
USERS /dev/zero
IP_RULES_FNAME $WORK/rules.fifo
include /dev/zero
MULTI_COUNT 3
CFG

ip netns exec "$NS" "$BRAIDHUB" "$WORK/server.ini" >"$WORK/out" 2>&1 &
PID=$!

wait_for 100 info_has '"MULTI_COUNT":"3"' || fail "no status answer within 10 s of start-up"
for line in "configuration file /dev/zero is not a regular file; not read" \
            "users file /dev/zero is not a regular file; not read" \
            "rules file $WORK/rules.fifo is not a regular file; not read"; do
    # Thread start texts carry no line feed, so a message may follow one on its line.
    wait_for 50 grep -qF "$line" "$WORK/out" || fail "missing line: $line"
    [ "$(grep -oF "$line" "$WORK/out" | wc -l)" = 1 ] || fail "said more than once: $line"
done

# A reload re-reads all three; it must come back and apply the edited file.
sed -i 's/^MULTI_COUNT 3$/MULTI_COUNT 5/' "$WORK/server.ini"
kill -USR1 "$PID"
wait_for 50 info_has '"MULTI_COUNT":"5"' || fail "reload not applied within 5 s"
sed -i 's/^MULTI_COUNT 5$/MULTI_COUNT 6/' "$WORK/server.ini"
kill -USR1 "$PID"
wait_for 50 info_has '"MULTI_COUNT":"6"' || fail "second reload not applied within 5 s"
kill -0 "$PID" 2>/dev/null || fail "braidhub ended"

echo "endless_files: all checks passed"
