#!/usr/bin/env bash
# Checks what users get: `make install` into a staging directory, the manual
# page (mandoc -Tlint, failing on any warning), the .deb (contents, lintian
# without errors, its unpacked binary on the worked example) and the Windows
# zip (contents, its natjoin.exe under Wine on the worked example).
# usage: packages.sh   (from the project's root, after make package and
#                       make package-windows)
set -euo pipefail
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
example=$root/examples/worked_example.txt
expected=$root/tests/golden/worked_example/expected.txt
version=$(sed -n 's/^project(natjoin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
fail() { echo "FAIL $*"; exit 1; }

echo "== make install"
make --no-print-directory install DESTDIR="$work/stage" >/dev/null
for f in bin/natjoin share/man/man1/natjoin.1 share/doc/natjoin/README.md share/doc/natjoin/LICENSE \
         share/doc/natjoin/examples/worked_example.txt; do
  [ -f "$work/stage/usr/local/$f" ] || fail "make install did not install $f"
done
"$work/stage/usr/local/bin/natjoin" --version | grep -qx "natjoin $version" || fail "installed --version"

echo "== manual page"
page=$work/stage/usr/local/share/man/man1/natjoin.1
lint=$(mandoc -Tlint -W warning "$page" 2>&1) || true
[ -z "$lint" ] || { echo "$lint"; fail "mandoc -Tlint found problems"; }
grep -q "natjoin $version" "$page" || fail "the manual page's header lacks the version"
MANWIDTH=80 man -l "$page" >"$work/page.txt" 2>/dev/null || fail "man -l cannot render it"
grep -q "EXIT STATUS" "$work/page.txt" || fail "rendered page lacks EXIT STATUS"

echo "== .deb"
deb=$root/build/release/natjoin_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb (make package)"
dpkg-deb -c "$deb"
dpkg-deb -f "$deb" Section | grep -qx utils || fail "section is not utils"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependencies found"
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"
dpkg-deb -x "$deb" "$work/deb"
"$work/deb/usr/bin/natjoin" "$example" "$work/deb-out.txt" </dev/null
cmp -s "$work/deb-out.txt" "$expected" || fail "the packaged natjoin wrote the wrong output"

echo "== Windows zip"
zip=$root/build/windows/natjoin-${version}-windows-x86_64.zip
[ -f "$zip" ] || fail "no $zip (make package-windows)"
unzip -l "$zip"
unzip -q "$zip" -d "$work/zip"
dir=$work/zip/natjoin-${version}-windows-x86_64
for f in natjoin.exe README.txt LICENSE.txt examples/worked_example.txt; do
  [ -f "$dir/$f" ] || fail "the zip lacks $f"
done
grep -q $'\r$' "$dir/README.txt" || fail "README.txt lacks CR LF line ends"
export WINEPREFIX=$work/wine WINEDEBUG=-all
(cd "$dir" && "${WINE:-/usr/lib/wine/wine64}" natjoin.exe examples/worked_example.txt out.txt </dev/null >/dev/null 2>&1)
wineserver -k 2>/dev/null || true
perl -pe 's/\n/\r\n/' "$expected" >"$work/expected-crlf.txt"
cmp -s "$dir/out.txt" "$work/expected-crlf.txt" || fail "the zip's natjoin.exe wrote the wrong output"
echo "packages: all checks passed"
