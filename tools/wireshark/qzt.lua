-- qzt.lua: Wireshark / tshark dissector of the qztsdk wire protocol, spoken
-- over UDP between the SDK and parking controllers and LED display boards.
--
-- Load it with   tshark -X lua_script:qzt.lua ...   or copy it into the
-- personal Lua plugin folder (see docs/wireshark.md).
--
-- Frames, told apart by their first byte and their length:
--   command frame           A5 pt pt ver ver cmd cmd lenHi lenLo data xor sum 5A
--   addressed command frame A5 pt pt ver ver adr adr cmd cmd len len data xor sum 5A
--   LED frame               0A adr adr cmd cmd data
--   delete-record frame     AA 55 [adr adr]
--   answer                  AC kind body xor sum CA
--   LED answer              0B (FF | data) B0
-- The check bytes are the XOR and the sum (mod 256) of the payload or body.

local qzt = Proto("qzt", "Parking controller protocol")

-- ---------------------------------------------------------------------------
-- Tables of the protocol
-- ---------------------------------------------------------------------------

-- Controller command codes, as in the SDK's command table (src/park/commands.h).
local command_names = {
    [0x01] = "Initialise",
    [0x02] = "Set clock",
    [0x03] = "Read clock",
    [0x04] = "Set work mode",
    [0x05] = "Equipment output",
    [0x06] = "Record count",
    [0x07] = "Read record",
    [0x08] = "Read block",
    [0x09] = "Write block",
    [0x0A] = "Write information",
    [0x0B] = "Delete information",
    [0x0C] = "Read information",
    [0x0D] = "Write charge template",
    [0x0E] = "Read charge template",
    [0x0F] = "Write card charge model",
    [0x10] = "Read identity number",
    [0x11] = "Add token",
    [0x12] = "System setup",
    [0x13] = "Read manager number",
    [0x14] = "Write device password",
    [0x15] = "Write manager number",
    [0x16] = "Voice and LED title",
    [0x17] = "Remove token",
    [0x1A] = "Fee by AIC",
    [0x1B] = "Write toll transaction",
    [0x1C] = "Read toll transaction",
    [0x1D] = "Write device number",
    [0x1E] = "Write AIC",
    [0x1F] = "Read AIC",
    [0x20] = "Read firmware information",
    [0x21] = "Read device number",
    [0x22] = "Delete record",
    [0x23] = "Set network addresses",
    [0x25] = "Write extended AIC",
    [0x26] = "Read extended AIC",
}

-- LED board command codes (LED frames).
local led_command_names = {
    [0x01] = "LED set network addresses",
    [0x30] = "LED set clock",
    [0x31] = "LED read clock",
    [0x32] = "LED reset",
    [0x33] = "LED free spaces",
    [0x34] = "LED set show pattern",
    [0x35] = "LED read show pattern",
    [0x36] = "LED scroll speed",
    [0x37] = "LED show style",
    [0x38] = "LED title",
    [0x39] = "LED standby message",
    [0x40] = "LED welcome",
    [0x41] = "LED goodbye",
    [0x42] = "LED out of service",
    [0x43] = "LED message",
}

local kind_names = {
    [0x00] = "data",
    [0x01] = "refusal",
    [0x02] = "status",
    [0x03] = "data",
    [0x04] = "data",
    [0x05] = "record",
}

-- Status codes and the one-character result the SDK maps each to.
local status_results = {
    [0x88] = "0", [0xE0] = "2", [0xE1] = "3", [0xE2] = "4", [0xE3] = "5", [0xE4] = "6",
    [0xE5] = "7", [0xE6] = "8", [0xE7] = "1", [0xE8] = "C", [0xE9] = "2",
}

local status_names = {}
for code, result in pairs(status_results) do
    status_names[code] = code == 0x88 and "success" or ("failure, SDK result " .. result)
end

-- Meanings of the status codes in the simulator qztsim (docs/simulator.md).
local simulator_status_names = {
    [0xE0] = "the payload has the wrong size",
    [0xE1] = "a field is out of range, or an unknown sub-command",
    [0xE2] = "no such entry, or nothing stored",
    [0xE3] = "the list is full",
}

-- The SDK's argument tables, read backwards: equipment-output bytes to the
-- WorkModel / NullityOrSound arguments of park_equipmentOutput, init bytes
-- to opType.
local work_model_of = {
    [0x20] = 0, [0x21] = 1, [0x22] = 2, [0x23] = 3, [0x24] = 4, [0x30] = 5, [0x31] = 6,
    [0x32] = 7, [0x33] = 8, [0x34] = 9, [0x35] = 10, [0x36] = 11, [0x4A] = 26,
}
local sound_of = {
    [0x00] = 0, [0x01] = 1, [0x81] = 2, [0x82] = 3, [0x83] = 4, [0x84] = 5, [0x85] = 6,
    [0x86] = 7, [0x87] = 8, [0x02] = 9,
}
local init_names = {
    [0x55] = "restart (opType 1)", [0xBB] = "clear the records (opType 2)",
    [0xCC] = "clear the lists (opType 3)", [0x5A] = "factory defaults (opType 4)",
}

-- The simulator's names of the 24 system setup items.
local setup_item_names = {
    [0] = "voice prompts", "monthly cards need confirmation", "temporary cards accepted",
    "charging without host", "overwrite oldest record when full", "anti-passback",
    "LED board attached", "card reader beep", "barrier closes by itself",
    "vehicle loop required", "night mode", "clock follows host", "free minutes",
    "barrier open seconds", "voice volume", "LED brightness",
    "expiry warning for monthly cards", "refuse entry when full", "print receipt",
    "show fee on LED", "camera trigger", "reserved", "reserved", "reserved",
}
local record_events = { [1] = "entry", [2] = "exit", [3] = "refused card" }
local card_types = { [1] = "temporary", [2] = "monthly", [3] = "stored value" }
local weekdays = { "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday" }

-- ---------------------------------------------------------------------------
-- Fields, expert infos, preferences
-- ---------------------------------------------------------------------------

local f = {
    type = ProtoField.string("qzt.type", "Frame type"),
    command = ProtoField.uint8("qzt.command", "Command", base.HEX),
    command_name = ProtoField.string("qzt.command_name", "Command name"),
    product = ProtoField.uint8("qzt.product", "Product type", base.HEX),
    version = ProtoField.uint8("qzt.version", "Version", base.HEX),
    address = ProtoField.uint8("qzt.address", "Station address", base.HEX),
    length = ProtoField.uint16("qzt.length", "Payload length", base.DEC),
    payload = ProtoField.bytes("qzt.payload", "Payload"),
    xor = ProtoField.uint8("qzt.xor", "XOR check", base.HEX),
    sum = ProtoField.uint8("qzt.sum", "SUM check", base.HEX),
    check_ok = ProtoField.bool("qzt.check_ok", "Check bytes correct"),
    kind = ProtoField.uint8("qzt.kind", "Answer kind", base.HEX, kind_names),
    status = ProtoField.uint8("qzt.status", "Status", base.HEX, status_names),
    lead = ProtoField.uint16("qzt.lead", "Leading bytes (not handed on by the SDK)", base.HEX),
    data = ProtoField.bytes("qzt.data", "Data"),
    ack = ProtoField.bool("qzt.ack", "Acknowledged"),
    request_in = ProtoField.framenum("qzt.request_in", "Request in frame"),
    response_in = ProtoField.framenum("qzt.response_in", "Answer in frame"),
    time = ProtoField.relative_time("qzt.time", "Response time"),
    item = ProtoField.uint8("qzt.setup_item", "Setup item", base.DEC),
    value = ProtoField.uint8("qzt.setup_value", "Setup value", base.HEX),
    sim = ProtoField.string("qzt.sim", "Simulator layout"),
}
qzt.fields = {
    f.type, f.command, f.command_name, f.product, f.version, f.address, f.length, f.payload,
    f.xor, f.sum, f.check_ok, f.kind, f.status, f.lead, f.data, f.ack, f.request_in,
    f.response_in, f.time, f.item, f.value, f.sim,
}

local e = {
    bad_check = ProtoExpert.new("qzt.bad_check", "Wrong check bytes",
        expert.group.CHECKSUM, expert.severity.ERROR),
    bad_length = ProtoExpert.new("qzt.bad_length", "Length does not match the frame",
        expert.group.MALFORMED, expert.severity.ERROR),
    cut_short = ProtoExpert.new("qzt.cut_short", "Frame cut short",
        expert.group.MALFORMED, expert.severity.ERROR),
    glued = ProtoExpert.new("qzt.glued", "Glued run of answers in one datagram",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_kind = ProtoExpert.new("qzt.bad_kind", "Unlisted answer kind",
        expert.group.PROTOCOL, expert.severity.WARN),
    mismatch = ProtoExpert.new("qzt.mismatch", "Doubled header bytes differ",
        expert.group.MALFORMED, expert.severity.WARN),
    unknown = ProtoExpert.new("qzt.unknown", "Not a frame of this protocol",
        expert.group.MALFORMED, expert.severity.WARN),
    refused = ProtoExpert.new("qzt.refused", "Device refused the command",
        expert.group.RESPONSE_CODE, expert.severity.NOTE),
    failed = ProtoExpert.new("qzt.failed", "Status other than success",
        expert.group.RESPONSE_CODE, expert.severity.NOTE),
    split = ProtoExpert.new("qzt.split", "Answer split over datagrams",
        expert.group.REASSEMBLE, expert.severity.NOTE),
    no_answer = ProtoExpert.new("qzt.no_answer", "No answer seen",
        expert.group.SEQUENCE, expert.severity.NOTE),
    unknown_command = ProtoExpert.new("qzt.unknown_command", "Command code not in the SDK's table",
        expert.group.UNDECODED, expert.severity.NOTE),
}
qzt.experts = {
    e.bad_check, e.bad_length, e.cut_short, e.glued, e.bad_kind, e.mismatch, e.unknown,
    e.refused, e.failed, e.split, e.no_answer, e.unknown_command,
}

-- Default ports: those the SDK's documentation and examples use for
-- controllers (5000, 5001) and LED boards (6000).  The simulator picks free
-- ports unless told: give them here, or use Decode As.
local default_ports = "5000-5001,6000"
qzt.prefs.ports = Pref.range("UDP ports", default_ports,
    "UDP ports of controllers and LED boards", 65535)
qzt.prefs.heuristic = Pref.bool("Find frames on other ports", false,
    "Try every UDP datagram: taken when its start and end bytes, length and check bytes fit")
qzt.prefs.simulator = Pref.bool("Decode the simulator's payloads", false,
    "Decode clock, pass records, system setup and other payloads as the simulator qztsim"
        .. " lays them out")

-- ---------------------------------------------------------------------------
-- Helpers
-- ---------------------------------------------------------------------------

-- XOR and sum (mod 256) of `length` bytes from `offset`.
local function check_bytes(tvb, offset, length)
    local x, s = 0, 0
    for i = offset, offset + length - 1 do
        local b = tvb(i, 1):uint()
        x = bit.bxor(x, b)
        s = (s + b) % 256
    end
    return x, s
end

local function bcd(b)
    return bit.rshift(b, 4) * 10 + bit.band(b, 0x0F)
end

local function is_bcd(b)
    return bit.rshift(b, 4) <= 9 and bit.band(b, 0x0F) <= 9
end

-- "2024-05-06 10:00:00" from six BCD bytes YY MM DD hh mm ss, or nil.
local function bcd_time(tvb, offset)
    local v = {}
    for i = 0, 5 do
        local b = tvb(offset + i, 1):uint()
        if not is_bcd(b) then
            return nil
        end
        v[i + 1] = bcd(b)
    end
    return string.format("20%02d-%02d-%02d %02d:%02d:%02d", v[1], v[2], v[3], v[4], v[5], v[6])
end

local function bcd_digits(tvb, offset, length)
    local text = ""
    for i = offset, offset + length - 1 do
        local b = tvb(i, 1):uint()
        if not is_bcd(b) then
            return nil
        end
        text = text .. string.format("%02d", bcd(b))
    end
    return text
end

-- ---------------------------------------------------------------------------
-- Requests and answers: the answer to a request is the next answer in the
-- opposite direction between the same two ports.  Worked out on the first
-- pass over the capture and kept by frame number.
-- ---------------------------------------------------------------------------

local pending = {}   -- conversation key -> the latest request still unanswered
local matched = {}   -- frame number -> { peer = frame, time = seconds, request = request }

-- Answers split over datagrams: the SDK's tunnel joins a datagram that
-- follows within its 20 ms polling step.  Also kept from the first pass.
local join_window = 0.020
local partials = {}   -- conversation key -> { frame, ts, bytes } of an unfinished answer
local joined = {}     -- frame number -> { head = frame, bytes = the answer so far }
local continued = {}  -- frame number of a head -> frame number of its continuation
local last_answers = {}  -- conversation key -> { frame, ts } of the last whole answer
local close_answers = {} -- frame number -> the other answer within the window

local function conversation(pinfo, is_request)
    local a = tostring(pinfo.src) .. ":" .. pinfo.src_port
    local b = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    if is_request then
        return a .. ">" .. b
    end
    return b .. ">" .. a
end

local function note_request(pinfo, request)
    if pinfo.visited then
        return
    end
    request.frame = pinfo.number
    request.ts = pinfo.abs_ts
    pending[conversation(pinfo, true) .. request.family] = request
end

-- The request answered by the answer in this frame, or nil.
local function note_answer(pinfo, family)
    if not pinfo.visited then
        local key = conversation(pinfo, false) .. family
        local request = pending[key]
        if request then
            pending[key] = nil
            local delta = pinfo.abs_ts - request.ts
            matched[pinfo.number] = { peer = request.frame, time = delta, request = request }
            matched[request.frame] = { peer = pinfo.number, time = delta }
        end
    end
    local m = matched[pinfo.number]
    return m and m.request, m
end

local function add_time(tree, seconds)
    local micros = math.floor(seconds * 1e6 + 0.5)
    local t = NSTime(math.floor(micros / 1e6), (micros % 1000000) * 1000)
    tree:add(f.time, t):set_generated()
end

local function add_match_to_request(tree, pinfo)
    local m = matched[pinfo.number]
    if m then
        tree:add(f.response_in, m.peer):set_generated()
    elseif pinfo.visited then
        tree:add_proto_expert_info(e.no_answer)
    end
end

-- ---------------------------------------------------------------------------
-- Payloads of requests: the layouts the SDK builds itself.  The
-- simulator's layouts come only with the preference.
-- ---------------------------------------------------------------------------

local function describe_request(cmd, payload, tree)
    local n = payload:len()
    if cmd == 0x05 and n == 2 then
        local mode, sound = payload(0, 1):uint(), payload(1, 1):uint()
        local wm = work_model_of[mode]
        local ns = sound_of[sound]
        tree:add(payload(0, 1), string.format("Output mode byte: 0x%02X (WorkModel %s)", mode,
            wm and tostring(wm) or "out of table"))
        tree:add(payload(1, 1), string.format("Sound byte: 0x%02X (NullityOrSound %s)", sound,
            ns and tostring(ns) or "out of table"))
        if mode == 0x4A and sound == 0x81 then
            return "probe"
        end
        return string.format("WorkModel %s, NullityOrSound %s", wm and tostring(wm) or "?",
            ns and tostring(ns) or "?")
    elseif cmd == 0x12 and n == 2 then
        local a, b = payload(0, 1):uint(), payload(1, 1):uint()
        if a == 0xBB and b == 0xCC then
            return "read"
        end
        if a >= 1 and a <= 24 then
            tree:add(f.item, payload(0, 1), a - 1):append_text(" (sent as item + 1)")
            tree:add(f.value, payload(1, 1))
            return string.format("write item %d = %02X", a - 1, b)
        end
    elseif cmd == 0x01 and n == 1 then
        local what = init_names[payload(0, 1):uint()]
        if what then
            tree:add(payload(0, 1), "Operation: " .. what)
            return what
        end
    elseif cmd == 0x04 and n == 1 then
        local b = payload(0, 1):uint()
        local what = b == 0xA5 and "online (Model 0)" or (b == 0x5A and "offline" or nil)
        if what then
            tree:add(payload(0, 1), "Work mode: " .. what)
            return what
        end
    elseif cmd == 0x23 and n == 12 then
        local function addr(o)
            return string.format("%d.%d.%d.%d:%d", payload(o, 1):uint(), payload(o + 1, 1):uint(),
                payload(o + 2, 1):uint(), payload(o + 3, 1):uint(), payload(o + 4, 2):uint())
        end
        tree:add(payload(0, 6), "Device address: " .. addr(0))
        tree:add(payload(6, 6), "Host address: " .. addr(6))
        return "device " .. addr(0) .. ", host " .. addr(6)
    elseif cmd == 0x16 and n >= 3 and payload(0, 2):uint() == 0x5252 then
        local sub = payload(2, 1):uint()
        if sub == 0xA4 then
            tree:add(payload(2, 1), "Sub-command: 0xA4 (controller LED title)")
            return "LED title"
        end
        tree:add(payload(2, 1), string.format("Sub-command: voice 0x%02X", sub))
        return string.format("voice %02X", sub)
    end
    return nil
end

-- One decoded value of the simulator's layouts, labelled as the simulator's.
local function add_sim(tree, range, what, text)
    local item = tree:add(f.sim, range, what .. ": " .. text)
    item:set_text(what .. " (simulator): " .. text)
    return item
end

-- The simulator's clock: YY MM DD hh mm ss [WW].
local function simulator_clock(payload, tree)
    if payload:len() < 6 then
        return
    end
    local t = bcd_time(payload, 0)
    if not t then
        return
    end
    if payload:len() >= 7 then
        local wd = weekdays[payload(6, 1):uint()]
        t = t .. (wd and (", " .. wd) or "")
    end
    add_sim(tree, payload(0, payload:len()), "Clock", t)
end

local function simulator_request(cmd, payload, tree)
    if cmd == 0x02 then
        simulator_clock(payload, tree)
    end
end

local function simulator_led_request(cmd, payload, tree)
    if cmd == 0x30 then
        simulator_clock(payload, tree)
    elseif (cmd == 0x33 or cmd == 0x40 or cmd == 0x41) and payload:len() == 2 then
        local digits = bcd_digits(payload, 0, 2)
        if digits then
            add_sim(tree, payload(0, 2), "Free spaces", tostring(tonumber(digits)))
        end
    end
end

-- Answers: `data` is the part the SDK hands on (the body after the status
-- or the leading bytes).
local function simulator_answer(request, kind, data, tree)
    local cmd = request and request.command
    local n = data:len()
    if kind == 0x05 and n == 16 then
        local t = add_sim(tree, data(0, 16), "Pass record",
            string.format("card %08X", data(0, 4):uint()))
        t:add(data(0, 4), string.format("Card number: %08X", data(0, 4):uint()))
        local ev = data(4, 1):uint()
        t:add(data(4, 1), "Event: " .. (record_events[ev] or string.format("0x%02X", ev)))
        t:add(data(5, 6), "Time: " .. (bcd_time(data, 5) or "not BCD"))
        t:add(data(11, 1), "Lane: " .. data(11, 1):uint())
        local fee = bcd_digits(data, 12, 3)
        t:add(data(12, 3), "Fee: " .. (fee and string.format("%d.%s", tonumber(fee:sub(1, 4)),
            fee:sub(5, 6)) or "not BCD"))
        local ct = data(15, 1):uint()
        t:add(data(15, 1), "Card type: " .. (card_types[ct] or string.format("0x%02X", ct)))
    elseif cmd == 0x03 and kind == 0x03 then
        simulator_clock(data, tree)
    elseif cmd == 0x12 and kind == 0x03 and n == 24 then
        local t = add_sim(tree, data(0, 24), "System setup", "24 items")
        for k = 0, 23 do
            local b = data(k, 1):uint()
            local v
            if k >= 12 and k <= 15 then
                v = tostring(b)
            else
                v = b == 0xA5 and "off" or "on"
            end
            t:add(data(k, 1), string.format("Item %d, %s: %s", k, setup_item_names[k], v))
        end
    elseif cmd == 0x06 and n == 2 then
        add_sim(tree, data(0, 2), "Record count", tostring(data(0, 2):uint()))
    elseif cmd == 0x20 and n == 10 then
        add_sim(tree, data(0, 10), "Firmware", data(0, 10):string())
    end
end

-- ---------------------------------------------------------------------------
-- The frames
-- ---------------------------------------------------------------------------

local function add_check(tree, tvb, xor_at, sum_at, body_offset, body_length)
    local want_x, want_s = check_bytes(tvb, body_offset, body_length)
    local x, s = tvb(xor_at, 1):uint(), tvb(sum_at, 1):uint()
    local xi = tree:add(f.xor, tvb(xor_at, 1))
    local si = tree:add(f.sum, tvb(sum_at, 1))
    local ok = x == want_x and s == want_s
    tree:add(f.check_ok, ok):set_generated()
    if not ok then
        if x ~= want_x then
            xi:add_proto_expert_info(e.bad_check,
                string.format("Wrong XOR check: 0x%02X, expected 0x%02X", x, want_x))
        end
        if s ~= want_s then
            si:add_proto_expert_info(e.bad_check,
                string.format("Wrong SUM check: 0x%02X, expected 0x%02X", s, want_s))
        end
    end
    return ok
end

local function add_doubled(tree, field, tvb, offset, label)
    local a, b = tvb(offset, 1):uint(), tvb(offset + 1, 1):uint()
    local item = tree:add(field, tvb(offset, 2), b)
    if a ~= b then
        item:add_proto_expert_info(e.mismatch,
            string.format("%s sent as 0x%02X and 0x%02X", label, a, b))
    end
    return item
end

local function add_command(tree, tvb, offset, names)
    local cmd = tvb(offset + 1, 1):uint()
    local item = add_doubled(tree, f.command, tvb, offset, "Command")
    local name = names[cmd]
    if name then
        item:append_text(" (" .. name .. ")")
        tree:add(f.command_name, name):set_generated()
    else
        name = string.format("Command 0x%02X", cmd)
        item:add_proto_expert_info(e.unknown_command)
    end
    return cmd, name
end

-- Which layout an A5 frame of `n` bytes has: "command", "addressed" or nil
-- when its length field fits neither.
local function a5_layout(tvb, n)
    if n >= 12 and tvb(7, 2):uint() + 12 == n and tvb(n - 1, 1):uint() == 0x5A then
        return "command"
    end
    if n >= 14 and tvb(n - 1, 1):uint() == 0x5A and tvb(7, 1):uint() == tvb(8, 1):uint() then
        local payload = n - 14
        local hi, lo = tvb(9, 1):uint(), tvb(10, 1):uint()
        if hi * 256 + lo == payload or (hi == lo and payload % 256 == lo) then
            return "addressed"
        end
    end
    return nil
end

-- Command and addressed command frames.  Returns the Info text.
local function dissect_a5(tvb, pinfo, tree)
    local n = tvb:len()
    local layout = a5_layout(tvb, n)
    local addressed = layout == "addressed"
    local t = tree:add(qzt, tvb(), "Parking controller protocol, "
        .. (addressed and "Addressed command frame" or "Command frame"))
    t:add(f.type, addressed and "addressed" or "command"):set_generated()
    local head = addressed and 11 or 9
    if n < head then
        t:add_proto_expert_info(e.cut_short,
            string.format("Frame cut short: %d bytes, the header alone has %d", n, head))
        return "Command frame cut short"
    end
    add_doubled(t, f.product, tvb, 1, "Product type")
    add_doubled(t, f.version, tvb, 3, "Version")
    local cmd, name
    local length
    if addressed then
        local a, b = tvb(5, 1):uint(), tvb(6, 1):uint()
        local ai = t:add(f.address, tvb(5, 2), b)
        if a ~= 0 and a ~= b then
            ai:add_proto_expert_info(e.mismatch,
                string.format("Station address sent as 0x%02X and 0x%02X", a, b))
        end
        cmd, name = add_command(t, tvb, 7, command_names)
        length = n - 14
        if tvb(9, 1):uint() * 256 + tvb(10, 1):uint() == length then
            t:add(f.length, tvb(9, 2))
        else
            t:add(f.length, tvb(10, 1)):append_text(" (low byte, sent twice)")
        end
    else
        cmd, name = add_command(t, tvb, 5, command_names)
        length = tvb(7, 2):uint()
        local li = t:add(f.length, tvb(7, 2))
        if layout == nil then
            local have = n - 12
            if n < length + 12 and tvb(n - 1, 1):uint() ~= 0x5A then
                li:add_proto_expert_info(e.cut_short, string.format(
                    "Frame cut short: %d payload bytes announced, %d bytes in the frame", length,
                    n))
                length = math.max(0, math.min(length, n - head))
                if length > 0 then
                    t:add(f.payload, tvb(head, length))
                end
                return name .. " [cut short]"
            end
            li:add_proto_expert_info(e.bad_length, string.format(
                "Length %d does not match the frame: %d payload bytes between header and checks",
                length, math.max(have, 0)))
            length = math.max(have, 0)
            if n < 12 then
                return name .. " [cut short]"
            end
        end
    end
    local detail = nil
    if length > 0 then
        local payload = tvb(head, length)
        local pi = t:add(f.payload, payload)
        detail = describe_request(cmd, payload:tvb(), pi)
        if qzt.prefs.simulator then
            simulator_request(cmd, payload:tvb(), pi)
        end
    end
    local check_ok = add_check(t, tvb, head + length, head + length + 1, head, length)
    note_request(pinfo, { family = "controller", command = cmd, name = name })
    add_match_to_request(t, pinfo)
    local info = detail and (name .. ": " .. detail) or name
    if layout == nil then
        info = info .. " [bad length]"
    end
    if not check_ok then
        info = info .. " [bad check bytes]"
    end
    return info
end

local function dissect_led(tvb, pinfo, tree)
    local n = tvb:len()
    local t = tree:add(qzt, tvb(), "Parking controller protocol, LED frame")
    t:add(f.type, "led"):set_generated()
    if n < 5 then
        t:add_proto_expert_info(e.cut_short,
            string.format("Frame cut short: %d bytes, an LED frame has at least 5", n))
        return "LED frame cut short"
    end
    add_doubled(t, f.address, tvb, 1, "Station address")
    local cmd, name = add_command(t, tvb, 3, led_command_names)
    t:add(f.length, n - 5):set_generated()
    if n > 5 then
        local pi = t:add(f.payload, tvb(5, n - 5))
        if qzt.prefs.simulator then
            simulator_led_request(cmd, tvb(5, n - 5):tvb(), pi)
        end
    end
    note_request(pinfo, { family = "led", command = cmd, name = name })
    add_match_to_request(t, pinfo)
    return name
end

local function dissect_delete(tvb, pinfo, tree)
    local n = tvb:len()
    local t = tree:add(qzt, tvb(), "Parking controller protocol, Delete-record frame")
    t:add(f.type, "delete"):set_generated()
    if n == 4 then
        local a, b = tvb(2, 1):uint(), tvb(3, 1):uint()
        local ai = t:add(f.address, tvb(2, 2), b)
        if a ~= 0 and a ~= b then
            ai:add_proto_expert_info(e.mismatch,
                string.format("Station address sent as 0x%02X and 0x%02X", a, b))
        end
    elseif n ~= 2 then
        t:add_proto_expert_info(e.bad_length,
            string.format("A delete-record frame has 2 or 4 bytes, not %d", n))
    end
    note_request(pinfo, { family = "controller", command = 0x22, name = "Delete record" })
    add_match_to_request(t, pinfo)
    return "Delete record"
end

-- One answer frame (AC ... CA) in `tvb`.  Returns the Info text.
local function dissect_answer(tvb, pinfo, tree)
    local n = tvb:len()
    local t = tree:add(qzt, tvb(), "Parking controller protocol, Answer")
    t:add(f.type, "answer"):set_generated()
    if n < 5 or tvb(n - 1, 1):uint() ~= 0xCA then
        local kind = n >= 2 and tvb(1, 1):uint() or nil
        if kind then
            t:add(f.kind, tvb(1, 1))
        end
        local tail = continued[pinfo.number]
        if tail then
            t:add_proto_expert_info(e.split, string.format(
                "First part of an answer, continued in frame %d (the SDK joins the parts)", tail))
            return string.format("Answer, first part (continued in frame %d)", tail)
        end
        t:add_proto_expert_info(e.cut_short, n < 5
            and string.format("Frame cut short: %d bytes, an answer has at least 5", n)
            or "Frame cut short: no end byte 0xCA")
        return "Answer cut short"
    end
    local request, m = note_answer(pinfo, "controller")
    if m then
        t:add(f.request_in, m.peer):set_generated()
        add_time(t, m.time)
        t:add("Answer to: " .. request.name):set_generated()
    end
    local kind = tvb(1, 1):uint()
    local ki = t:add(f.kind, tvb(1, 1))
    local body_length = n - 5
    local info
    local data = nil
    if kind == 0x02 then
        if body_length < 1 then
            ki:add_proto_expert_info(e.bad_length, "A status answer without its status byte")
            add_check(t, tvb, n - 3, n - 2, 2, body_length)
            return "Answer: status missing"
        end
        local code = tvb(2, 1):uint()
        local si = t:add(f.status, tvb(2, 1))
        if qzt.prefs.simulator and simulator_status_names[code] then
            si:append_text(" [simulator: " .. simulator_status_names[code] .. "]")
        end
        local meaning = status_names[code] or "unknown, SDK result 2"
        info = string.format("Answer: status %02X (%s)", code, meaning)
        if body_length > 1 then
            data = tvb(3, body_length - 1)
            info = info .. string.format(", %d data bytes", body_length - 1)
        end
        -- The SDK reads 8- and 16-byte status answers as data alone.
        if code ~= 0x88 and n ~= 8 and n ~= 16 then
            si:add_proto_expert_info(e.failed)
        end
    elseif kind == 0x05 then
        if body_length <= 2 then
            info = "Answer: record, none"
            if body_length == 2 then
                t:add(f.lead, tvb(2, 2))
            end
        else
            t:add(f.lead, tvb(2, 2))
            data = tvb(4, body_length - 2)
            info = string.format("Answer: record (%d bytes)", body_length - 2)
        end
    elseif kind == 0x01 then
        ki:add_proto_expert_info(e.refused)
        info = "Answer: refused"
    elseif kind_names[kind] then
        if body_length > 0 then
            data = tvb(2, body_length)
        end
        info = string.format("Answer: data (%d bytes)", body_length)
    else
        ki:add_proto_expert_info(e.bad_kind,
            string.format("Unlisted answer kind 0x%02X: the SDK drops this answer", kind))
        if body_length > 0 then
            data = tvb(2, body_length)
        end
        info = string.format("Answer: unlisted kind %02X", kind)
    end
    if data then
        local di = t:add(f.data, data)
        if qzt.prefs.simulator then
            simulator_answer(request, kind, data:tvb(), di)
        end
    end
    if not add_check(t, tvb, n - 3, n - 2, 2, body_length) then
        info = info .. " [bad check bytes]"
    end
    return info
end

local function dissect_led_answer(tvb, pinfo, tree)
    local n = tvb:len()
    local t = tree:add(qzt, tvb(), "Parking controller protocol, LED answer")
    t:add(f.type, "led_answer"):set_generated()
    local request, m = note_answer(pinfo, "led")
    if m then
        t:add(f.request_in, m.peer):set_generated()
        add_time(t, m.time)
        t:add("Answer to: " .. request.name):set_generated()
    end
    if n < 2 then
        t:add_proto_expert_info(e.cut_short, "Frame cut short: an LED answer has at least 2 bytes")
        return "LED answer cut short"
    end
    if tvb(1, 1):uint() == 0xFF then
        t:add(f.ack, tvb(1, 1), true)
        return "LED answer: acknowledged"
    end
    t:add(f.ack, tvb(1, 1), false):set_generated()
    if n == 2 then
        return "LED answer: no data"
    end
    local data = tvb(1, n - 2)
    local di = t:add(f.data, data)
    if qzt.prefs.simulator then
        if n == 3 and tvb(1, 1):uint() == 0xEE then
            di:append_text(" [simulator: refused]")
        elseif request and request.command == 0x31 then
            simulator_clock(data:tvb(), di)
        end
    end
    return string.format("LED answer: data (%d bytes)", n - 2)
end

-- Start offsets of the answers glued into one datagram: a new answer starts
-- wherever an end byte 0xCA is followed by a start byte 0xAC.
local function answer_starts(tvb)
    local starts = { 0 }
    local n = tvb:len()
    for p = 1, n - 2 do
        if tvb(p, 1):uint() == 0xCA and tvb(p + 1, 1):uint() == 0xAC then
            starts[#starts + 1] = p + 1
        end
    end
    return starts
end

local function dissect_answers(tvb, pinfo, tree)
    local starts = answer_starts(tvb)
    if #starts == 1 then
        return dissect_answer(tvb, pinfo, tree)
    end
    local n = tvb:len()
    local infos = {}
    for i, start in ipairs(starts) do
        local stop = starts[i + 1] or n
        infos[#infos + 1] = dissect_answer(tvb(start, stop - start):tvb(), pinfo, tree)
    end
    tree:add_proto_expert_info(e.glued, string.format(
        "%d answers glued in one datagram: the SDK rejects the whole datagram", #starts))
    return "Glued answers: " .. table.concat(infos, " | ")
end

-- Which kind of frame a datagram is, from its first bytes.
local function frame_kind(tvb)
    local n = tvb:len()
    if n < 1 then
        return nil
    end
    local first = tvb(0, 1):uint()
    if first == 0xA5 then
        return "a5"
    elseif first == 0xAC then
        return "answer"
    elseif first == 0x0A then
        return "led"
    elseif first == 0x0B then
        return "led_answer"
    elseif first == 0xAA and n >= 2 and tvb(1, 1):uint() == 0x55 then
        return "delete"
    end
    return nil
end

local dissectors = {
    a5 = dissect_a5,
    answer = dissect_answers,
    led = dissect_led,
    led_answer = dissect_led_answer,
    delete = dissect_delete,
}

-- First pass: an unfinished answer waits for the next datagram in the same
-- direction; one that follows within the window and starts no answer of its
-- own is its continuation.
local function note_parts(tvb, pinfo, kind)
    local key = conversation(pinfo, false)
    local partial = partials[key]
    partials[key] = nil
    local last = last_answers[key]
    last_answers[key] = nil
    if last and kind == "answer" and pinfo.abs_ts - last.ts <= join_window then
        close_answers[pinfo.number] = last.frame
        close_answers[last.frame] = pinfo.number
    end
    local bytes
    local frame
    if partial and kind ~= "answer" and pinfo.abs_ts - partial.ts <= join_window then
        bytes = partial.bytes .. tvb():bytes()
        joined[pinfo.number] = { head = partial.frame, bytes = bytes }
        continued[partial.frame] = pinfo.number
        frame = pinfo.number
    elseif kind == "answer" and #answer_starts(tvb) == 1 then
        bytes = tvb():bytes()
        frame = pinfo.number
    else
        return
    end
    local n = bytes:len()
    if n < 5 or bytes:get_index(n - 1) ~= 0xCA then
        partials[key] = { frame = frame, ts = pinfo.abs_ts, bytes = bytes }
    else
        last_answers[key] = { frame = frame, ts = pinfo.abs_ts }
    end
end

function qzt.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then
        return 0
    end
    pinfo.cols.protocol = "QZT"
    local kind = frame_kind(tvb)
    if not pinfo.visited then
        note_parts(tvb, pinfo, kind)
    end
    local info
    local j = joined[pinfo.number]
    if j then
        tree:add(qzt, tvb(), string.format(
            "Parking controller protocol, continuation of the answer begun in frame %d", j.head))
        info = "Joined answer: " .. dissect_answers(j.bytes:tvb("Joined answer"), pinfo, tree)
    elseif kind then
        info = dissectors[kind](tvb, pinfo, tree)
    else
        local t = tree:add(qzt, tvb(), "Parking controller protocol, Unrecognised datagram")
        t:add_proto_expert_info(e.unknown, string.format(
            "No frame of this protocol starts with 0x%02X (a part of a split answer?)",
            tvb(0, 1):uint()))
        info = string.format("Unrecognised datagram (%d bytes)", n)
    end
    local other = close_answers[pinfo.number]
    if other then
        tree:add(qzt, tvb(), "Parking controller protocol"):add_proto_expert_info(e.glued,
            string.format("Within 20 ms of the answer in frame %d: the SDK's tunnel joins the"
                .. " two datagrams and rejects them as glued answers", other))
        info = info .. " [glued to frame " .. other .. "]"
    end
    pinfo.cols.info:set(info)
    return n
end

-- The optional heuristic: only complete frames with the right start and end
-- bytes, a length that fits and correct check bytes (command frames and
-- answers; LED frames carry too little to be recognised safely).
local function heuristic(tvb, pinfo, tree)
    if not qzt.prefs.heuristic then
        return false
    end
    local n = tvb:len()
    if n < 5 then
        return false
    end
    local first, last = tvb(0, 1):uint(), tvb(n - 1, 1):uint()
    if first == 0xA5 then
        local layout = a5_layout(tvb, n)
        if not layout then
            return false
        end
        local head = layout == "addressed" and 11 or 9
        local x, s = check_bytes(tvb, head, n - head - 3)
        if tvb(n - 3, 1):uint() ~= x or tvb(n - 2, 1):uint() ~= s then
            return false
        end
    elseif first == 0xAC and last == 0xCA then
        if not kind_names[tvb(1, 1):uint()] or #answer_starts(tvb) ~= 1 then
            return false
        end
        local x, s = check_bytes(tvb, 2, n - 5)
        if tvb(n - 3, 1):uint() ~= x or tvb(n - 2, 1):uint() ~= s then
            return false
        end
    else
        return false
    end
    qzt.dissector(tvb, pinfo, tree)
    return true
end

-- ---------------------------------------------------------------------------
-- Registration
-- ---------------------------------------------------------------------------

local udp_port = DissectorTable.get("udp.port")
local registered_ports = nil

local function register_ports()
    local ports = qzt.prefs.ports
    if registered_ports == ports then
        return
    end
    if registered_ports and registered_ports ~= "" then
        udp_port:remove(registered_ports, qzt)
    end
    if ports and ports ~= "" then
        udp_port:add(ports, qzt)
    end
    registered_ports = ports
end

function qzt.init()
    pending = {}
    matched = {}
    partials = {}
    joined = {}
    continued = {}
    last_answers = {}
    close_answers = {}
end

function qzt.prefs_changed()
    register_ports()
end

register_ports()
udp_port:add_for_decode_as(qzt)
qzt:register_heuristic("udp", heuristic)
