#!/usr/bin/env bash
# scripts/install-deps against stand-ins for dpkg-query, apt-cache, apt-get,
# id and sudo on a PATH of their own: what it installs, when it updates the
# lists first, and what it says when it cannot install.  The machine's
# packages are never touched.
#
#   tests/packaging/install_deps_test.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../scripts/install-deps
work=$(mktemp -d "${TMPDIR:-/tmp}/qzt-install-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The programs the script may use besides the stand-ins.
tools=$work/tools
mkdir -p "$tools"
for program in bash env sed cat; do
  ln -s "$(command -v "$program")" "$tools/$program"
done

# Stand-ins.  FAKE_ABSENT: packages dpkg does not have; FAKE_UNKNOWN: ones
# apt has no candidate for until an update; FAKE_BROKEN: ones apt-get cannot
# install; FAKE_UID: the user id; FAKE_SUDO: "ok" (works without asking) or
# "password".  Every apt-get call is logged to $work/log.
fake=$work/fake
mkdir -p "$fake"
cat >"$fake/dpkg-query" <<'EOF'
#!/bin/bash
pkg=${!#}
for p in $FAKE_ABSENT; do [ "$p" = "$pkg" ] && exit 1; done
printf 'install ok installed'
EOF
cat >"$fake/apt-cache" <<'EOF'
#!/bin/bash
pkg=${!#}
[ -e "$FAKE_STATE/updated" ] && exit 0
for p in $FAKE_UNKNOWN; do [ "$p" = "$pkg" ] && exit 100; done
exit 0
EOF
cat >"$fake/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $*" >>"$FAKE_STATE/log"
if [ "$1" = update ]; then touch "$FAKE_STATE/updated"; exit 0; fi
for arg in "$@"; do
  for p in $FAKE_BROKEN; do [ "$p" = "$arg" ] && exit 100; done
done
exit 0
EOF
cat >"$fake/id" <<'EOF'
#!/bin/bash
echo "${FAKE_UID:-0}"
EOF
cat >"$fake/sudo" <<'EOF'
#!/bin/bash
if [ "$1" = -n ]; then [ "$FAKE_SUDO" = ok ]; exit; fi
echo "sudo" >>"$FAKE_STATE/log"
exec "$@"
EOF
chmod +x "$fake"/*

lists=$work/lists
mkdir -p "$lists"
touch "$lists/deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages.lz4"

failures=0
passed=0
# run NAME EXPECTED_EXIT [VAR=value...] -- ARGS...: runs the script, leaves
# its output in $out and the apt-get calls in $log.
run() {
  local name=$1 expected=$2
  shift 2
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  local state=$work/state-$name
  mkdir -p "$state"
  : >"$state/log"
  local path="$fake:$tools"
  local code=0
  out=$(env -i PATH="$path" FAKE_STATE="$state" QZT_APT_LISTS="$lists" FAKE_SUDO=none \
        "${vars[@]}" "$tools/bash" "$script" "$@" 2>&1 </dev/null) || code=$?
  log=$(cat "$state/log")
  current=$name
  if [ "$code" != "$expected" ]; then
    fail "exit $code, expected $expected"
  fi
}
fail() {
  echo "FAIL [$current]: $*" >&2
  echo "  output: $out" >&2
  echo "  apt-get: $log" >&2
  failures=$((failures + 1))
}
expect_log() { [ "$log" = "$1" ] || fail "apt-get calls '$log', expected '$1'"; }
expect_out() { [[ $out == *"$1"* ]] || fail "output lacks '$1'"; }
ok() { passed=$((passed + 1)); }

# Nothing missing: nothing run.
run complete 0 -- test
expect_log ""
ok

# Missing as root: installed at once, the lists being there.
run root 0 FAKE_ABSENT="nlohmann-json3-dev lintian" -- test
expect_log "apt-get install -y -qq nlohmann-json3-dev lintian"
ok

# Empty lists: updated first.
run empty-lists 0 FAKE_ABSENT=libcli11-dev QZT_APT_LISTS="$work/none" -- test
expect_log "apt-get update -qq
apt-get install -y -qq libcli11-dev"
ok

# A package the lists do not have yet: updated first.
run unknown 0 FAKE_ABSENT=libcli11-dev FAKE_UNKNOWN=libcli11-dev -- test
expect_log "apt-get update -qq
apt-get install -y -qq libcli11-dev"
ok

# Not root: through sudo when it works.
run sudo 0 FAKE_UID=1000 FAKE_SUDO=ok FAKE_ABSENT=libcli11-dev -- test
expect_log "sudo
apt-get install -y -qq libcli11-dev"
ok

# Not root, sudo would ask and there is no terminal: the exact command, and stop.
run no-sudo 1 FAKE_UID=1000 FAKE_SUDO=password FAKE_ABSENT="libcli11-dev doxygen" \
    FAKE_UNKNOWN=doxygen -- test
expect_log ""
expect_out "not root and no sudo; as root run:"
expect_out "  apt-get update && apt-get install -y libcli11-dev doxygen"
ok

# The same for the demo when only test packages are missing: it goes on.
run demo-no-sudo 0 FAKE_UID=1000 FAKE_ABSENT="libgtest-dev doxygen" -- demo
expect_log ""
expect_out "test packages missing: libgtest-dev doxygen"
ok

# ... but a missing build package stops it.
run demo-no-sudo-build 1 FAKE_UID=1000 FAKE_ABSENT="libgtest-dev nlohmann-json3-dev" -- demo
expect_out "apt-get install -y nlohmann-json3-dev libgtest-dev"
ok

# Demo as root with a test package apt cannot install: the build packages
# are installed, the demo goes on.
run demo-broken 0 FAKE_ABSENT="nlohmann-json3-dev chromium" FAKE_BROKEN=chromium -- demo
expect_log "apt-get install -y -qq nlohmann-json3-dev chromium
apt-get install -y -qq nlohmann-json3-dev"
expect_out "test packages missing: chromium"
ok

# The same for the tests: a failure.
run test-broken 1 FAKE_ABSENT="chromium" FAKE_BROKEN=chromium -- test
expect_out "apt-get install failed"
ok

# build: test packages are not its business.
run build 0 FAKE_ABSENT="chromium" -- build
expect_log ""
ok

# --check: reports, installs nothing.
run check 1 FAKE_ABSENT="doxygen" -- --check test
expect_log ""
expect_out "missing: doxygen"
ok

# Not Debian: the list of what to install.
rm "$fake/dpkg-query"
run not-debian 0 -- test
expect_log ""
expect_out "not a Debian system"
expect_out "nlohmann-json3-dev"
ok
run not-debian-check 1 -- --check test
expect_out "not a Debian system"
ok

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
