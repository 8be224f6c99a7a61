#!/usr/bin/env bash
# Builds the Debian packages of BUILD_DIR with CPack, checks their names,
# dependencies and contents, extracts them into a temporary root, runs the
# installed tools from there and builds and runs the examples against it.
#
#   tests/packaging/debian_packages.sh BUILD_DIR
#
# Exit status: 0 passed, 1 failed, 77 skipped (no dpkg-deb or dpkg-shlibdeps).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
cpack=${CPACK:-cpack}
version=${QZT_VERSION:?QZT_VERSION must be set}
major=${version%%.*}

for tool in dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (package dpkg-dev)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qztsdk-debs.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

step "cpack -G DEB"
(cd "$build" && "$cpack" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }

declare -A deb
for name in "libqztsdk$major" libqztsdk-dev qztsdk-tools; do
  file=$(find "$work/out" -maxdepth 1 -name "${name}_${version}-*.deb" | head -n 1)
  [ -n "$file" ] || { ls "$work/out" >&2; fail "no package $name of version $version"; }
  deb[$name]=$file
  echo "   $(basename "$file")"
done

depends() { dpkg-deb -f "$1" Depends; }
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||'; }
has() {  # package path-pattern what
  contents "$1" | grep -Eq "$2" || fail "$(basename "$1") lacks $3"
}

step "dependencies"
lib=${deb[libqztsdk$major]}
dev=${deb[libqztsdk-dev]}
tools=${deb[qztsdk-tools]}
# dpkg-shlibdeps computed the system libraries; the other packages need the
# library package of the same version.
depends "$lib" | grep -q 'libc6 (>=' || fail "libqztsdk$major: no computed libc6 dependency"
depends "$lib" | grep -q 'libstdc++6' || fail "libqztsdk$major: no computed libstdc++6 dependency"
for p in "$dev" "$tools"; do
  depends "$p" | grep -q "libqztsdk$major (= $version" ||
    fail "$(basename "$p") does not depend on libqztsdk$major (= $version): $(depends "$p")"
done
depends "$tools" | grep -q 'libc6 (>=' || fail "qztsdk-tools: no computed libc6 dependency"
dpkg-deb --ctrl-tarfile "$lib" | tar t | grep -q shlibs || fail "libqztsdk$major has no shlibs file"

step "contents"
has "$lib" "^usr/lib/.*libqztsdk\.so\.$major\.[0-9]+\.[0-9]+$" "the versioned library"
has "$lib" "^usr/lib/.*libqztsdk\.so\.$major$" "the SONAME link"
if contents "$lib" | grep -Eq '(include/|\.so$|bin/)'; then
  fail "libqztsdk$major holds development files or programs"
fi
has "$dev" "^usr/lib/.*libqztsdk\.so$" "the libqztsdk.so link"
has "$dev" "^usr/include/qztsdk/VokDll\.h$" "the headers"
has "$dev" "^usr/include/qztsdk/version\.h$" "the version header"
has "$dev" "^usr/lib/.*cmake/qztsdk/qztsdkConfig\.cmake$" "the CMake package"
has "$dev" "^usr/lib/.*pkgconfig/qztsdk\.pc$" "the pkg-config file"
has "$dev" "^usr/share/doc/qztsdk/api\.md$" "the documentation"
has "$dev" "^usr/share/man/man3/qztsdk\.3" "the manual page of the plain calls"
has "$dev" "^usr/share/man/man3/QZT_Park_ReadTime\.3" "the manual page of QZT_Park_ReadTime"
for program in qztctl qztsim qztd; do
  has "$tools" "^usr/bin/$program$" "$program"
  has "$tools" "^usr/share/man/man1/$program\.1" "the man page of $program"
done
for p in "$lib" "$dev" "$tools"; do
  name=$(dpkg-deb -f "$p" Package)
  has "$p" "^usr/share/doc/$name/copyright$" "its copyright file"
done

has "$tools" "^usr/lib/systemd/system/qztd\.service$" "the unit of qztd"

step "extract into a temporary root"
root=$work/root
for p in "$lib" "$dev" "$tools"; do
  dpkg-deb -x "$p" "$root"
done

step "the installed tools run from the root"
for program in qztctl qztsim qztd; do
  out=$(env -u LD_LIBRARY_PATH "$root/usr/bin/$program" --version) ||
    fail "$program --version failed"
  [ "$out" = "$program $version (qztsdk $version)" ] || fail "$program --version says '$out'"
done
# qztctl and qztd drive the devices through the library (qztsim needs none of it).
for program in qztctl qztd; do
  loaded=$(env -u LD_LIBRARY_PATH ldd "$root/usr/bin/$program" | awk '/libqztsdk/ {print $3}')
  [ "$loaded" -ef "$(ls "$root"/usr/lib/*libqztsdk.so."$major" 2>/dev/null ||
                     ls "$root"/usr/lib/*/libqztsdk.so."$major")" ] ||
    fail "$program loads '$loaded', not the library of the package"
done
grep -q '^\.SH COMMANDS' "$root/usr/share/man/man1/qztctl.1" ||
  fail "the man page of qztctl has no list of commands"
grep -q '^\.B read-time' "$root/usr/share/man/man1/qztctl.1" ||
  fail "the man page of qztctl does not list read-time"

step "build and run the examples against the root"
"$source_dir/examples/run.sh" "$build" "$root/usr"
