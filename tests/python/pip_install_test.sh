#!/usr/bin/env bash
# `pip install ./python` as typed, into a fresh virtual environment, with no
# package index to reach (PIP_INDEX_URL names a closed port): the package
# builds with its own backend, imports and finds the library named by
# QZTSDK_LIBRARY.  Its version is the SDK's.
#
#   tests/python/pip_install_test.sh PYTHON SOURCE_DIR LIBRARY VERSION
#
# Exit status: 0 passed, 1 failed, 77 skipped (no venv module with pip).
set -euo pipefail
python=$1
source_dir=$2
library=$3
version=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/qzt-pip.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! "$python" -m venv "$work/venv" >"$work/venv.log" 2>&1; then
  cat "$work/venv.log"
  echo "SKIP: $python -m venv cannot make an environment with pip (package python3-venv)"
  exit 77
fi
cd "$source_dir"
PIP_INDEX_URL=http://127.0.0.1:9/simple PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1 \
  "$work/venv/bin/pip" install ./python >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; fail "pip install ./python"; }
echo "pip install ./python: $(tail -n 1 "$work/pip.log")"

cd "$work"
out=$(QZTSDK_LIBRARY=$library "$work/venv/bin/python" -c \
  'import qztsdk; print(qztsdk.__version__, qztsdk.library_path, qztsdk.__file__)') ||
  fail "import qztsdk from the environment"
read -r found_version found_library found_file <<<"$out"
[ "$found_version" = "$version" ] || fail "version $found_version, not $version"
[ "$found_library" = "$library" ] || fail "the library $found_library, not QZTSDK_LIBRARY"
case $found_file in
  "$work/venv/"*) ;;
  *) fail "qztsdk imported from $found_file, not the environment" ;;
esac
installed=$(ls "$work"/venv/lib/python3*/site-packages/qztsdk-*.dist-info/METADATA)
grep -qx "Version: $version" "$installed" || fail "the metadata's version is not $version"
echo "1 passed, 0 failed"
