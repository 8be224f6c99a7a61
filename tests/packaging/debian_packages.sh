#!/usr/bin/env bash
# Builds the Debian packages of BUILD_DIR with CPack, checks their names,
# dependencies and contents and has lintian check them, extracts them into a
# temporary root, runs the maintainer scripts of qztsdk-tools against that
# root's own passwd and group, checks qztd's unit with systemd-analyze, runs
# the installed tools from there, follows every link between the installed
# guides and builds and runs the examples against the root.
#
#   tests/packaging/debian_packages.sh BUILD_DIR
#
# Exit status: 0 passed, 1 failed, 77 skipped (no dpkg-deb, dpkg-shlibdeps,
# lintian or systemd-analyze: scripts/install-deps installs them).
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

for tool in dpkg-deb dpkg-shlibdeps lintian systemd-analyze; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (scripts/install-deps installs it)"
    exit 77
  fi
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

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

step "lintian: no errors"
# Warnings are expected: the conffile's mode 0640 among them.
lintian --tag-display-limit 0 "$lib" "$dev" "$tools" >"$work/lintian.log" 2>&1 || true
sed 's/^/   /' "$work/lintian.log" | grep -v 'root privileges'
if grep -q '^E: ' "$work/lintian.log"; then
  fail "lintian reports errors"
fi

step "contents"
has "$lib" "^usr/lib/$multiarch/libqztsdk\.so\.$major\.[0-9]+\.[0-9]+$" \
  "the versioned library in the multiarch folder"
has "$lib" "^usr/lib/$multiarch/libqztsdk\.so\.$major$" "the SONAME link"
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
has "$tools" "^etc/qztd/qztd\.toml$" "the config of qztd"
grep -Eq '^-rw-r----- root/root .* \./etc/qztd/qztd\.toml$' <<<"$(dpkg-deb -c "$tools")" ||
  fail "/etc/qztd/qztd.toml is not root's with mode 0640"
control=$work/tools-control
dpkg-deb -e "$tools" "$control"
[ "$(cat "$control/conffiles")" = /etc/qztd/qztd.toml ] ||
  fail "the conffiles are '$(cat "$control/conffiles")'"
for doc in collector.md openapi.yaml dashboard.png qztctl.md; do
  has "$tools" "^usr/share/doc/qztsdk/$doc$" "$doc"
done
has "$dev" "^usr/share/doc/qztsdk/fee\.md$" "fee.md"
has "$dev" "^usr/share/doc/qztsdk/images/fee_mode1\.svg$" "the plot images"

step "extract into a temporary root"
root=$work/root
for p in "$lib" "$dev" "$tools"; do
  dpkg-deb -x "$p" "$root"
done

step "the maintainer scripts against the root's passwd and group"
mkdir -p "$root/etc" "$root/var/lib/dpkg"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
: >"$root/etc/shadow"
: >"$root/etc/gshadow"
: >"$root/var/lib/dpkg/statoverride"
# As dpkg runs them: DPKG_ROOT and the package's name set.
maintscript() {
  local script=$1
  shift
  DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=qztsdk-tools DPKG_MAINTSCRIPT_NAME=$script \
    sh "$control/$script" "$@" >"$work/$script.log" 2>&1 ||
    { cat "$work/$script.log" >&2; fail "$script $*"; }
}
wants=$root/etc/systemd/system/multi-user.target.wants/qztd.service
maintscript postinst configure
# Left disabled on a first install, but known to deb-systemd-helper.
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "the first install enabled the unit"
[ -n "$(find "$root/var/lib/systemd" -name 'qztd.service*' -print -quit 2>/dev/null)" ] ||
  fail "deb-systemd-helper has no state of the unit"
# The operator enables it: an upgrade keeps it so.
mkdir -p "$(dirname "$wants")"
ln -s /usr/lib/systemd/system/qztd.service "$wants"
maintscript postinst configure 1.0.0-1  # again, as an upgrade: nothing is added twice
[ -L "$wants" ] || fail "an upgrade disabled the unit the operator enabled"
user=$(grep '^qztd:' "$root/etc/passwd") || fail "no user qztd"
[ "$(grep -c '^qztd:' "$root/etc/passwd")" = 1 ] || fail "the user qztd is there twice"
IFS=: read -r _ _ uid gid _ home shell <<<"$user"
[ "$uid" -lt 1000 ] || fail "qztd is no system user (uid $uid)"
[ "$home" = /var/lib/qztd ] && [ "$shell" = /usr/sbin/nologin ] ||
  fail "qztd's home and shell: $home $shell"
grep -q "^qztd:x:$gid:" "$root/etc/group" || fail "no group qztd of gid $gid"
[ "$(stat -c '%a %u %g' "$root/etc/qztd/qztd.toml")" = "640 0 $gid" ] ||
  fail "the config is $(stat -c '%a %u %g' "$root/etc/qztd/qztd.toml"), not 640 root:qztd"
# (dpkg-statoverride writes the group under the host's name for that gid.)
grep -Eq "^root [^ ]+ 0?640 /etc/qztd/qztd\.toml$" "$root/var/lib/dpkg/statoverride" ||
  fail "no statoverride of the config: $(cat "$root/var/lib/dpkg/statoverride")"
maintscript postrm purge
[ ! -s "$root/var/lib/dpkg/statoverride" ] || fail "purge left the statoverride"
[ ! -L "$wants" ] || fail "purge left the unit enabled"

step "the unit: systemd-analyze verify and security"
unit=$root/usr/lib/systemd/system/qztd.service
for directive in StateDirectory=qztd WorkingDirectory=/var/lib/qztd UMask=0027 \
                 RestartPreventExitStatus=2 LimitNOFILE=65536 User=qztd; do
  grep -qx "$directive" "$unit" || fail "the unit lacks $directive"
done
# The bare program name is looked up in the system's folders; here it is the
# root's program, so that verify checks the one of the package.
mkdir -p "$work/unit"
sed "s|^\(Exec[A-Za-z]*=\)qztd |\1$root/usr/bin/qztd |" "$unit" >"$work/unit/qztd.service"
systemd-analyze verify --man=no "$work/unit/qztd.service" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warns"; }
man -w -M "$root/usr/share/man" qztd >/dev/null 2>&1 || fail "the unit's man:qztd(1) is not there"
exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | tail -n 1)
echo "   $exposure"
score=$(sed -n 's/.*exposure level for qztd\.service: \([0-9.]*\).*/\1/p' <<<"$exposure")
[ -n "$score" ] || fail "no exposure level in '$exposure'"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure $score is above 2.0"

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
grep -q '^\.SH COMMANDS' <(zcat "$root/usr/share/man/man1/qztctl.1.gz") ||
  fail "the man page of qztctl has no list of commands"
grep -q '^\.B read-time' <(zcat "$root/usr/share/man/man1/qztctl.1.gz") ||
  fail "the man page of qztctl does not list read-time"

step "the installed config passes qztd check"
env -u LD_LIBRARY_PATH "$root/usr/bin/qztd" check --config "$root/etc/qztd/qztd.toml" ||
  fail "qztd check of the installed config"

step "man qztd describes every config key"
manpage=$work/qztd.man
MANWIDTH=200 man -l "$root/usr/share/man/man1/qztd.1.gz" 2>/dev/null |
  sed -n '/^CONFIGURATION/,/^FILES/p' >"$manpage"
env -u LD_LIBRARY_PATH "$root/usr/bin/qztd" keys >"$work/keys.txt"
count=0
while read -r heading; do
  grep -qF "$heading" "$manpage" || fail "man qztd lacks the table $heading"
done < <(grep -o '^\[[][a-z._]*\]*\]' "$work/keys.txt")
while read -r key _; do
  grep -Eq "^ +$key( |$)" "$manpage" || fail "man qztd lacks the key $key"
  count=$((count + 1))
done < <(grep '^  [a-z]' "$work/keys.txt")
[ "$count" -gt 20 ] || fail "only $count keys listed by qztd keys"
echo "   $count keys"

step "every link between the installed guides resolves"
docs=$root/usr/share/doc/qztsdk
links=0
for page in "$docs"/*.md; do
  while read -r target; do
    target=${target%%#*}
    [ -n "$target" ] || continue
    [ -e "$docs/$target" ] || fail "$(basename "$page") links to $target, which no package installs"
    links=$((links + 1))
  done < <(grep -o '\]([^) ]*)' "$page" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*:')
done
[ "$links" -gt 10 ] || fail "only $links links found"
echo "   $links links"

step "build and run the examples against the root"
"$source_dir/examples/run.sh" "$build" "$root/usr"
