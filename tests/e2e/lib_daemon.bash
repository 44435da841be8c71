# Shared opening of the end-to-end tests that run braidhub alone in one
# network namespace of their own (no client): the namespace and work folder,
# a cleanup on every exit path, fail and a bounded wait.
#
# Use: source lib_daemon.bash; daemon_init TAG; ...start braidhub with its
# output in "$WORK/out" and its process id in PID...  A test that starts more
# processes sets DAEMON_EXTRA_PIDS to their ids; they are killed first.
set -u
BRAIDHUB=${BRAIDHUB:?path of the braidhub program}
NS=""
WORK=""
PID=""
DAEMON_EXTRA_PIDS=""

daemon_cleanup() {
    local p
    for p in $DAEMON_EXTRA_PIDS; do kill "$p" 2>/dev/null; done
    if [ -n "$PID" ]; then
        kill -TERM "$PID" 2>/dev/null
        for _ in $(seq 1 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$PID" 2>/dev/null
    fi
    [ -n "$NS" ] && ip netns del "$NS" 2>/dev/null
    [ -n "$WORK" ] && rm -rf "$WORK"
}

fail() {
    echo "FAIL: $*" >&2
    echo "--- braidhub output" >&2
    cat "$WORK/out" >&2 2>/dev/null
    exit 1
}

# wait_for TENTHS COMMAND...: true once COMMAND succeeds, false after TENTHS/10 s.
wait_for() {
    local n=$1
    shift
    for _ in $(seq 1 "$n"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# daemon_init TAG: the namespace bh<TAG><pid> with loopback up, and WORK.
daemon_init() {
    NS="bh$1$$"
    WORK=$(mktemp -d "/tmp/bh$1.XXXXXX")
    trap daemon_cleanup EXIT
    trap 'exit 1' INT TERM
    ip netns add "$NS" || fail "cannot create namespace $NS"
    ip netns exec "$NS" ip link set lo up
}
