-- Wireshark dissector for the korvan daemon's TCP protocols and its serial-line captures:
--   console protocol, TCP 8877 (applications) and 8899 (peer daemons, with a 24-byte trailer
--   after the payload when the header's internal_use byte is 1): a 30-byte little-endian
--   header (marker, major, minor, payload length, vport, cage, internal use, correlator), then
--   the payload;
--   LCED protocol, TCP 9734 (the CIM side): a signed 16-bit big-endian header that is either
--   a pass-through length, a reserved command, or a negated command-mode length.
-- Several messages in one segment and messages split over segments are both handled.
--   serial lines, link type USER0 (147) in the daemon's korvan.pcapng: one record a frame as it
--   crossed the line, SLIP on a line whose interface description ends in "csp" (service
--   processor), SOSI on one ending in "bpa" (power controller); the direction in the record's
--   flags; bytes no frame took carry the comment "unframed".
--
-- Use: tshark -X lua_script:korvan.lua ..., or copy the file into the personal plugin
-- folder (Help > About Wireshark > Folders > Personal Lua Plugins).

local CONSOLE_PORT, PEER_PORT, LCED_PORT = 8877, 8899, 9734
local HEADER_SIZE, TRAILER_SIZE, BOP = 30, 24, 0xABABABAB
local PAYLOAD_CAPACITY = 2000

local KV_QUERY, KV_REGISTER, KV_CSP, KV_BPA, KV_ASYNC, KV_ERROR = 0x10, 0x20, 0x40, 0x80, 0xA0, 0xB0

local majors = {
    [0x10] = "KV_QUERY", [0x20] = "KV_REGISTER", [0x40] = "KV_CSP_PASS_THROUGH",
    [0x50] = "KV_FSP_PASS_THROUGH", [0x80] = "KV_BPA_PASS_THROUGH", [0x90] = "KV_VSERIAL",
    [0xA0] = "KV_ASYNC", [0xB0] = "KV_ERROR",
}

-- Requests come in triplets: request, response (+1), failure (+2).
local triplets = {
    {0x10, 0x11, "QUERY_BPAS"}, {0x10, 0x14, "QUERY_CSPS"}, {0x10, 0x17, "QUERY_GLOBAL_CSPS"},
    {0x10, 0x1A, "QUERY_GLOBAL_BPAS"}, {0x10, 0x1D, "QUERY_VERSION"}, {0x10, 0x20, "QUERY_FSPS"},
    {0x10, 0x23, "QUERY_FSP_DATA"}, {0x10, 0x26, "QUERY_GLOBAL_IPS"},
    {0x10, 0x29, "QUERY_REMOTE_CSPS"}, {0x10, 0x2C, "QUERY_REMOTE_BPAS"},
    {0x10, 0x2F, "QUERY_TOLM_MTMS"}, {0x20, 0x31, "REG_ZOR"}, {0x20, 0x34, "REG_KORVAN"},
    {0x20, 0x37, "REG_EL"}, {0x20, 0x40, "REG_MASK"}, {0x80, 0x51, "BPA_NO_DATA"},
    {0x80, 0x54, "BPA_DATA"}, {0x40, 0x57, "CSP"}, {0x50, 0x60, "FSP"},
    {0x90, 0x01, "VSERIAL_LIST"}, {0x90, 0x04, "VSERIAL_OPEN"}, {0x90, 0x07, "VSERIAL_CLOSE"},
    {0x90, 0x0A, "VSERIAL_WRITE"},
}

-- minors[major][minor] = {name, kind}; kind is "request", "response", "failure" or "async".
local minors = {}
for _, major in pairs({0x10, 0x20, 0x40, 0x50, 0x80, 0x90, 0xA0, 0xB0}) do minors[major] = {} end
for _, t in ipairs(triplets) do
    minors[t[1]][t[2]] = {t[3] .. "_REQUEST", "request"}
    minors[t[1]][t[2] + 1] = {t[3] .. "_RESPONSE", "response"}
    minors[t[1]][t[2] + 2] = {t[3] .. "_FAILURE", "failure"}
end
minors[0x90][0x0D] = {"VSERIAL_INBOUND", "async"}
local async_minors = {
    [0x70] = "CSP_ASYNC", [0x71] = "BPA_ASYNC", [0x72] = "BPA_UP_ASYNC", [0x73] = "BPA_DOWN_ASYNC",
    [0x74] = "CSP_UP_ASYNC", [0x75] = "CSP_DOWN_ASYNC", [0x76] = "ZOR_LIST_ASYNC",
    [0x77] = "EL_LIST_ASYNC", [0x78] = "REG_UP_ASYNC", [0x79] = "REG_DOWN_ASYNC",
    [0x80] = "TOLM_MTMS_ASYNC", [0x81] = "CONFIG_MISMATCH_ASYNC", [0x82] = "CONNECTION_UP_ASYNC",
}
for minor, name in pairs(async_minors) do minors[KV_ASYNC][minor] = {name, "async"} end

local errors = {
    [1000] = "KV_INVALID_PACKET", [1001] = "KV_INVALID_MAJOR_OPCODE",
    [1002] = "KV_INVALID_MINOR_OPCODE", [1003] = "KV_BAD_VPORT", [1004] = "KV_MSG_TIME_OUT",
    [1005] = "KV_BPA_REJECTED_PACKET", [1006] = "KV_BPA_REJECTED_BUSY",
    [1007] = "KV_FULL_REG_LIST", [1008] = "KV_DUPLICATE_REG", [1009] = "KV_GLOBAL_CONFIG_ERROR",
    [1010] = "KV_INVALID_PAYLOAD", [1011] = "KV_GLOBAL_COMM_ERROR",
    [0xF0000001] = "KV_TOO_FEW_PARMS", [0xFFFF0000] = "KV_BAD_INPUT_PARM",
}

local trailer_types = {[0x11] = "KV_REQUEST_MSG", [0x12] = "KV_RESPONSE_MSG", [0x13] = "KV_ASYNC_MSG"}

local classes = {
    {0x001, "KV_SWITCH"}, {0x002, "KV_ADAPTER"}, {0x004, "KV_BPA"}, {0x008, "KV_CSP"},
    {0x010, "KV_SERVER"}, {0x020, "KV_ZOR_MASTER"}, {0x040, "KV_ZOR_LISTEN"},
    {0x080, "KV_EL_MASTER"}, {0x100, "KV_EL_LISTEN"},
}

local csp_status = {
    [0] = "NO_ERROR", [1] = "INVALID_COMMAND", [2] = "NO_SUCH_OBJECT", [3] = "INVALID_DATA",
    [4] = "INVALID_COMMAND_SEQUENCE", [6] = "COMMAND_FAILED", [7] = "COMMAND_TIMEOUT",
    [8] = "ASYNC_STATUS", [9] = "TERMINAL_BUFFER_FULL", [12] = "FUNCTION_DISABLED",
    [0x10] = "TERMINAL_UPSTREAM_STATUS", [0x69] = "LCED_NO_CONNECTION",
    [0xEC] = "ECHO_DETECT_STATUS", [0xFF] = "COMMAND_BUSY",
}

local csp_events = {
    [8] = "SMA_EVENT", [9] = "SWITCH_EVENT", [10] = "BPA_EVENT", [12] = "ZOR_INFO_EVENT",
    [13] = "TAV_SERVICE_EVENT",
}

local bpa_types = {
    [0x00] = "BPA_SUCCESSFUL", [0x0A] = "BPA_NOP", [0x21] = "BPA_NO_CAGE",
    [0x4A] = "BPA_BAD_COMMAND", [0x4B] = "BPA_INVALID_STATE", [0x4E] = "BPA_NO_DCA",
    [0x4F] = "BPA_JTAG_ERROR", [0x51] = "BPA_NACK_COMM_ERROR", [0x52] = "BPA_NACK_BUSY",
    [0x53] = "BPA_NACK_BOOT_STATE", [0x54] = "BPA_NACK_SOSI_MISSING",
    [0x57] = "BPA_NACK_PACKET_TIMEOUT", [0x58] = "BPA_NACK_RECEIVE_OVERRUN", [0x5B] = "BPA_ACK",
    [0x7A] = "DCA_ASYNCH", [0x7B] = "BPA_ASYNCH", [0x90] = "BPA_POLL",
}

-- The fields of a service-processor packet, made once for each protocol that carries one.
local function csp_fields(prefix)
    return {
        function_id = ProtoField.uint8(prefix .. ".csp.function_id", "Function id", base.HEX),
        node_id = ProtoField.uint8(prefix .. ".csp.node_id", "Node id", base.HEX),
        seq_num = ProtoField.uint8(prefix .. ".csp.seq_num", "Sequence number", base.DEC),
        status = ProtoField.uint8(prefix .. ".csp.status", "Status", base.HEX, csp_status),
        opcode = ProtoField.uint8(prefix .. ".csp.opcode", "Opcode", base.HEX),
        subopcode1 = ProtoField.uint8(prefix .. ".csp.subopcode1", "Command group", base.HEX),
        subopcode2 = ProtoField.uint8(prefix .. ".csp.subopcode2", "Command", base.HEX),
        event_type = ProtoField.uint8(prefix .. ".csp.event_type", "Event type", base.DEC, csp_events),
        lpar_id = ProtoField.uint8(prefix .. ".csp.lpar_id", "Partition", base.DEC),
        session = ProtoField.uint8(prefix .. ".csp.session", "Session number", base.DEC),
        console = ProtoField.string(prefix .. ".csp.console", "Console data"),
        data = ProtoField.bytes(prefix .. ".csp.data", "Data"),
    }
end

local function register(proto, groups)
    local list = {}
    for _, group in ipairs(groups) do
        for _, field in pairs(group) do table.insert(list, field) end
    end
    proto.fields = list
end

-- Adds a service-processor packet under `tree`; returns a short label for the Info column.
local function add_csp_packet(tree, range, f)
    local n = range:len()
    local sub = tree:add(range, "Service-processor packet (" .. n .. " bytes)")
    local names = {"function_id", "node_id", "seq_num", nil, "status", "opcode", "subopcode1", "subopcode2"}
    for i = 0, math.min(n, 8) - 1 do
        if names[i + 1] then sub:add(f[names[i + 1]], range(i, 1)) end
    end
    local label = ""
    if n > 4 then label = csp_status[range(4, 1):uint()] or "" end
    -- A notification event (status 8, opcode 5) names its type at byte 10.
    if n > 10 and range(4, 1):uint() == 8 and range(5, 1):uint() == 5 then
        sub:add(f.event_type, range(10, 1))
        label = csp_events[range(10, 1):uint()] or label
    end
    local status = n > 4 and range(4, 1):uint() or nil
    if status == 0x10 and n >= 8 then
        -- Console output of a partition: partition and session, then the text.
        sub:add(f.lpar_id, range(6, 1))
        sub:add(f.session, range(7, 1))
        if n > 8 then sub:add(f.console, range(8)) end
        label = label .. " lpar " .. range(6, 1):uint() .. " session " .. range(7, 1):uint()
    elseif n >= 10 and range(5, 1):uint() == 2 and range(6, 1):uint() == 6 and range(7, 1):uint() == 0x14 then
        -- Console input towards a partition: partition and session at 8 and 9, then the text.
        sub:add(f.lpar_id, range(8, 1))
        sub:add(f.session, range(9, 1))
        if n > 10 then sub:add(f.console, range(10)) end
        label = label .. " console input"
    end
    if n > 8 then sub:add(f.data, range(8)) end
    return label
end

------------------------------------------------------------------------------------------------
-- Console and peer protocol

local korvan = Proto("korvan", "Korvan console protocol")

local kf = {
    link = ProtoField.string("korvan.link", "Link"),
    bop = ProtoField.uint32("korvan.bop", "Marker", base.HEX),
    major = ProtoField.uint8("korvan.major", "Major opcode", base.HEX, majors),
    minor = ProtoField.uint8("korvan.minor", "Minor opcode", base.HEX),
    opcode = ProtoField.string("korvan.opcode", "Message"),
    length = ProtoField.uint16("korvan.length", "Payload length", base.DEC),
    vport = ProtoField.uint32("korvan.vport", "Vport", base.HEX),
    cage = ProtoField.uint8("korvan.cage", "Cage", base.DEC),
    internal_use = ProtoField.uint8("korvan.internal_use", "Internal use", base.DEC),
    corr = ProtoField.bytes("korvan.corr", "Correlator"),
    error = ProtoField.uint32("korvan.error", "Error code", base.DEC, errors),
    vport_entry = ProtoField.uint32("korvan.vport_entry", "Vport", base.HEX),
    address = ProtoField.ipv4("korvan.address", "Address"),
    seconds = ProtoField.int32("korvan.reg.seconds", "Registration seconds", base.DEC),
    microseconds = ProtoField.int32("korvan.reg.microseconds", "Registration microseconds", base.DEC),
    mask = ProtoField.uint32("korvan.reg.mask", "Registration classes", base.HEX),
    kv_address = ProtoField.ipv4("korvan.reg.console", "Console holding the registration"),
    client_id = ProtoField.uint32("korvan.reg.client_id", "Client id", base.DEC),
    mtms = ProtoField.stringz("korvan.mtms", "MTMS"),
    packet = ProtoField.bytes("korvan.packet", "Device packet"),
    bpa_type = ProtoField.uint8("korvan.bpa.type", "Power-controller packet type", base.HEX, bpa_types),
    bpa_seq_num = ProtoField.uint8("korvan.bpa.seq_num", "Sequence number", base.DEC),
    bpa_data = ProtoField.bytes("korvan.bpa.data", "Command data"),
    payload = ProtoField.bytes("korvan.payload", "Payload"),
    trailer = ProtoField.bytes("korvan.trailer", "Peer trailer"),
    trailer_type = ProtoField.uint8("korvan.trailer.type", "Trailer type", base.HEX, trailer_types),
    seq_num = ProtoField.uint32("korvan.trailer.seq_num", "Sequence number", base.DEC),
    source_client = ProtoField.uint32("korvan.trailer.source_client", "Source client", base.DEC),
    trailer_mask = ProtoField.uint32("korvan.trailer.reg_mask", "Registration classes", base.HEX),
}
local class_fields = {}
for _, c in ipairs(classes) do
    class_fields[c[2]] = ProtoField.bool("korvan.reg.class." .. c[2]:lower():sub(4), c[2], 32, nil, c[1])
end
local kcsp = csp_fields("korvan")
register(korvan, {kf, class_fields, kcsp})

local bad_bop = ProtoExpert.new("korvan.bad_bop", "Marker is not 0xABABABAB",
                                expert.group.MALFORMED, expert.severity.WARN)
local too_long = ProtoExpert.new("korvan.too_long", "Payload longer than the daemon takes (2000)",
                                 expert.group.MALFORMED, expert.severity.WARN)
korvan.experts = {bad_bop, too_long}

local function is_peer(pinfo)
    return pinfo.src_port == PEER_PORT or pinfo.dst_port == PEER_PORT
end

local function message_name(major, minor)
    local entry = minors[major] and minors[major][minor]
    if entry then return entry[1], entry[2] end
    if major == KV_ERROR then return "KV_ERROR", "failure" end
    return string.format("major 0x%02X minor 0x%02X", major, minor), nil
end

local function add_mask(tree, range, field)
    local item = tree:add_le(field or kf.mask, range)
    if field == nil then
        for _, c in ipairs(classes) do item:add_le(class_fields[c[2]], range) end
    end
    return item
end

local function add_registrant(tree, range)
    tree:add_le(kf.address, range(0, 4))
    tree:add_le(kf.seconds, range(4, 4))
    tree:add_le(kf.microseconds, range(8, 4))
end

-- Adds a power-controller packet's fields: command or type, sequence number, data.
local function add_bpa_packet(tree, range)
    tree:add(kf.bpa_type, range(0, 1))
    if range:len() >= 2 then tree:add(kf.bpa_seq_num, range(1, 1)) end
    if range:len() > 2 then tree:add(kf.bpa_data, range(2)) end
    return bpa_types[range(0, 1):uint()] or ""
end

local function add_payload(tree, payload, major, minor, kind)
    local n = payload:len()
    local label = ""
    if (kind == "failure") and n == 4 then
        tree:add_le(kf.error, payload)
        label = errors[payload:le_uint()] or tostring(payload:le_uint())
    elseif major == KV_QUERY and kind == "response" and
           (minor == 0x12 or minor == 0x15 or minor == 0x18 or minor == 0x1B or minor == 0x2A or minor == 0x2D) then
        for i = 0, n - 4, 4 do tree:add_le(kf.vport_entry, payload(i, 4)) end
        label = math.floor(n / 4) .. " vports"
    elseif major == KV_QUERY and minor == 0x27 then
        for i = 0, n - 4, 4 do
            tree:add_le(kf.address, payload(i, 4)):prepend_text(i == 0 and "This console: " or "Peer: ")
        end
    elseif major == KV_QUERY and kind == "request" and n == 4 then
        tree:add_le(kf.address, payload)
    elseif (major == KV_QUERY and minor == 0x30) or (major == KV_ASYNC and minor == 0x80) then
        tree:add(kf.mtms, payload)
        label = payload:stringz()
    elseif (major == KV_ASYNC and (minor == 0x76 or minor == 0x77)) or
           (major == KV_REGISTER and (minor == 0x32 or minor == 0x38)) then
        for i = 0, n - 12, 12 do
            add_registrant(tree:add(payload(i, 12), "Candidate " .. (math.floor(i / 12) + 1)), payload(i, 12))
        end
        label = math.floor(n / 12) .. " candidates"
    elseif major == KV_ASYNC and (minor == 0x78 or minor == 0x79) then
        for i = 0, n - 24, 24 do
            local record = tree:add(payload(i, 24), "Registration record")
            record:add_le(kf.kv_address, payload(i, 4))
            record:add_le(kf.client_id, payload(i + 4, 4))
            add_registrant(record, payload(i + 8, 12))
            add_mask(record, payload(i + 20, 4))
        end
    elseif major == KV_REGISTER and n >= 12 and kind ~= nil then
        add_registrant(tree, payload(0, 12))
        if n >= 16 then add_mask(tree, payload(12, 4)) end
    elseif major == KV_CSP or (major == KV_ASYNC and minor == 0x70) then
        tree:add(kf.packet, payload)
        label = add_csp_packet(tree, payload, kcsp)
    elseif major == KV_BPA or (major == KV_ASYNC and minor == 0x71) then
        tree:add(kf.packet, payload)
        label = add_bpa_packet(tree, payload)
    else
        tree:add(kf.payload, payload)
    end
    return label
end

local function add_trailer(tree, range)
    local sub = tree:add(kf.trailer, range)
    sub:add(kf.trailer_type, range(0, 1))
    if range(0, 1):uint() == 0x13 then
        add_mask(sub, range(4, 4), kf.trailer_mask)
    else
        sub:add_le(kf.seq_num, range(4, 4))
        sub:add_le(kf.source_client, range(8, 4))
    end
end

local function console_pdu_length(tvb, pinfo, offset)
    local length = HEADER_SIZE + tvb(offset + 6, 2):le_uint()
    if is_peer(pinfo) and tvb(offset + 13, 1):uint() == 1 then length = length + TRAILER_SIZE end
    return length
end

local function dissect_console_pdu(tvb, pinfo, tree)
    local major, minor = tvb(4, 1):uint(), tvb(5, 1):uint()
    local length = tvb(6, 2):le_uint()
    local name, kind = message_name(major, minor)
    local peer = is_peer(pinfo)
    local item = tree:add(korvan, tvb(), "Korvan " .. (peer and "peer" or "console") .. " message, " .. name)
    item:add(kf.link, peer and "peer" or "console"):set_generated()
    local bop = item:add_le(kf.bop, tvb(0, 4))
    if tvb(0, 4):le_uint() ~= BOP then bop:add_proto_expert_info(bad_bop) end
    item:add(kf.major, tvb(4, 1))
    item:add(kf.minor, tvb(5, 1)):append_text(" (" .. name .. ")")
    item:add(kf.opcode, name):set_generated()
    local length_item = item:add_le(kf.length, tvb(6, 2))
    if length > PAYLOAD_CAPACITY then length_item:add_proto_expert_info(too_long) end
    item:add_le(kf.vport, tvb(8, 4))
    item:add(kf.cage, tvb(12, 1))
    item:add(kf.internal_use, tvb(13, 1))
    item:add(kf.corr, tvb(14, 16))
    local label = ""
    if length > 0 then label = add_payload(item, tvb(HEADER_SIZE, length), major, minor, kind) end
    if tvb:len() >= HEADER_SIZE + length + TRAILER_SIZE then
        add_trailer(item, tvb(HEADER_SIZE + length, TRAILER_SIZE))
    end
    local info = name
    local vport = tvb(8, 4):le_uint()
    if vport ~= 0 then info = info .. string.format(" vport=0x%08X", vport) end
    if label ~= "" then info = info .. " " .. label end
    pinfo.cols.info:append((tostring(pinfo.cols.info) == "" and "" or ", ") .. info)
end

function korvan.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = is_peer(pinfo) and "KORVAN-PEER" or "KORVAN"
    pinfo.cols.info:clear()
    dissect_tcp_pdus(tvb, tree, HEADER_SIZE, console_pdu_length, dissect_console_pdu, true)
    return tvb:len()
end

------------------------------------------------------------------------------------------------
-- LCED protocol

local lced = Proto("lced", "Korvan LCED protocol")

local reserved = {
    [0xFF00] = "LCED_QUERY_CSP", [0xFF01] = "LCED_REG_DAEMON", [0xFF02] = "LCED_REG_VCON",
    [0xFF03] = "LCED_REG_EVENT", [0xFF04] = "LCED_DETECT_CSP",
}

local markers = {
    [0xBF] = "LCED_NEW_CEC", [0xCF] = "LCED_NEW_BPA", [0xDF] = "LCED_CLOSE_VCON",
    [0xEF] = "LCED_BPA_VPORT_DOWN",
}

local lf = {
    header = ProtoField.int16("lced.header", "Header", base.DEC),
    kind = ProtoField.string("lced.kind", "Packet kind"),
    command = ProtoField.uint16("lced.command", "Reserved command", base.HEX, reserved),
    length = ProtoField.uint16("lced.length", "Payload length", base.DEC),
    length_byte = ProtoField.uint8("lced.length_byte", "Length byte", base.DEC),
    lpar_id = ProtoField.uint8("lced.lpar_id", "Partition", base.DEC),
    session = ProtoField.uint8("lced.session", "Session number", base.DEC),
    mtms = ProtoField.stringz("lced.mtms", "MTMS"),
    marker = ProtoField.uint8("lced.marker", "Notification", base.HEX, markers),
    vport = ProtoField.uint32("lced.vport", "Vport", base.HEX),
    answer = ProtoField.string("lced.answer", "Answer"),
    payload = ProtoField.bytes("lced.payload", "Payload"),
}
local lcsp = csp_fields("lced")
register(lced, {lf, lcsp})

local bad_header = ProtoExpert.new("lced.zero_header", "Header 0 is neither a packet nor a command",
                                   expert.group.MALFORMED, expert.severity.WARN)
lced.experts = {bad_header}

-- The whole length of the packet at `offset`, or nil and the bytes still needed.
local function lced_pdu_length(tvb, offset, available)
    if available < 2 then return nil, 2 - available end
    local h = tvb(offset, 2):int()
    local length
    if h > 0 then
        length = 2 + h
    elseif h == -254 or h == -253 then
        -- LCED_REG_VCON and LCED_REG_EVENT: a length byte counts what follows it.
        if available < 3 then return nil, 3 - available end
        length = 3 + tvb(offset + 2, 1):uint()
    elseif h == 0 or h == -256 or h == -255 or h == -252 then
        length = 2
    else
        length = 2 - h
    end
    if available < length then return nil, length - available end
    return length
end

local function dissect_lced_pdu(tvb, pinfo, tree)
    local from_daemon = pinfo.src_port == LCED_PORT
    local h = tvb(0, 2):int()
    local code = tvb(0, 2):uint()
    local item = tree:add(lced, tvb(), "Korvan LCED packet")
    item:add(lf.header, tvb(0, 2))
    local info
    if reserved[code] then
        item:add(lf.kind, "reserved command"):set_generated()
        item:add(lf.command, tvb(0, 2))
        info = reserved[code]
        if code == 0xFF02 or code == 0xFF03 then
            item:add(lf.length_byte, tvb(2, 1))
            if tvb:len() > 3 then
                local body = tvb(3)
                if code == 0xFF02 then
                    item:add(lf.lpar_id, body(0, 1))
                    item:add(lf.session, body(1, 1))
                    if body:len() > 2 then item:add(lf.mtms, body(2)) end
                else
                    item:add(lf.mtms, body)
                end
                info = info .. " " .. (code == 0xFF02 and body:len() > 2 and body(2):stringz() or body:stringz())
            end
        end
    elseif h == 0 then
        item:add(lf.kind, "invalid"):set_generated()
        item:add_proto_expert_info(bad_header)
        info = "invalid header 0"
    elseif h < 0 then
        item:add(lf.kind, "command mode"):set_generated()
        item:add(lf.length, -h):set_generated()
        local body = tvb(2)
        if from_daemon and body:len() == 1 and body:uint() == 0xFF then
            item:add(lf.answer, "registration refused"):set_generated()
            info = "command answer: registration refused"
        elseif from_daemon and body:len() == 1 and body:uint() == 0x00 then
            item:add(lf.answer, "no CEC"):set_generated()
            info = "command answer: no CEC"
        else
            item:add(lf.mtms, body)
            info = (from_daemon and "command answer " or "register provider ") .. body:stringz()
        end
    else
        item:add(lf.kind, "pass-through"):set_generated()
        item:add(lf.length, tvb(0, 2))
        local body = tvb(2)
        local marker = body(0, 1):uint()
        if from_daemon and markers[marker] then
            item:add(lf.marker, body(0, 1))
            info = markers[marker]
            if marker == 0xBF and body:len() > 1 then
                item:add(lf.mtms, body(1))
                info = info .. " " .. body(1):stringz()
            elseif (marker == 0xCF or marker == 0xEF) and body:len() >= 5 then
                item:add_le(lf.vport, body(1, 4))
                info = info .. string.format(" vport=0x%08X", body(1, 4):le_uint())
            elseif marker == 0xDF and body:len() > 3 then
                item:add(lf.lpar_id, body(1, 1))
                item:add(lf.session, body(2, 1))
                item:add(lf.mtms, body(3))
                info = info .. " " .. body(3):stringz()
            end
        else
            local label = add_csp_packet(item, body, lcsp)
            info = "pass-through" .. (label ~= "" and " " .. label or "")
        end
    end
    pinfo.cols.info:append((tostring(pinfo.cols.info) == "" and "" or ", ") .. info)
end

function lced.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "LCED"
    pinfo.cols.info:clear()
    local offset, total = 0, tvb:len()
    while offset < total do
        local length, missing = lced_pdu_length(tvb, offset, total - offset)
        if length == nil then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = missing
            return total
        end
        dissect_lced_pdu(tvb(offset, length):tvb(), pinfo, tree)
        offset = offset + length
    end
    return total
end

------------------------------------------------------------------------------------------------
-- Serial lines: one captured frame a record

local line = Proto("korvan_line", "Korvan serial line")

local SLIP_END, SLIP_ESC, SLIP_ESC_END, SLIP_ESC_ESC = 0xC0, 0xDB, 0xDC, 0xDD
local SOSI = 0xF9

local sf = {
    kind = ProtoField.string("korvan_line.kind", "Device kind"),
    direction = ProtoField.string("korvan_line.direction", "Direction"),
    unframed = ProtoField.bytes("korvan_line.unframed", "Bytes no frame took"),
    slip_length = ProtoField.uint8("korvan_line.slip.length", "Length (modulo 256)", base.DEC),
    slip_checksum = ProtoField.uint8("korvan_line.slip.checksum", "Checksum", base.HEX),
    slip_computed = ProtoField.uint8("korvan_line.slip.checksum_computed", "Computed checksum", base.HEX),
    sosi_length = ProtoField.uint16("korvan_line.sosi.length", "Length", base.DEC),
    sosi_checksum = ProtoField.uint16("korvan_line.sosi.checksum", "Checksum", base.HEX),
    sosi_computed = ProtoField.uint16("korvan_line.sosi.checksum_computed", "Computed checksum", base.HEX),
    bpa_kind = ProtoField.string("korvan_line.bpa.kind", "Power-controller packet"),
}
line.fields = sf

local bad_checksum = ProtoExpert.new("korvan_line.bad_checksum", "Checksum does not match the data",
                                     expert.group.CHECKSUM, expert.severity.ERROR)
local bad_length = ProtoExpert.new("korvan_line.bad_length", "Length does not match the data",
                                   expert.group.MALFORMED, expert.severity.ERROR)
local bad_frame = ProtoExpert.new("korvan_line.bad_frame", "Not a whole frame",
                                  expert.group.MALFORMED, expert.severity.ERROR)
local unframed_note = ProtoExpert.new("korvan_line.unframed_bytes", "Bytes that no frame took",
                                      expert.group.PROTOCOL, expert.severity.WARN)
line.experts = {bad_checksum, bad_length, bad_frame, unframed_note}

local slip_fields = {length = sf.slip_length, checksum = sf.slip_checksum, computed = sf.slip_computed}
local sosi_fields = {length = sf.sosi_length, checksum = sf.sosi_checksum, computed = sf.sosi_computed}

local interface_description = Field.new("frame.interface_description")
local packet_direction = Field.new("frame.packet_flags_direction")
local frame_comment = Field.new("frame.comment")

-- SLIP: END, length, data, checksum, END, with END and ESC escaped in between. Returns the
-- unescaped bytes between the ENDs, or nil when the record is no frame.
local function slip_unescape(tvb)
    local n = tvb:len()
    if n < 4 or tvb(0, 1):uint() ~= SLIP_END or tvb(n - 1, 1):uint() ~= SLIP_END then return nil end
    local out = ByteArray.new()
    local i = 1
    while i < n - 1 do
        local b = tvb(i, 1):uint()
        if b == SLIP_ESC and i + 1 < n - 1 and tvb(i + 1, 1):uint() == SLIP_ESC_END then
            b, i = SLIP_END, i + 1
        elseif b == SLIP_ESC and i + 1 < n - 1 and tvb(i + 1, 1):uint() == SLIP_ESC_ESC then
            b, i = SLIP_ESC, i + 1
        end
        out:append(ByteArray.new(string.format("%02x", b)))
        i = i + 1
    end
    return out
end

-- Adds a frame's length and checksum, the checksum computed over the data beside it, each
-- flagged when it does not match; returns the Info column's note.
local function add_length_and_checksum(tree, f, length_range, length_matches, carried, computed)
    local length_item = tree:add(f.length, length_range)
    if not length_matches then length_item:add_proto_expert_info(bad_length) end
    local checksum_item = tree:add(f.checksum, carried)
    tree:add(f.computed, computed):set_generated()
    if carried:uint() == computed then return "" end
    checksum_item:add_proto_expert_info(bad_checksum)
    return " [bad checksum]"
end

local function dissect_slip(tvb, pinfo, tree)
    local body = slip_unescape(tvb)
    if body == nil or body:len() < 3 then
        tree:add_proto_expert_info(bad_frame)
        return "broken SLIP frame"
    end
    local frame = body:tvb("SLIP frame, unescaped")
    local length = frame(0, 1):uint()
    local data_length = frame:len() - 2
    local data = frame(1, data_length)
    local computed = 0
    for i = 0, data_length - 1 do computed = (computed + 255 - data(i, 1):uint()) % 256 end
    local info = add_length_and_checksum(tree, slip_fields, frame(0, 1), data_length % 256 == length,
                                         frame(frame:len() - 1, 1), computed)
    tree:add(kf.packet, data)
    local label = add_csp_packet(tree, data, kcsp)
    local seq = data_length > 2 and (" seq " .. data(2, 1):uint()) or ""
    return "service-processor packet" .. seq .. (label ~= "" and " " .. label or "") .. info
end

local function sosi_kind(code, outbound)
    if outbound then return "request" end
    if code == 0x5B then return "acknowledge" end
    if code >= 0x51 and code <= 0x58 then return "refusal" end
    if code == 0x7A or code == 0x7B then return "event" end
    return "response"
end

-- SOSI: F9, length (2, big-endian), data, checksum (2), every other F9 doubled; the checksum
-- is the sum of the length and data bytes as sent, doubled F9s included.
local function dissect_sosi(tvb, pinfo, tree, outbound)
    local n = tvb:len()
    if n < 5 or tvb(0, 1):uint() ~= SOSI then
        tree:add_proto_expert_info(bad_frame)
        return "broken SOSI frame"
    end
    local out = ByteArray.new()
    local sum, i = 0, 1
    local sums = {}  -- the running sum before each unstuffed byte
    while i < n do
        local b = tvb(i, 1):uint()
        sums[out:len()] = sum
        sum = sum + b
        if b == SOSI and i + 1 < n and tvb(i + 1, 1):uint() == SOSI then
            sum, i = sum + b, i + 1
        end
        out:append(ByteArray.new(string.format("%02x", b)))
        i = i + 1
    end
    if out:len() < 4 then
        tree:add_proto_expert_info(bad_frame)
        return "broken SOSI frame"
    end
    local frame = out:tvb("SOSI frame, unstuffed")
    local length = frame(0, 2):uint()
    local data_length = frame:len() - 4
    local info = add_length_and_checksum(tree, sosi_fields, frame(0, 2), data_length == length,
                                         frame(frame:len() - 2, 2), sums[frame:len() - 2] % 65536)
    if data_length < 1 then return "empty SOSI frame" .. info end
    local data = frame(2, data_length)
    tree:add(kf.packet, data)
    local kind = sosi_kind(data(0, 1):uint(), outbound)
    tree:add(sf.bpa_kind, kind):set_generated()
    local label = add_bpa_packet(tree, data)
    local seq = data_length >= 2 and (" seq " .. data(1, 1):uint()) or ""
    return "power-controller " .. kind .. seq .. (label ~= "" and " " .. label or "") .. info
end

function line.dissector(tvb, pinfo, tree)
    local description = interface_description() and tostring(interface_description().value) or ""
    local direction = packet_direction() and packet_direction().value or 0
    local outbound = direction == 2
    local kind = description:match("(%a+)$") or ""
    local item = tree:add(line, tvb(), "Korvan serial line" .. (description ~= "" and ", " .. description or ""))
    item:add(sf.kind, kind):set_generated()
    local way = direction == 1 and "from device" or (outbound and "to device" or "unknown")
    item:add(sf.direction, way):set_generated()
    pinfo.cols.protocol = kind == "bpa" and "KORVAN-SOSI" or (kind == "csp" and "KORVAN-SLIP" or "KORVAN-LINE")
    pinfo.cols.src = outbound and "daemon" or "device"
    pinfo.cols.dst = outbound and "device" or "daemon"
    local info
    local comment = frame_comment()
    local unframed = comment and tostring(comment.value) == "unframed"
    if unframed then
        item:add(sf.unframed, tvb()):add_proto_expert_info(unframed_note)
        info = "unframed, " .. tvb:len() .. " bytes"
    end
    -- A frame the daemon refused (checksum, length) is unframed too: it is decoded all the
    -- same, so that the fault shows.
    local n = tvb:len()
    local first = n > 0 and tvb(0, 1):uint() or nil
    if unframed and not ((kind == "csp" and n >= 4 and first == SLIP_END and tvb(n - 1, 1):uint() == SLIP_END) or
                         (kind == "bpa" and n >= 5 and first == SOSI)) then
        -- noise: nothing more to show
    elseif unframed then
        local sub = item:add(tvb(), "Refused frame")
        info = info .. ": " .. (kind == "csp" and dissect_slip(tvb, pinfo, sub) or dissect_sosi(tvb, pinfo, sub, outbound))
    elseif kind == "csp" then
        info = dissect_slip(tvb, pinfo, item)
    elseif kind == "bpa" then
        info = dissect_sosi(tvb, pinfo, item, outbound)
    else
        item:add(kf.payload, tvb())
        info = "line of unknown kind"
    end
    pinfo.cols.info = way .. ": " .. info
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, line)

local tcp_ports = DissectorTable.get("tcp.port")
tcp_ports:add(CONSOLE_PORT, korvan)
tcp_ports:add(PEER_PORT, korvan)
tcp_ports:add(LCED_PORT, lced)
