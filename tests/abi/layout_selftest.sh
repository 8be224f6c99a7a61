#!/usr/bin/env bash
# The layout check catches what it exists for: with two virtual operations
# of IVok swapped (setVersion and setProductType trade vtable slots, here in
# a copy of the baseline, which abidiff compares both ways), it fails and
# names the slot; a copy of the library without debug information is
# reported skipped, not passed.
#
#   tests/abi/layout_selftest.sh LIBRARY BASELINE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
library=$1
baseline=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qzt-abi-selftest.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The slot numbers of the two operations, swapped wherever IVok is described.
awk '
  /vtable-offset=/ { held = $0; next_line = 1; next }
  next_line {
    if ($0 ~ /mangled-name=.(_ZN4IVok10setVersionEh)./) sub(/vtable-offset=.2./, "vtable-offset='\''3'\''", held)
    else if ($0 ~ /mangled-name=.(_ZN4IVok14setProductTypeEh)./) sub(/vtable-offset=.3./, "vtable-offset='\''2'\''", held)
    print held; next_line = 0
  }
  { print }
' "$baseline" >"$work/swapped.abi"
changed=$(diff "$baseline" "$work/swapped.abi" | grep -c '^>' || true)
[ "$changed" -ge 2 ] || fail "the swap changed $changed lines of the baseline"

set +e
"$here/check_layout.sh" "$library" "$work/swapped.abi" >"$work/swapped.log" 2>&1
rc=$?
set -e
[ $rc -eq 1 ] || { cat "$work/swapped.log"; fail "a swapped pair gave exit $rc, not 1"; }
grep -q "vtable offset" "$work/swapped.log" || grep -qi "vtable" "$work/swapped.log" ||
  { cat "$work/swapped.log"; fail "the report does not name the vtable"; }
echo "a swapped pair of virtual operations fails the check"

objcopy --strip-debug "$library" "$work/libqztsdk.so.1"
set +e
"$here/check_layout.sh" "$work/libqztsdk.so.1" "$baseline" >"$work/stripped.log" 2>&1
rc=$?
set -e
[ $rc -eq 77 ] || { cat "$work/stripped.log"; fail "a library without debug information gave exit $rc, not 77"; }
grep -q '^SKIP' "$work/stripped.log" || fail "no SKIP line for a library without debug information"
echo "a library without debug information is reported skipped"
echo "2 passed, 0 failed"
