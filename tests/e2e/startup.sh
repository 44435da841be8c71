#!/usr/bin/env bash
# The built braidhub as a process, started in a network namespace of its own:
#
#   namespace $NS (made here, deleted on every exit path)
#     lo
#     bhst0     local TUN device (`tun`, 10.60.0.1/24)
#     bhstnat0  NAT device       (`nat`, 10.61.0.1/30)
#
# Checks: the start-up messages, the start script, that SIGUSR1 re-reads the
# configuration (the edited file adds `core_dump`, which lifts the process's
# core limit: seen in /proc/<pid>/limits), that SIGHUP changes nothing, and
# the watchdog's end of the process and the failures for a missing
# configuration file.  Every wait is bounded.
source "$(dirname "$0")/lib_daemon.bash"
out_has() { grep -qF -- "$1" "$WORK/out"; }
core_limit() { awk '/^Max core file size/ {print $5" "$6}' "/proc/$PID/limits"; }
core_unlimited() { [ "$(core_limit)" = "unlimited unlimited" ]; }

daemon_init st

cat >"$WORK/server.ini" <<CFG
# small start-up configuration
tun bhst0 10.60.0.1 255.255.255.0
nat bhstnat0 10.61.0.1 255.255.255.252
LOG_LEVEL 1
LOG_NAME $WORK/bh
ifup touch $WORK/marker
CFG

# A low soft core limit to start with, so that the reload's effect shows.
ip netns exec "$NS" bash -c 'ulimit -S -c 0; exec "$0" "$1"' "$BRAIDHUB" "$WORK/server.ini" >"$WORK/out" 2>&1 &
PID=$!

wait_for 100 out_has "tun addr" || fail "no start-up within 10 s"
out_has "Soft version : 15.11.2021 v1.4.20" || fail "version line"
grep -qE '^tap_fd = -1, tun_fd = [0-9]+, nat = [0-9]+$' "$WORK/out" || fail "device line"
grep -qxF "run touch $WORK/marker       " "$WORK/out" || fail "run line"
# Thread start texts carry no line feed of their own, so the address line may
# follow them on the same line; it still ends its line.
grep -qE 'tun addr 01003c0a$' "$WORK/out" || fail "tun addr line"
for t in "start main tun recv thread" "start nat tun recv thread" "control srv thread start"; do
  wait_for 50 out_has "$t" || fail "thread start text: $t"
done
! out_has "start main tap recv thread" || fail "TAP reader started without a TAP device"
[ -e "$WORK/marker" ] || fail "start script did not run"
ip -n "$NS" addr show bhst0 | grep -qF "inet 10.60.0.1/24" || fail "TUN address"
ip -n "$NS" addr show bhstnat0 | grep -qF "inet 10.61.0.1/30" || fail "NAT address"
grep -qF "Start with ini $WORK/server.ini" "$WORK/bh-"*.log || fail "start record in the log file"
[ "$(core_limit | cut -d' ' -f1)" = 0 ] || fail "core limit before reload: $(core_limit)"

# Edit the file: a reload must pick up core_dump; first-load keys, a changed
# device and a misspelt key must stay silent on reload.
cat >>"$WORK/server.ini" <<CFG
core_dump
tap bhsttap0 10.62.0.1 255.255.255.0
no_such_key 1
CFG

kill -HUP "$PID"
sleep 2
kill -0 "$PID" 2>/dev/null || fail "SIGHUP ended the process"
out_has "reload signal received" && fail "SIGHUP caused a reload"
[ "$(core_limit | cut -d' ' -f1)" = 0 ] || fail "SIGHUP changed the settings: $(core_limit)"

kill -USR1 "$PID"
wait_for 30 out_has "reload signal received" || fail "no reload message"
wait_for 30 core_unlimited || fail "configuration not re-read within 3 s: $(core_limit)"
kill -0 "$PID" 2>/dev/null || fail "process ended after reload"
[ "$(grep -c "reload signal received" "$WORK/out")" = 1 ] || fail "one signal, one message"
out_has "unrecognized" && fail "reload reported a key"
ip -n "$NS" link show bhsttap0 >/dev/null 2>&1 && fail "reload opened a device"

kill -TERM "$PID"
wait "$PID" 2>/dev/null
PID=""

# Missing configuration file: both messages, exit status 0.
timeout 10 ip netns exec "$NS" "$BRAIDHUB" "$WORK/none.ini" >"$WORK/out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "exit status $rc for a missing file"
grep -qxF "can't open $WORK/none.ini" "$WORK/out" || fail "can't open line"
grep -qxF "can't init tun devices, exit" "$WORK/out" || fail "can't init line"

# Watchdog: no client traffic for WATCHDOG_TIMER seconds ends the process, status 0.
cat >"$WORK/wd.ini" <<CFG
tun bhst1 10.63.0.1 255.255.255.0
WATCHDOG_TIMER 2
LOG_LEVEL 1
LOG_NAME $WORK/wd
CFG
timeout 20 ip netns exec "$NS" "$BRAIDHUB" "$WORK/wd.ini" >"$WORK/out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "watchdog exit status $rc"
grep -qE "Start watchdog thread with value 2 [0-9]+$" "$WORK/wd-"*.log || fail "watchdog start record"
grep -qF "Watchdog timer exceed" "$WORK/wd-"*.log || fail "watchdog end record"

# No argument: server.ini in the working directory.
mkdir "$WORK/empty"
(cd "$WORK/empty" && timeout 10 ip netns exec "$NS" "$BRAIDHUB") >"$WORK/out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "exit status $rc without argument"
grep -qxF "can't open server.ini" "$WORK/out" || fail "default file name"

echo "startup: all checks passed"
