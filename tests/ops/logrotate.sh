# The packaged logrotate rules on a folder of daily log files: the files of
# ended days are compressed, today's file and the client log's current file
# are left as they are, and compressed days older than 30 days are removed.
set -u
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
if ! command -v logrotate >/dev/null; then
    echo "SKIP: logrotate is not installed"
    exit 0
fi
dir=$(mktemp -d /tmp/braidhub-logrotate.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/log"
# The rules with the folder moved here and rotation as the user running the test.
sed -e "s|/var/log/braidhub|$dir/log|g" -e "s|su braidhub braidhub|su $(id -un) $(id -gn)|" \
    "$SOURCE_DIR/packaging/braidhub.logrotate" >"$dir/rules"
today=$(date +%F)
yesterday=$(date -d yesterday +%F)
old=$(date -d '40 days ago' +%F)
echo "ended day" >"$dir/log/braidhub-$yesterday.log"
echo "today" >"$dir/log/braidhub-$today.log"
echo "long ago" | gzip >"$dir/log/braidhub-$old.log.1.gz"
touch -d '40 days ago' "$dir/log/braidhub-$old.log.1.gz"
echo "recent" | gzip >"$dir/log/braidhub-$(date -d '5 days ago' +%F).log.1.gz"
echo "client" >"$dir/log/clients.log"
# logrotate's memory: yesterday's file was first seen yesterday; today's and
# the client log are new to it.
printf 'logrotate state -- version 2\n"%s" %s-0:0:0\n' "$dir/log/braidhub-$yesterday.log" \
    "$(date -d yesterday +%Y-%-m-%-d)" >"$dir/state"
logrotate -s "$dir/state" "$dir/rules" >"$dir/out" 2>&1 || fail "logrotate: $(cat "$dir/out")"
ls "$dir/log" >"$dir/after"
[ -f "$dir/log/braidhub-$yesterday.log.1.gz" ] || fail "the ended day was not compressed: $(cat "$dir/after")"
[ "$(gzip -dc "$dir/log/braidhub-$yesterday.log.1.gz")" = "ended day" ] || fail "compressed day lost its text"
[ ! -e "$dir/log/braidhub-$yesterday.log" ] || fail "the ended day's file is still there"
[ "$(cat "$dir/log/braidhub-$today.log")" = today ] || fail "today's file was touched: $(cat "$dir/after")"
[ ! -e "$dir/log/braidhub-$old.log.1.gz" ] || fail "a day older than 30 days was kept"
[ -e "$dir/log/braidhub-$(date -d '5 days ago' +%F).log.1.gz" ] || fail "a recent compressed day was removed"
[ "$(cat "$dir/log/clients.log")" = client ] || fail "the client log was rotated on first sight"
echo "PASS logrotate"
