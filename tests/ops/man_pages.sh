# The manual pages render without a single groff warning, and the
# configuration page documents every key the configuration loader knows.
set -u
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v groff >/dev/null || fail "groff is missing"
for page in braidhub.8 braidhub.conf.5 braidhubctl.1 braidpeer.1; do
    f="$SOURCE_DIR/doc/$page"
    [ -f "$f" ] || fail "$page is missing"
    out=$(groff -ww -z -man "$f" 2>&1)
    [ -z "$out" ] || fail "$page: $out"
    # At a terminal's width too, where long words may not fit.
    out=$(groff -ww -z -man -rLL=72n -Tutf8 "$f" 2>&1)
    [ -z "$out" ] || fail "$page at 80 columns: $out"
done
# Every key name in the loader's sources: its key comparisons and its tables.
keys=$(cat "$SOURCE_DIR"/src/config/*.cpp | grep -oE 'key_is\(key, "[A-Za-z_0-9]+"\)|\{"[A-Za-z_0-9]+", F_[A-Z_0-9]+' |
    sed -E 's/.*"([A-Za-z_0-9]+)".*/\1/' | sort -u)
[ "$(echo "$keys" | wc -l)" -gt 100 ] || fail "too few keys found in src/config: $keys"
missing=""
for k in $keys; do
    # An entry of the page: ".TP" and then a line starting with the key in bold.
    grep -A1 -x '\.TP' "$SOURCE_DIR/doc/braidhub.conf.5" | grep -qE "^\\\\fB$k\\\\fR( |$)" || missing+=" $k"
done
[ -z "$missing" ] || fail "braidhub.conf.5 lacks an entry for:$missing"
echo "PASS man_pages ($(echo "$keys" | wc -l) keys documented)"
