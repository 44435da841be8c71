# The systemd unit: `systemd-analyze verify` accepts it (with the manual pages
# it names found in the package's tree), its sandbox keeps an exposure score
# of at most 4.5, and the identity it gives the daemon is enough: as an
# unprivileged user with only the unit's ambient CAP_NET_ADMIN and CAP_NET_RAW
# braidhub creates and addresses its devices, its start script configures
# them, it writes its log, answers on its status port and applies a reload
# signal (the unit's ExecReload).  That last part
# runs in a network namespace and a mount namespace of its own.
set -u
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
dir=$(mktemp -d /tmp/braidhub-unit.XXXXXX)
chmod 755 "$dir"
ns="bhunit$$"
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && sleep 0.2 && kill -9 "$pid" 2>/dev/null
    ip netns del "$ns" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

# The unit as the package installs it, with its program path pointing at the
# build, and the manual pages it names.
mkdir -p "$dir/man/man1" "$dir/man/man5" "$dir/man/man8"
for p in braidhub.8 braidhub.conf.5 braidhubctl.1 braidpeer.1; do cp "$SOURCE_DIR/doc/$p" "$dir/man/man${p##*.}/"; done
sed "s|@SBINDIR@/braidhub|$BRAIDHUB|" "$SOURCE_DIR/packaging/braidhub.service" >"$dir/braidhub.service"
grep -q '@SBINDIR@' "$dir/braidhub.service" && fail "unit keeps a placeholder"

if command -v systemd-analyze >/dev/null; then
    MANPATH="$dir/man" systemd-analyze verify "$dir/braidhub.service" >"$dir/verify.txt" 2>&1 ||
        fail "systemd-analyze verify: $(cat "$dir/verify.txt")"
    echo "unit verified"
    if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
        systemd-analyze security --offline=yes "$dir/braidhub.service" >"$dir/security.txt" 2>&1
        score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$dir/security.txt")
        [ -n "$score" ] || fail "no exposure score: $(tail -3 "$dir/security.txt")"
        awk -v s="$score" 'BEGIN { exit !(s <= 4.5) }' || fail "exposure score $score above 4.5"
        echo "exposure score $score"
    else
        echo "SKIP exposure score: this systemd-analyze cannot judge a unit file offline"
    fi
else
    echo "SKIP systemd-analyze: not installed (the unit is not verified)"
fi

# What the unit grants, checked on the running program.
for key in 'Restart=always' 'ExecReload=/bin/kill -USR1 $MAINPID' 'User=braidhub' \
    'AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW' 'CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW'; do
    grep -qxF "$key" "$dir/braidhub.service" || fail "unit lacks '$key'"
done
command -v setpriv >/dev/null || fail "setpriv (util-linux) is missing"
ip netns add "$ns" || fail "cannot create namespace $ns"
ip netns exec "$ns" ip link set lo up
mkdir -p "$dir/state" "$dir/log"
chown 65534:65534 "$dir/state" "$dir/log"
cat >"$dir/server.ini" <<CONF
tun bhu0 10.77.0.1 255.255.255.0
nat bhun0 10.77.1.1 255.255.255.252
ifup ip addr add 10.78.0.1/32 dev bhu0
SERVER_HTTP 127.0.0.1 8080
LOG_LEVEL 3
LOG_NAME $dir/log/braidhub
CONF
# Hosts with udev give /dev/net/tun mode 0666; a container may not.  A node of
# that mode for the same device, bound over it in this test's mount
# namespace only, stands for such a host.
unshare --mount bash -c '
    mount --make-rprivate /
    mknod -m 0666 "$1/tun" c 10 200 && mount --bind "$1/tun" /dev/net/tun || exit 1
    cd "$1/state" && exec ip netns exec "$2" setpriv --reuid=65534 --regid=65534 --clear-groups \
        --inh-caps=-all,+net_admin,+net_raw --ambient-caps=-all,+net_admin,+net_raw \
        --bounding-set=-all,+net_admin,+net_raw --no-new-privs "$3" "$1/server.ini"
' bash "$dir" "$ns" "$BRAIDHUB" >"$dir/server.out" 2>&1 &
pid=$!
for _ in $(seq 1 50); do
    ip netns exec "$ns" "$BRAIDHUBCTL" --timeout 500 info >/dev/null 2>&1 && break
    sleep 0.2
done
ip netns exec "$ns" "$BRAIDHUBCTL" info >"$dir/info.txt" 2>&1 ||
    fail "status server does not answer: $(tail -5 "$dir/server.out")"
addrs=$(ip netns exec "$ns" ip -o -4 addr show dev bhu0)
echo "$addrs" | grep -q '10.77.0.1/24' || fail "device address not set: $addrs; $(tail -5 "$dir/server.out")"
echo "$addrs" | grep -q '10.78.0.1/32' || fail "start script could not configure the device: $addrs"
ip netns exec "$ns" ip link show bhun0 >/dev/null 2>&1 || fail "NAT device not created"
daemon=$(ip netns pids "$ns" | head -1)
grep -q '^Uid:.*65534' "/proc/$daemon/status" || fail "daemon does not run as the unprivileged user"
capeff=$(sed -n 's/^CapEff:\s*//p' "/proc/$daemon/status")
[ "$capeff" = 0000000000003000 ] || fail "effective capabilities $capeff, not CAP_NET_ADMIN|CAP_NET_RAW"
ls "$dir/log"/braidhub-*.log >/dev/null 2>&1 || fail "no log file in the log folder: $(ls -la "$dir/log")"
grep -q '^tun_interface  *bhu0' "$dir/info.txt" || fail "info does not show the device: $(head -20 "$dir/info.txt")"
# ExecReload's signal, as that user: the configuration is read again.
echo "PING_TIMEOUT 20000000" >>"$dir/server.ini"
kill -USR1 "$daemon"
reloaded=""
for _ in $(seq 1 30); do
    ip netns exec "$ns" "$BRAIDHUBCTL" info 2>/dev/null | grep -q '^PING_TIMEOUT  *20000000  us$' && reloaded=1 && break
    sleep 0.2
done
[ -n "$reloaded" ] || fail "SIGUSR1 did not reload the configuration: $(tail -3 "$dir/server.out")"
echo "PASS unit_file"
