# Command lines of braidpeer and braidhubctl: --help answers on standard
# output with status 0, bad arguments give status 2 with the reason on
# standard error, a server that does not answer gives 1, and keygen's key
# file is private and never overwritten.
set -u
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
dir=$(mktemp -d /tmp/braidhub-cli.XXXXXX)
trap 'rm -rf "$dir"' EXIT

# expect STATUS OUT_PATTERN ERR_PATTERN CMD...: status and (extended regex)
# patterns of stdout and stderr; an empty pattern asks for empty output.
expect() {
    local want=$1 out_pat=$2 err_pat=$3
    shift 3
    "$@" >"$dir/out" 2>"$dir/err"
    local rc=$?
    [ "$rc" = "$want" ] || fail "$*: status $rc, not $want; stderr: $(head -3 "$dir/err")"
    if [ -z "$out_pat" ]; then
        [ ! -s "$dir/out" ] || fail "$*: unexpected output: $(head -3 "$dir/out")"
    else
        grep -Eq "$out_pat" "$dir/out" || fail "$*: output lacks /$out_pat/: $(head -3 "$dir/out")"
    fi
    if [ -z "$err_pat" ]; then
        [ ! -s "$dir/err" ] || fail "$*: unexpected stderr: $(head -3 "$dir/err")"
    else
        grep -Eq "$err_pat" "$dir/err" || fail "$*: stderr lacks /$err_pat/: $(head -3 "$dir/err")"
    fi
}

expect 0 '^usage: braidpeer' '' "$BRAIDPEER" --help
expect 0 '^usage: braidpeer' '' "$BRAIDPEER" --id 1 -h
expect 2 '' 'needs a value' "$BRAIDPEER" --id
expect 2 '' 'needs a value' "$BRAIDPEER" --id 1 --stats
# An unknown option is named so, wherever it stands.
expect 2 '' 'unknown option --bogus' "$BRAIDPEER" --bogus
expect 2 '' 'unknown option --bogus' "$BRAIDPEER" --id 1 --bogus
expect 2 '' 'unknown option --bogus' "$BRAIDPEER" --bogus 1 --id 1
expect 2 '' 'bad value for --link' "$BRAIDPEER" --id 1 --link dev=x

expect 0 '^usage: braidhubctl' '' "$BRAIDHUBCTL" --help
expect 2 '' 'no command' "$BRAIDHUBCTL"
expect 2 '' 'unknown command' "$BRAIDHUBCTL" status
expect 2 '' 'unknown option' "$BRAIDHUBCTL" --verbose list
expect 2 '' 'not ADDR:PORT' "$BRAIDHUBCTL" --server 127.0.0.1 list
expect 2 '' 'not ADDR:PORT' "$BRAIDHUBCTL" --server 127.0.0.1:70000 list
expect 2 '' 'not ADDR:PORT' "$BRAIDHUBCTL" --server localhost:8080 list
expect 2 '' 'bad --timeout' "$BRAIDHUBCTL" --timeout 0 list
expect 2 '' 'not a client identifier' "$BRAIDHUBCTL" show 0
expect 2 '' 'not a client identifier' "$BRAIDHUBCTL" show 00112233445566778
expect 2 '' 'not a client identifier' "$BRAIDHUBCTL" show xyz
expect 2 '' 'wrong number' "$BRAIDHUBCTL" show
# Nothing listens on this loopback port: no answer.
for cmd in list info "show 1"; do
    expect 1 '' 'Connection refused' "$BRAIDHUBCTL" --server 127.0.0.1:9 $cmd
    expect 1 '' 'Connection refused' "$BRAIDHUBCTL" --json --server 127.0.0.1:9 $cmd
done

expect 0 '^ECC_PUBLIC_KEY [0-9a-f]{80}$' 'written to' "$BRAIDHUBCTL" keygen "$dir/dev.pem"
[ "$(stat -c %a "$dir/dev.pem")" = 600 ] || fail "key file mode is $(stat -c %a "$dir/dev.pem")"
grep -q 'BEGIN PRIVATE KEY' "$dir/dev.pem" || fail "key file holds no PEM key"
cp "$dir/dev.pem" "$dir/dev.copy"
expect 2 '' 'File exists' "$BRAIDHUBCTL" keygen "$dir/dev.pem"
cmp -s "$dir/dev.pem" "$dir/dev.copy" || fail "keygen overwrote an existing key file"
expect 0 'BEGIN PRIVATE KEY' '' "$BRAIDHUBCTL" keygen
echo "PASS cli_args"
