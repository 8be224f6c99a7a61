#!/usr/bin/env bash
# The Wireshark dissector (tools/wireshark/qzt.lua) under the real tshark.
#   tshark_test.sh kept     the kept captures give the -T fields text kept beside them
#   tshark_test.sh session  a fresh capture of every command and answer kind
#   tshark_test.sh faults   answers damaged by the simulator's faults
#   tshark_test.sh garbage  cut and random datagrams: never a Lua error
# Environment: SIM, CTL (the built qztsim and qztctl), SRC (the source tree).
# Exits 77 (skipped) when tshark is not installed.
set -euo pipefail

case_name=${1:?usage: tshark_test.sh kept|session|faults|garbage}
if ! command -v tshark >/dev/null; then
    echo "tshark is not installed; skipped"
    exit 77
fi
LUA="$SRC/tools/wireshark/qzt.lua"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qzttshark.XXXXXX")
SIM_PID=""
trap 'stop_sim; rm -rf "$WORK"' EXIT
. "$SRC/tests/wireshark/lib.sh"
pick_tshark_mode

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# No Lua error while loading or dissecting: tshark reports the first on
# stderr, the second in the packet tree.
check_no_lua_error() {  # pcap tshark-options...
    local pcap=$1
    shift
    run_tshark -r "$pcap" "$@" -V >"$WORK/tree.txt" 2>"$WORK/tree.err" || fail "tshark failed on $pcap"
    if grep -i -E 'lua.*error|error.*lua' "$WORK/tree.txt" "$WORK/tree.err" >&2; then
        fail "Lua error while dissecting $pcap"
    fi
}

# Codes of one namespace of the SDK's command table (src/park/commands.h).
COMMAND_TABLE="$SRC/src/park/commands.h"
codes_of() {  # namespace
    sed -n "/^namespace $1 {/,/^}/p" "$COMMAND_TABLE" |
        grep -o '= 0x[0-9A-Fa-f]*' | sed 's/= 0x//' | tr 'a-f' 'A-F'
}
# An empty list would make the coverage checks vacuous.
for space in cmd led; do
    if [ -z "$(codes_of "$space" 2>/dev/null)" ]; then
        echo "FAIL: no codes of namespace $space in $COMMAND_TABLE" >&2
        exit 1
    fi
done

# One line per frame: "number|type|command|name|check_ok|kind|status|request_in|response_in".
frame_table() {  # pcap tshark-options...
    local pcap=$1
    shift
    run_tshark -r "$pcap" "$@" -T fields -E separator='|' -e frame.number -e qzt.type \
        -e qzt.command -e qzt.command_name -e qzt.check_ok -e qzt.kind -e qzt.status \
        -e qzt.request_in -e qzt.response_in 2>>"$WORK/tshark.err"
}

# Frame numbers that carry an expert info (by its filter name).
frames_with() {  # pcap filter tshark-options...
    local pcap=$1 filter=$2
    shift 2
    run_tshark -r "$pcap" "$@" -Y "$filter" -T fields -e frame.number 2>>"$WORK/tshark.err" |
        tr '\n' ' '
}

run_kept() {
    local pcap expected count=0
    for pcap in "$SRC"/tests/captures/*.pcap; do
        expected=${pcap%.pcap}.fields.txt
        count=$((count + 1))
        kept_fields "$pcap" >"$WORK/fields.txt" || fail "tshark failed on $pcap"
        if ! diff -u "$expected" "$WORK/fields.txt" >&2; then
            fail "$(basename "$pcap"): fields differ from $(basename "$expected")"
        fi
        check_no_lua_error "$pcap" -o qzt.simulator:TRUE
        # Ports set by the preference replace the default ones.
        [[ -z $(frames_with "$pcap" qzt -o qzt.ports:7000) ]] ||
            fail "$(basename "$pcap"): decoded on the default ports after they were changed"
    done
    [[ $count -gt 0 ]] || fail "no kept capture under tests/captures"
}

# Every controller command code of the SDK's table (raw, with an empty
# payload, whatever the controller makes of it), the operations whose
# payload the SDK builds, every LED command, and a code the controller
# refuses.
full_session() {  # controller led
    local c=$1 l=$2 code
    for code in $(codes_of cmd); do
        ctl "$c" raw "01$code"
    done
    ctl "$c" raw 0199
    ctl "$c" set-time "2024-05-06 10:00:00"
    ctl "$c" read-time
    ctl "$c" gate open
    ctl "$c" voice 3 0102
    ctl "$c" write-led-title "Lane 1"
    ctl "$c" set-ip 192.168.1.100 5000 192.168.1.2 6000
    ctl "$c" init restart
    ctl "$c" work-mode online
    ctl "$c" write-setup 12 20
    ctl "$c" read-setup
    ctl "$c" record-count
    ctl "$c" read-record
    ctl "$c" delete-record
    ctl "$c" read-firmware
    ctl "$c" pre-token 00112233
    ctl "$c" remove-token 00112233
    ctl "$c" remove-token 00112233  # no longer listed: a failure status
    ctl "$l" led-set-ip 192.168.1.101 6000 192.168.1.2 6001
    ctl "$l" led-set-time "2024-05-06 10:00:00"
    ctl "$l" led-read-time
    ctl "$l" led-init
    ctl "$l" led-free 42
    ctl "$l" led-pattern 3
    ctl "$l" led-get-pattern
    ctl "$l" led-speed 5
    ctl "$l" led-style scroll-left
    ctl "$l" led-title "Car park"
    ctl "$l" led-standby "Welcome"
    ctl "$l" led-welcome 41
    ctl "$l" led-goodbye 42
    ctl "$l" led-maintenance
    ctl "$l" led-message "Full"
}

run_session() {
    local pcap="$WORK/session.pcap"
    start_sim "$pcap" --controller 0 --led 0
    full_session "$CONTROLLER" "$LED_BOARD"
    stop_sim
    local cport=${CONTROLLER##*:} lport=${LED_BOARD##*:}
    local decode=(-d "udp.port==$cport,qzt" -d "udp.port==$lport,qzt")

    frame_table "$pcap" "${decode[@]}" >"$WORK/table.txt"
    # Every command code of the SDK's table went out, named.
    local code
    for code in $(codes_of cmd); do
        grep -q -i "^[0-9]*|command|0x$code|[A-Za-z]" "$WORK/table.txt" ||
            fail "controller command 0x$code not seen or not named"
    done
    for code in $(codes_of led); do
        grep -q -i "^[0-9]*|led|0x$code|LED [a-z]" "$WORK/table.txt" ||
            fail "LED command 0x$code not seen or not named"
    done
    # Every answer kind the simulator uses; success and failure statuses.
    local kind
    for kind in 0x01 0x02 0x03 0x05; do
        awk -F'|' -v k="$kind" '$2 == "answer" && $6 == k { found = 1 } END { exit !found }' \
            "$WORK/table.txt" || fail "no answer of kind $kind"
    done
    awk -F'|' '$7 == "0x88" { s = 1 } $7 ~ /^0xe[0-9]$/ { e = 1 } END { exit !(s && e) }' \
        "$WORK/table.txt" || fail "no success and failure statuses"
    # On loopback without faults: every request answered, every answer
    # matched, every check byte right.
    awk -F'|' '
        ($2 == "command" || $2 == "led" || $2 == "delete") && $9 == "" { print "unanswered: " $0; bad = 1 }
        ($2 == "answer" || $2 == "led_answer") && $8 == "" { print "unmatched: " $0; bad = 1 }
        ($2 == "command" || $2 == "answer") && $5 != "1" { print "check bytes: " $0; bad = 1 }
        $2 == "" { print "not dissected: " $0; bad = 1 }
        END { exit bad }' "$WORK/table.txt" >&2 || fail "requests and answers do not pair up"
    local damaged
    damaged=$(frames_with "$pcap" \
        "qzt.bad_check or qzt.bad_length or qzt.cut_short or qzt.glued or qzt.bad_kind or qzt.mismatch or qzt.unknown" \
        "${decode[@]}")
    [[ -z $damaged ]] || fail "expert info on undamaged frames: $damaged"

    # The capture itself: IPv4 and UDP headers with correct lengths and checksums.
    local bad_headers
    bad_headers=$(frames_with "$pcap" \
        'ip.checksum.status == 0 or udp.checksum.status == 0 or _ws.malformed or not udp' \
        -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE "${decode[@]}")
    [[ -z $bad_headers ]] || fail "bad IPv4/UDP headers in frames $bad_headers"

    # The port preference gives the same as Decode As.
    frame_table "$pcap" -o "qzt.ports:$cport,$lport" >"$WORK/by_ports.txt"
    diff -u "$WORK/table.txt" "$WORK/by_ports.txt" >&2 || fail "port preference differs from Decode As"

    # The heuristic, off by default, finds command frames and answers on any
    # port (LED frames carry too little to be told safely).
    local none=(-o "qzt.ports:")
    [[ -z $(frames_with "$pcap" qzt "${none[@]}") ]] || fail "frames decoded with no port and no heuristic"
    local by_ports by_heuristic
    by_ports=$(frames_with "$pcap" 'qzt.type == "command" or qzt.type == "answer"' "${decode[@]}")
    by_heuristic=$(frames_with "$pcap" qzt "${none[@]}" -o qzt.heuristic:TRUE)
    [[ -n $by_ports && $by_ports == "$by_heuristic" ]] ||
        fail "heuristic: frames [$by_heuristic], expected [$by_ports]"

    # The simulator's layouts only with their preference.
    [[ -z $(frames_with "$pcap" qzt.sim "${decode[@]}") ]] || fail "simulator layouts decoded by default"
    local record
    record=$(run_tshark -r "$pcap" "${decode[@]}" -o qzt.simulator:TRUE -Y 'qzt.kind == 5 and qzt.sim' \
        -V 2>>"$WORK/tshark.err")
    grep -q 'Pass record (simulator): card 00A1B2C3' <<<"$record" || fail "record not decoded"
    grep -q 'Event: entry' <<<"$record" || fail "record event not decoded"
    check_no_lua_error "$pcap" "${decode[@]}" -o qzt.simulator:TRUE
}

# One simulator run with one kind of fault for one command; the capture is
# left in $WORK/<name>.pcap and its ports in $decode.
fault_run() {  # name fault-options... -- qztctl-args...
    local name=$1
    shift
    local options=()
    while [[ $1 != -- ]]; do
        options+=("$1")
        shift
    done
    shift
    start_sim "$WORK/$name.pcap" --controller 0 "${options[@]}"
    ctl "$CONTROLLER" "$@"
    stop_sim
    decode=(-d "udp.port==${CONTROLLER##*:},qzt")
    check_no_lua_error "$WORK/$name.pcap" "${decode[@]}"
}

run_faults() {
    local decode frames
    # The answer to the clock read is sent twice in one datagram: the SDK
    # rejects it and tries again.
    fault_run glue --glue 1 --fault-command 03 --fault-limit 1 -- read-time
    frames=$(frames_with "$WORK/glue.pcap" qzt.glued "${decode[@]}")
    [[ $(wc -w <<<"$frames") -eq 1 ]] || fail "glued answers: frames [$frames]"
    [[ -n $(frames_with "$WORK/glue.pcap" 'qzt.command == 3 and qzt.response_in' "${decode[@]}") ]] ||
        fail "glued answers: the retry is not matched"

    # The record count's answer in two datagrams 5 ms apart, which the SDK's
    # tunnel joins: so does the dissector, and matches the whole answer.
    fault_run split --split 1 --split-gap 5 --fault-command 06 --fault-limit 1 -- record-count
    local head tail
    head=$(frames_with "$WORK/split.pcap" 'qzt.split and not qzt.cut_short' "${decode[@]}")
    tail=$(frames_with "$WORK/split.pcap" \
        'qzt.kind == 2 and qzt.status == 0x88 and qzt.data == 00:03 and qzt.request_in and qzt.check_ok' \
        "${decode[@]}")
    [[ $(wc -w <<<"$head") -eq 1 && $(wc -w <<<"$tail") -eq 1 && ${tail// /} -eq $((${head// /} + 1)) ]] ||
        fail "split answer: head [$head], joined answer [$tail]"
    # 60 ms apart the parts stay apart: a head cut short, a tail of nothing.
    fault_run far --split 1 --split-gap 60 --fault-command 06 --fault-limit 1 -- record-count
    [[ -n $(frames_with "$WORK/far.pcap" 'qzt.cut_short and qzt.type == "answer"' "${decode[@]}") ]] ||
        fail "split answer far apart: no cut-short head"
    [[ -n $(frames_with "$WORK/far.pcap" qzt.unknown "${decode[@]}") ]] ||
        fail "split answer far apart: tail not flagged"

    # An unlisted kind: flagged, and the retry answered.
    fault_run kind --bad-kind 1 --fault-command 20 --fault-limit 1 -- read-firmware
    [[ -n $(frames_with "$WORK/kind.pcap" 'qzt.bad_kind and qzt.kind == 6' "${decode[@]}") ]] ||
        fail "unlisted kind not flagged"

    # A dropped answer: the first try has no answer, the second is matched.
    fault_run drop --drop 1 --fault-command 03 --fault-limit 1 -- read-time
    local unanswered answered
    unanswered=$(frames_with "$WORK/drop.pcap" 'qzt.command == 3 and qzt.no_answer' "${decode[@]}")
    answered=$(frames_with "$WORK/drop.pcap" 'qzt.command == 3 and qzt.response_in' "${decode[@]}")
    [[ $(wc -w <<<"$unanswered") -eq 1 && $(wc -w <<<"$answered") -eq 1 ]] ||
        fail "dropped answer: unanswered [$unanswered], answered [$answered]"
}

# Every prefix of a few whole frames, and datagrams of random bytes behind
# each start byte: whatever comes, the dissector reports it without a Lua
# error, also with the simulator's layouts and the heuristic.
run_garbage() {
    local pcap="$WORK/garbage.pcap" frame k i j hex
    start_sim "$pcap" --controller 0
    open_udp "$CONTROLLER"
    for frame in A551511010050500024A81CBCB5A A55151101001010303030301020300065A \
        AC02880003888BCA AC05000300A1B2C3012612242005150100000001F2B2CA AC02888888CA \
        0A0101333301 0B123456B0 AA550707; do
        for ((k = 2; k <= ${#frame}; k += 2)); do
            send_hex "${frame:0:k}" 0.002
        done
    done
    RANDOM=7  # the same datagrams every run
    for i in $(seq 100); do
        case $((i % 5)) in
            0) hex=A5 ;;
            1) hex=AC ;;
            2) hex=0A ;;
            3) hex=AA55 ;;
            *) hex=$(printf '%02X' $((RANDOM % 256))) ;;
        esac
        for ((j = RANDOM % 24; j > 0; j--)); do
            hex+=$(printf '%02X' $((RANDOM % 256)))
        done
        send_hex "$hex" 0.002
    done
    exec 3>&-
    sleep 0.1
    stop_sim
    local decode=(-d "udp.port==${CONTROLLER##*:},qzt")
    check_no_lua_error "$pcap" "${decode[@]}" -o qzt.simulator:TRUE
    check_no_lua_error "$pcap" -o qzt.ports: -o qzt.heuristic:TRUE
    local frames
    frames=$(run_tshark -r "$pcap" "${decode[@]}" -Y qzt 2>>"$WORK/tshark.err" | wc -l)
    [[ $frames -ge 150 ]] || fail "only $frames frames dissected"
}

case $case_name in
    kept) run_kept ;;
    session) run_session ;;
    faults) run_faults ;;
    garbage) run_garbage ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
if grep -i -E 'lua.*error|error.*lua' "$WORK/tshark.err" 2>/dev/null >&2; then
    fail "Lua error reported by tshark"
fi
if [[ $failures -gt 0 ]]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "ok: $case_name"
