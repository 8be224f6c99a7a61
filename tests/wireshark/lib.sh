# Shared by the tshark tests and tests/wireshark/make_captures.sh: starting and
# stopping the simulator, sessions of qztctl against it, and running tshark
# with the dissector in a private configuration.
#
# Needs: SIM (qztsim), CTL (qztctl), LUA (qzt.lua), WORK (a private folder).

# tshark as it is run here: no personal preferences or plugins (HOME points
# into WORK), the dissector from LUA, two passes (so that a request also shows
# the frame of its answer).  The first argument selects "root" or "user" mode;
# see pick_tshark_mode.
TSHARK_MODE=${TSHARK_MODE:-root}
run_tshark() {
    local cmd=(env HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" tshark)
    if [[ ${1:-} == -G ]]; then
        cmd+=("$@" -X "lua_script:$LUA")  # -G must come first
    else
        cmd+=(-2 -X "lua_script:$LUA" "$@")
    fi
    if [[ $TSHARK_MODE == user ]]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups "${cmd[@]}"
    else
        "${cmd[@]}"
    fi
}

# Wireshark refuses Lua scripts for a superuser unless its init.lua allows it
# (run_user_scripts_when_superuser).  As root, check that the dissector loads;
# where it does not, run tshark as the unprivileged user "nobody" instead
# (QZT_TSHARK_AS_NOBODY=1 asks for that in any case).
dissector_loads() {
    run_tshark -G protocols 2>/dev/null | grep -q $'\tqzt$'
}
pick_tshark_mode() {
    mkdir -p "$WORK/home"
    TSHARK_MODE=root
    if [[ ${QZT_TSHARK_AS_NOBODY:-} == 1 ]] || { [[ $(id -u) -eq 0 ]] && ! dissector_loads; }; then
        TSHARK_MODE=user
        chmod 755 "$WORK"
        chmod -R a+rwX "$WORK/home"
    fi
    if ! dissector_loads; then
        echo "the dissector does not load:" >&2
        run_tshark -G protocols 2>&1 >/dev/null | head -20 >&2
        return 1
    fi
}

# Starts qztsim with a capture file and the given options; sets SIM_PID,
# CONTROLLER and LED_BOARD (IP:PORT).  Bounded by --duration.
start_sim() {  # pcap-file options...
    local pcap=$1
    shift
    "$SIM" --pcap "$pcap" --duration 60 "$@" >"$WORK/sim.out" 2>"$WORK/sim.err" &
    SIM_PID=$!
    local i
    for i in $(seq 100); do
        grep -q '^ready$' "$WORK/sim.out" 2>/dev/null && break
        sleep 0.05
    done
    if ! grep -q '^ready$' "$WORK/sim.out"; then
        echo "qztsim did not start:" >&2
        cat "$WORK/sim.err" >&2
        return 1
    fi
    CONTROLLER=$(awk '$1 == "controller" { print $2; exit }' "$WORK/sim.out")
    LED_BOARD=$(awk '$1 == "led" { print $2; exit }' "$WORK/sim.out")
}

stop_sim() {
    if [[ -n ${SIM_PID:-} ]]; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
        SIM_PID=""
    fi
}

# qztctl against the controller or the board, bounded in time; the exit code
# is not checked here (refusals are part of the sessions).
ctl() {  # device args...
    local device=$1
    shift
    timeout 20 "$CTL" --device "$device" "$@" >>"$WORK/ctl.out" 2>&1 || true
}

# Sends raw bytes (hex text) as one datagram to the device opened with
# open_udp, as a damaged or hand-made frame; the simulator ignores what it
# cannot read but records it.  All datagrams leave from the same port.
open_udp() {  # device
    exec 3>"/dev/udp/${1%:*}/${1##*:}"
}
send_hex() {  # hex [pause after it, default 0.05 s]
    local hex=$1 pause=${2:-0.05} bytes="" i
    for ((i = 0; i < ${#hex}; i += 2)); do
        bytes+="\\x${hex:i:2}"
    done
    # One write, one datagram: printf alone would flush at a byte 0x0A.
    printf "$bytes" >"$WORK/datagram"
    cat "$WORK/datagram" >&3
    sleep "$pause"
}

# The steps of the demo tour (tools/demo.sh) that talk to devices.
demo_session() {  # controller led
    local c=$1 l=$2
    ctl "$c" open
    ctl "$c" read-time
    ctl "$c" set-time "2024-05-06 10:00:00"
    ctl "$c" read-time
    ctl "$c" record-count
    ctl "$c" read-record
    ctl "$c" delete-record
    ctl "$c" record-count
    ctl "$c" gate open
    ctl "$c" voice 3 0102
    ctl "$l" led-free 42
    ctl "$l" led-welcome 41
    ctl "$c" read-setup
    ctl "$c" raw 0199
}

# Frames that the SDK never sends or a device never answers, each damaged in
# one way (or, for the answer kinds 00 and 04, not used by the simulator).
damaged_frames() {  # device
    open_udp "$1"
    send_hex A551511010050500024A8100CB5A      # wrong XOR check byte
    send_hex A5515110100303000500005A          # length 5, no payload
    send_hex A551511010050500024A              # cut short
    send_hex A5515210100303000000005A          # product type sent as 51 and 52
    send_hex A55151101001010303030301020300065A  # addressed, one-byte fields
    send_hex A55151101000010303000301020300075A  # addressed, wrong SUM
    send_hex AC03010203FF06CA                  # answer with a wrong XOR check
    send_hex AC02888888CAAC02888888CA          # two answers glued together
    send_hex AC0288                            # answer cut short
    send_hex AC0012342646CA                    # kind 00, data
    send_hex AC04A5A5004ACA                    # kind 04, data
    send_hex AC0612342646CA                    # unlisted kind 06
    send_hex 0A0101                            # LED frame cut short
    send_hex 0A01023131                        # LED address sent as 01 and 02
    send_hex AA55                              # delete-record frame
    send_hex AA550707                          # delete-record frame, station 7
    send_hex AA5507                            # delete-record frame of 3 bytes
    send_hex 0B                                # LED answer cut short
    send_hex 1234                              # nothing of this protocol
    send_hex AC0288 0.002                      # an answer split in two, joined
    send_hex 8888CA 0.1
    send_hex AC0288 0.1                        # the same 100 ms apart: not joined
    send_hex 8888CA 0.1
    send_hex AC02888888CA 0.002                # two answers within 20 ms
    send_hex AC02888888CA
    exec 3>&-
}

# The fields compared for the kept captures, one line per frame.
KEPT_FIELDS=(frame.number qzt.type qzt.command qzt.command_name qzt.product qzt.version
             qzt.address qzt.length qzt.payload qzt.xor qzt.sum qzt.check_ok qzt.kind
             qzt.status qzt.lead qzt.data qzt.ack qzt.request_in qzt.response_in qzt.time
             qzt.sim _ws.col.Info _ws.expert.message)

# -T fields text of a capture with the simulator's layouts decoded, on the
# dissector's default ports.
kept_fields() {  # pcap
    local args=() field
    for field in "${KEPT_FIELDS[@]}"; do
        args+=(-e "$field")
    done
    run_tshark -r "$1" -o qzt.simulator:TRUE -T fields -E header=y -E occurrence=a \
        -E aggregator='|' "${args[@]}" 2>>"$WORK/tshark.err"
}
