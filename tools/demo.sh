#!/usr/bin/env bash
# A short tour of the SDK without equipment: starts the simulator (one parking
# controller and one LED board on free loopback ports) and drives it with
# qztctl.  Usage: tools/demo.sh BUILD_DIR   (run by `make demo`).
set -euo pipefail

build=${1:-build}
sim="$build/tools/qztsim"
ctl="$build/tools/qztctl"
for program in "$sim" "$ctl"; do
    if [[ ! -x $program ]]; then
        echo "demo: $program is missing; build first (make build)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qztdemo.XXXXXX")
sim_pid=""
lane_sim_pid=""
qztd_pid=""
cleanup() {
    local pid
    for pid in "$qztd_pid" "$lane_sim_pid" "$sim_pid"; do
        if [[ -n $pid ]]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The simulator stops by itself after two minutes should this script be
# killed before its trap runs.
"$sim" --controller 0 --led 0 --duration 120 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 50); do
    grep -q '^ready$' "$work/sim.out" 2>/dev/null && break
    sleep 0.1
done
if ! grep -q '^ready$' "$work/sim.out"; then
    echo "demo: the simulator did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
fi
controller=$(awk '$1 == "controller" { print $2; exit }' "$work/sim.out")
led=$(awk '$1 == "led" { print $2; exit }' "$work/sim.out")

say() { printf '\n# %s\n' "$*"; }
# Shows a command as it would be typed, quoting the arguments with blanks.
show() {
    local line="\$ qztctl" arg
    for arg in "$@"; do
        if [[ $arg == *" "* ]]; then line+=" \"$arg\""; else line+=" $arg"; fi
    done
    printf '%s\n' "$line"
}
run() {
    show "$@"
    "$ctl" "$@" | sed 's/^/    /'
}

cat <<EOF
qztsdk demo
===========
The simulator plays a parking controller at $controller and an LED board at
$led.  Each step below is one qztctl command; its output is indented.
EOF

say "Open the controller: the SDK probes it (one equipment-output command it must"
printf '# confirm) and hands out a device handle; qztctl closes it again at its end.\n'
run --device "$controller" open

say "Read the controller's clock, set it, and read it back."
run --device "$controller" read-time
run --device "$controller" set-time "2024-05-06 10:00:00"
run --device "$controller" read-time

say "The controller keeps pass records: count them, read the oldest, delete it."
run --device "$controller" record-count
run --device "$controller" read-record
run --device "$controller" delete-record
run --device "$controller" record-count

say "Open the barrier and play a voice prompt."
run --device "$controller" gate open
run --device "$controller" voice 3 0102

say "Put the free spaces and a welcome on the LED board."
run --device "$led" led-free 42
run --device "$led" led-welcome 41

say "Read the controller's system setup (24 items)."
run --device "$controller" read-setup

say "Several commands on one open of the device (one probe): qztctl batch."
printf '$ printf '"'"'gate close\\nrecord-count\\n'"'"' | qztctl --device %s batch\n' "$controller"
printf 'gate close\nrecord-count\n' | "$ctl" --device "$controller" batch | sed 's/^/    /'

say "Compute a fee offline: 2.5 hours under the sample tariff (2.00 per started hour)."
run fee 1 sample "2024-05-06 10:00:00" "2024-05-06 12:30:00"
say "The same stay with its first hour free (an allowance of 1 h at the start)."
run fee 1 sample "2024-05-06 10:00:00" "2024-05-06 12:30:00" --free 1h --at-start

say "Compute a MAC over some card data."
run mac 0123456789ABCDEFFEDCBA9876543210 0011223344556677889900

say "A command the controller does not know is refused: this step is meant to fail."
set +e
show --device "$controller" raw 0199
"$ctl" --device "$controller" raw 0199 2>&1 | sed 's/^/    /'
code=${PIPESTATUS[0]}
set -e
if [[ $code -eq 4 ]]; then
    echo "    (exit code 4, as expected: qztctl's code for a command the device refused)"
else
    echo "    (exit code $code; 4, a refusal, was expected)"
fi

qztd="$build/tools/qztd/qztd"
if [[ -x $qztd ]]; then
    say "qztd collects the passes of a busy lane, counts its zone and serves the dashboard."
    # A second simulated lane that makes a pass every second; its board's
    # display is kept in boards.json.
    "$sim" --controller 0 --led 0 --pass-rate 1 --duration 600 --boards "$work/boards.json" \
        >"$work/lane.out" 2>"$work/lane.err" &
    lane_sim_pid=$!
    for _ in $(seq 50); do
        grep -q '^ready$' "$work/lane.out" 2>/dev/null && break
        sleep 0.1
    done
    lane=$(awk '$1 == "controller" { print $2; exit }' "$work/lane.out")
    board=$(awk '$1 == "led" { print $2; exit }' "$work/lane.out")
    printf '%s\n' "[store]" "url = \"sqlite://$work/records.db\"" "" \
        "[[device]]" "name = \"lane-1\"" "address = \"${lane%:*}\"" "port = ${lane##*:}" \
        "zone = \"north\"" "direction = \"field\"" "direction_field = \"event\"" "" \
        "[[layout.field]]" "name = \"event\"" "offset = 4" "type = \"byte\"" \
        "labels = { 1 = \"entry\", 2 = \"exit\", 3 = \"refused\" }" "" \
        "[[zone]]" "name = \"north\"" "capacity = 40" "boards = [\"entry\"]" "" \
        "[[board]]" "name = \"entry\"" "address = \"${board%:*}\"" "port = ${board##*:}" "" \
        "[http]" "listen = \"127.0.0.1:0\"" >"$work/qztd.toml"
    "$qztd" run --config "$work/qztd.toml" 2>"$work/qztd.log" &
    qztd_pid=$!
    address=""
    for _ in $(seq 100); do
        address=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/qztd.log" | head -n 1 || true)
        [[ -n $address ]] && break
        sleep 0.1
    done
    if [[ -z $address ]]; then
        echo "demo: qztd did not start:" >&2
        cat "$work/qztd.log" >&2
        exit 1
    fi
    sleep 1
    if command -v curl >/dev/null; then
        printf '$ curl %sapi/v1/health\n    ' "$address"
        curl -s "${address}api/v1/health"
        echo
        say "The zone north (40 spaces): passes arrive, the count moves, the board follows."
        for _ in 1 2 3; do
            sleep 2
            printf '$ curl %sapi/v1/zones\n    ' "$address"
            curl -s "${address}api/v1/zones"
            echo
            printf '    the board shows: %s\n' \
                "$(grep -o '"free":[0-9]*,"text":"[^"]*"' "$work/boards.json" || true)"
        done
    fi
    printf '\nDashboard: %s\n' "$address"
    if [[ -t 0 ]]; then
        read -r -p "Open it in a browser; press Enter to stop the demo. " _ || true
    else
        echo "(No terminal to wait on: the demo stops qztd now. Run \`make demo\` in a terminal"
        echo " to keep the dashboard open until you press Enter.)"
    fi
fi

cat <<EOF

Demo finished: the simulators and qztd are stopped now.
Next steps:
  qztctl help                  every command (docs/qztctl.md, man qztctl)
  examples/cmake-app/          a C++ application using the SDK through CMake
  examples/pkgconfig-app/      a C application built with pkg-config
  docs/api.md                  the guide to the library by task (make docs: the reference)
  docs/collector.md            qztd: collecting records, its HTTP API, dashboard and MQTT
EOF
