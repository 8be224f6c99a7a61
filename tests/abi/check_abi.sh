#!/usr/bin/env bash
# Compares the dynamic symbol table of the built library with the committed
# list of its interface.
#
#   tests/abi/check_abi.sh LIBRARY EXPECTED_LIST   exit 0 when they match,
#                                                  1 (with the difference) if not
#   tests/abi/check_abi.sh --print LIBRARY         prints the library's list
#
# The list holds one symbol per line, sorted in the C locale: the plain calls
# under their C names, everything else under its mangled name.  Linker-made
# symbols (_init, _fini, _edata, _end, __bss_start) and version suffixes are
# left out.  A symbol missing from the library breaks applications built
# against an earlier release; a symbol that is new means an export was added,
# on purpose or not.  After a deliberate change, regenerate the list with
# tests/abi/update_abi.sh and review the difference.
#
# The committed list is that of a g++ build.  A clang build lacks the
# complete-object constructors (C1) of the abstract classes, which no
# application can call; compare such builds with care.
set -euo pipefail
export LC_ALL=C

exported() {
  [ -f "$1" ] || { echo "check_abi: no library at $1" >&2; exit 2; }
  nm -D --defined-only "$1" |
    awk 'NF >= 3 { print $3 }' |
    sed 's/@.*//' |
    grep -v -x -E '_init|_fini|_edata|_end|__bss_start' |
    sort -u
}

if [ $# -eq 2 ] && [ "$1" = "--print" ]; then
  exported "$2"
  exit 0
fi
if [ $# -ne 2 ]; then
  echo "usage: $0 LIBRARY EXPECTED_LIST | $0 --print LIBRARY" >&2
  exit 2
fi
library=$1
expected=$2
[ -f "$expected" ] || { echo "check_abi: no symbol list at $expected" >&2; exit 2; }

actual=$(exported "$library")
wanted=$(sort -u "$expected")
added=$(comm -13 <(echo "$wanted") <(echo "$actual") | sed '/^$/d')
lost=$(comm -23 <(echo "$wanted") <(echo "$actual") | sed '/^$/d')

if [ -z "$added" ] && [ -z "$lost" ]; then
  echo "ABI check passed: $(echo "$actual" | wc -l) symbols as listed in $expected"
  exit 0
fi

show() {
  while read -r symbol; do
    printf '  %s\n      %s\n' "$(echo "$symbol" | c++filt)" "$symbol"
  done
}
echo "ABI check failed: the exports of $library differ from $expected"
if [ -n "$added" ]; then
  echo "Added (exported, not in the list):"
  echo "$added" | show
fi
if [ -n "$lost" ]; then
  echo "Lost (in the list, not exported):"
  echo "$lost" | show
fi
echo "If the change is intended, run tests/abi/update_abi.sh $library and commit the list."
exit 1
