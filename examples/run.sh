#!/usr/bin/env bash
# Installs the SDK from BUILD_DIR into a temporary prefix, builds both example
# applications against the installed tree (one with find_package, one with
# pkg-config), and runs them against the controller simulator.
#
#   examples/run.sh BUILD_DIR [PREFIX]
#
# With PREFIX, an SDK already installed there (for example the Debian
# packages extracted into a folder, PREFIX being its usr/) is used instead,
# and its own qztsim when it has one.
#
# The tree is installed in one folder and moved to another before the
# examples are built, which proves that it is relocatable.  Exit status: 0
# passed, 1 failed, 77 when the simulator BUILD_DIR/tools/qztsim is not built
# (the install and the builds have then been checked, the runs skipped).
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [PREFIX]" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
given_prefix=""
[ $# -eq 2 ] && given_prefix=$(cd "$2" && pwd)
cmake=${CMAKE:-cmake}
pkg_config=${PKG_CONFIG:-pkg-config}
version=${QZT_VERSION:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/qztsdk-examples.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -n "$given_prefix" ]; then
  step "use the SDK installed in $given_prefix"
  prefix=$given_prefix
else
  step "install $build into a temporary prefix"
  "$cmake" --install "$build" --prefix "$work/staging" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install"; }
  mv "$work/staging" "$work/prefix"
  prefix=$work/prefix
fi
(cd "$prefix" && find . \( -type f -o -type l \) | sort | sed 's/^\.\//   /')

lib=$(find "$prefix" -name 'libqztsdk.so.*.*.*' -type f | head -n 1)
[ -n "$lib" ] || fail "no versioned libqztsdk.so.X.Y.Z installed"
libdir=$(dirname "$lib")
[ -L "$libdir/libqztsdk.so" ] || fail "libqztsdk.so is not a symbolic link"
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')
[ -n "$soname" ] && [ -L "$libdir/$soname" ] || fail "no link for the SONAME '$soname'"
[ -f "$prefix/include/qztsdk/VokDll.h" ] || fail "headers are not under include/qztsdk"

step "compile every installed header against the installed tree"
# The umbrella header includes all the others, so a header that needs a
# file not installed, or one from the source tree, fails here.
echo '#include <qztsdk/qztsdk.h>' >"$work/headers.cpp"
"${CXX:-c++}" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" \
  "$work/headers.cpp" || fail "the installed headers do not compile on their own"

step "build examples/cmake-app with find_package(qztsdk)"
cmake_args=(-S "$src/cmake-app" -B "$work/cmake-app" -DCMAKE_PREFIX_PATH="$prefix"
            -DCMAKE_BUILD_TYPE=Release)
[ -n "${CXX:-}" ] && cmake_args+=(-DCMAKE_CXX_COMPILER="$CXX")
"$cmake" "${cmake_args[@]}" >"$work/cmake-app.log" 2>&1 ||
  { cat "$work/cmake-app.log" >&2; fail "configuring examples/cmake-app"; }
"$cmake" --build "$work/cmake-app" >>"$work/cmake-app.log" 2>&1 ||
  { cat "$work/cmake-app.log" >&2; fail "building examples/cmake-app"; }

step "build examples/pkgconfig-app with pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_version=$("$pkg_config" --modversion qztsdk) || fail "pkg-config does not find qztsdk"
if [ -n "$version" ] && [ "$pc_version" != "$version" ]; then
  fail "qztsdk.pc has version $pc_version, expected $version"
fi
[ "$("$pkg_config" --variable=libdir qztsdk)" -ef "$libdir" ] ||
  fail "qztsdk.pc points to $("$pkg_config" --variable=libdir qztsdk), not $libdir"
mkdir -p "$work/pkgconfig-app"
make -s -C "$src/pkgconfig-app" OUT="$work/pkgconfig-app" PKG_CONFIG="$pkg_config" \
  >"$work/pkgconfig-app.log" 2>&1 ||
  { cat "$work/pkgconfig-app.log" >&2; fail "building examples/pkgconfig-app"; }

# Both programs must load the installed library, not the one in the build tree.
for app in "$work/cmake-app/readclock" "$work/pkgconfig-app/readclock"; do
  loaded=$(env -u LD_LIBRARY_PATH ldd "$app" | awk '/libqztsdk/ {print $3}')
  [ "$loaded" -ef "$libdir/$soname" ] || fail "$app loads '$loaded', not the installed library"
done

sim=$build/tools/qztsim
[ -x "$prefix/bin/qztsim" ] && sim=$prefix/bin/qztsim
if [ ! -x "$sim" ]; then
  echo "SKIP: the simulator $sim is not built; the examples were installed and built but not run"
  exit 77
fi

step "start the simulator"
# `timeout` bounds the simulator's life even if this script is killed.
timeout 120 "$sim" --controller 0 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
address=""
for _ in $(seq 100); do  # up to 5 s
  address=$(sed -n 's/^controller \([0-9.]*:[0-9]*\).*/\1/p' "$work/sim.out" | head -n 1)
  [ -n "$address" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$address" ]; then
  cat "$work/sim.out" "$work/sim.err" >&2
  fail "the simulator did not report its address"
fi
echo "   simulator pid $sim_pid at $address"

for app in cmake-app pkgconfig-app; do
  step "run $app against $address"
  timeout 30 "$work/$app/readclock" "${address%:*}" "${address##*:}" ||
    fail "$app exited with status $?"
done

echo "PASS: examples built and ran against the installed SDK"
