#!/usr/bin/env bash
# Regenerates the committed symbol list and the libabigail baseline from a
# built library, after a deliberate change of the interface.  Review the
# difference before committing.
#
#   tests/abi/update_abi.sh [LIBRARY]     (default: build/libqztsdk.so)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
library=${1:-$here/../../build/libqztsdk.so}
list=$here/qztsdk.symbols
baseline=$here/qztsdk.abi

"$here/check_abi.sh" --print "$library" >"$list.new"
mv "$list.new" "$list"
echo "wrote $(wc -l <"$list") symbols to $list"
"$here/check_layout.sh" --print "$library" >"$baseline.new"
mv "$baseline.new" "$baseline"
echo "wrote the binary interface to $baseline"
