#!/usr/bin/env bash
# Regenerates the committed symbol list from a built library, after a
# deliberate change of the interface.  Review the difference before committing.
#
#   tests/abi/update_abi.sh [LIBRARY]     (default: build/libqztsdk.so)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
library=${1:-$here/../../build/libqztsdk.so}
list=$here/qztsdk.symbols

"$here/check_abi.sh" --print "$library" >"$list.new"
mv "$list.new" "$list"
echo "wrote $(wc -l <"$list") symbols to $list"
