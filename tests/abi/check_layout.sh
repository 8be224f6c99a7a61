#!/usr/bin/env bash
# Compares the binary interface of the built library with the committed
# baseline, made by libabigail: the exported functions and variables with
# their types, the layout of the public classes (sizes, data member offsets)
# and the vtable slot of every virtual operation.  The symbol list beside it
# (check_abi.sh) only sees names; a reordered virtual operation or a moved
# data member keeps every name and breaks every application built earlier.
#
#   tests/abi/check_layout.sh LIBRARY BASELINE   exit 0 when nothing changed,
#                                                1 (with abidiff's report) if not
#   tests/abi/check_layout.sh --print LIBRARY    writes the library's description
#
# Only the types of the public headers (include/qztsdk) are described.  The
# default suppressions are off: they count a vtable slot change among the
# harmless ones.  Any change fails, an added export too, like the symbol
# list: after a deliberate change run tests/abi/update_abi.sh and review the
# difference of both files.  The baseline is that of a g++ build with debug
# information (the default RelWithDebInfo build).
#
# Without debug information libabigail sees names only, and a swapped pair of
# virtual operations would pass: such a library is reported skipped (exit
# 77), never passed.  A build without -g checks a copy of the library made
# with it (cmake/abi_debug_copy.cmake) instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
headers=$here/../../include/qztsdk

describe() {
  [ -f "$1" ] || { echo "check_layout: no library at $1" >&2; exit 2; }
  abidw --headers-dir "$headers" --drop-private-types --no-show-locs \
        --no-corpus-path --no-comp-dir-path "$1"
}

if [ $# -eq 2 ] && [ "$1" = "--print" ]; then
  describe "$2"
  exit 0
fi
if [ $# -ne 2 ]; then
  echo "usage: $0 LIBRARY BASELINE | $0 --print LIBRARY" >&2
  exit 2
fi
library=$1
baseline=$2
[ -f "$baseline" ] || { echo "check_layout: no baseline at $baseline" >&2; exit 2; }

current=$(mktemp)
trap 'rm -f "$current"' EXIT
describe "$library" >"$current"
# The public classes must be in the description, or there is nothing to
# compare but names.
if ! grep -q "<class-decl name='IVok'" "$current"; then
  if ! readelf -S "$library" | grep -q '\.debug_info'; then
    echo "SKIP: $library has no debug information: its layout cannot be seen"
    echo "(a build without -g checks the copy built by cmake/abi_debug_copy.cmake)"
    exit 77
  fi
  echo "ABI layout check failed: the description of $library holds no public class"
  exit 1
fi
set +e
report=$(abidiff --no-default-suppression "$baseline" "$current")
rc=$?
set -e
if [ $rc -eq 0 ]; then
  echo "ABI layout check passed: $library matches $baseline"
  exit 0
fi
echo "ABI layout check failed (abidiff exit $rc): $library differs from $baseline"
echo "$report"
echo "If the change is intended, run tests/abi/update_abi.sh $library and commit both files."
exit 1
