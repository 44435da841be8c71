#!/usr/bin/env bash
# Status server under a connection flood: braidhub with its status server on
# 127.0.0.1:8080 inside a network namespace made here, 1000 idle connections
# from one address (reopened as soon as closed), 300 slow clients from 300
# other addresses, and `curl get?info` from a further address once a second.
# Reports how many probes were answered, their times, and the server's thread
# count.  Nothing leaves the namespace.
#   bench/http_starve.sh [braidhub binary]     (default build/braidhub)
#   IDLE=1000 SLOW=300 PROBES=20 bench/http_starve.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/braidhub}
NS="bhhs$$"
WORK=$(mktemp -d /tmp/bhstarve.XXXXXX)
PID=""
cleanup() {
    [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null || true
    for pid in $(ip netns pids "$NS" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$NS" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
cat >"$WORK/server.ini" <<CFG
tun bhhs0 10.65.0.1 255.255.255.0
SERVER_HTTP 127.0.0.1 8080
CFG
ip netns exec "$NS" bash -c 'ulimit -n 20000; exec "$0" "$1"' "$BIN" "$WORK/server.ini" >"$WORK/out" 2>&1 &
PID=$!
for _ in $(seq 1 50); do
    ip netns exec "$NS" curl -s -o /dev/null --max-time 1 http://127.0.0.1:8080/get?info && break
    sleep 0.2
done
ip netns exec "$NS" bash -c 'ulimit -n 20000; exec python3 "$@"' python3 bench/http_flood.py --pid "$PID" \
    --idle "${IDLE:-1000}" --slow "${SLOW:-300}" --probes "${PROBES:-20}" --json
