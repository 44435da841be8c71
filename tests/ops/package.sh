# The Debian package built by `cpack -G DEB` from the build tree: the files it
# must hold are in it, its unit starts the program it ships, its dependencies
# name the package of every shared library the programs load, and its
# maintainer scripts are valid shell.
set -u
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing"
dir=$(mktemp -d /tmp/braidhub-deb.XXXXXX)
trap 'rm -rf "$dir"' EXIT
(cd "$BUILD_DIR" && cpack -G DEB -B "$dir" >"$dir/cpack.log" 2>&1) || fail "cpack: $(tail -5 "$dir/cpack.log")"
deb=$(ls "$dir"/braidhub_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no package: $(tail -5 "$dir/cpack.log")"
echo "package: $(basename "$deb")"
dpkg-deb -c "$deb" | tee "$dir/contents" | awk '{print $6}' | sed 's|^\./|/|' >"$dir/paths"
for p in /usr/sbin/braidhub /usr/bin/braidhubctl /usr/bin/braidpeer /usr/lib/systemd/system/braidhub.service \
    /etc/logrotate.d/braidhub /usr/share/doc/braidhub/examples/server.ini /usr/share/doc/braidhub/examples/users.txt \
    /usr/share/doc/braidhub/examples/rules.txt /usr/share/doc/braidhub/examples/grafana/braidhub.json \
    /usr/share/man/man8/braidhub.8 /usr/share/man/man5/braidhub.conf.5 \
    /usr/share/man/man1/braidhubctl.1 /usr/share/man/man1/braidpeer.1; do
    grep -qxF "$p" "$dir/paths" || fail "$p is not in the package"
done
grep -E '^-' "$dir/contents" | grep -E '\./usr/s?bin/' | grep -qv 'rwxr-xr-x root/root' && fail "a program is not 0755 root"

mkdir "$dir/root" "$dir/control"
dpkg-deb -x "$deb" "$dir/root"
dpkg-deb -e "$deb" "$dir/control"
grep -qx "ExecStart=/usr/sbin/braidhub /etc/braidhub/server.ini" "$dir/root/usr/lib/systemd/system/braidhub.service" ||
    fail "the unit does not start the packaged program: $(grep ExecStart "$dir/root/usr/lib/systemd/system/braidhub.service")"
for s in postinst prerm postrm; do
    [ -x "$dir/control/$s" ] || fail "$s is missing or not executable"
    sh -n "$dir/control/$s" || fail "$s is not valid shell"
done
grep -q 'adduser .*--system' "$dir/control/postinst" || fail "postinst makes no system user"
while read -r f; do
    [ -f "$dir/root$f" ] || fail "conffile $f is not in the package"
done <"$dir/control/conffiles"

# Every shared library the programs load comes from a package named in Depends.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The package names of Depends, one a line, without versions.
dep_names=$(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*//; s/^ *//; s/ *$//')
for prog in usr/sbin/braidhub usr/bin/braidhubctl usr/bin/braidpeer; do
    for lib in $(objdump -p "$dir/root/$prog" | awk '/NEEDED/ {print $2}'); do
        path=$(ldd "$BUILD_DIR/$(basename "$prog")" | awk -v l="$lib" '$1 == l {print $3}')
        [ -n "$path" ] || fail "$prog: $lib not found by ldd"
        pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1)
        [ -n "$pkg" ] || pkg=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1)
        [ -n "$pkg" ] || fail "$prog: no package holds $path"
        echo "$dep_names" | grep -qxF "$pkg" || fail "$prog loads $lib from $pkg, which Depends does not name"
    done
done
echo "PASS package"
