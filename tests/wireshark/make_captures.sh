#!/usr/bin/env bash
# Makes the kept captures under tests/captures/ again, with the expected
# -T fields text beside each.  Run by hand after a change of the simulator or
# the dissector, then review the difference:
#   tests/wireshark/make_captures.sh BUILD_DIR            captures and fields
#   tests/wireshark/make_captures.sh BUILD_DIR --fields   the fields text only
# The devices listen on the dissector's default ports (controller 5000, LED
# board 6000), which must be free.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
fields_only=${2:-}
SIM="$build/tools/qztsim"
CTL="$build/tools/qztctl"
LUA="$PWD/tools/wireshark/qzt.lua"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qztcap.XXXXXX")
trap 'stop_sim; rm -rf "$WORK"' EXIT
. tests/wireshark/lib.sh
pick_tshark_mode

out=tests/captures
mkdir -p "$out"

if [[ $fields_only != --fields ]]; then
    start_sim "$WORK/demo.pcap" --controller 5000 --led 6000
    demo_session "$CONTROLLER" "$LED_BOARD"
    stop_sim
    cp "$WORK/demo.pcap" "$out/demo.pcap"

    start_sim "$WORK/damaged.pcap" --controller 5000
    damaged_frames "$CONTROLLER"
    stop_sim
    cp "$WORK/damaged.pcap" "$out/damaged.pcap"
fi

for pcap in "$out"/*.pcap; do
    kept_fields "$pcap" >"${pcap%.pcap}.fields.txt"
done
echo "written: $(ls "$out" | tr '\n' ' ')"
