#include "ctl/MessageDecoder.h"

#include <cstdio>
#include <ctime>

#include "core/TerminalText.h"
#include "ctl/Ipv4Text.h"
#include "ctl/ProtocolNames.h"

namespace ctl {

namespace {

using Names = ProtocolNames;

constexpr size_t ENTRY_SIZE = 12;   // address, seconds, microseconds
// Six words: console address, client id, then an entry of ENTRY_SIZE bytes at offset 8, and the
// class mask at offset 20.
constexpr size_t RECORD_SIZE = 24;  // a whole registration record

// Minors of the messages whose payload is a list of vports.
bool isVportList(uint8_t major, uint8_t minor) {
    // These are the response minors, one above the request in the protocol's triplets: 0x12
    // answers 0x11, QUERY_BPAS.
    return major == Names::KV_QUERY && (minor == 0x12 || minor == 0x15 || minor == 0x18 ||
                                        minor == 0x1B || minor == 0x2A || minor == 0x2D);
}

bool isCandidateList(uint8_t major, uint8_t minor) {
    // Two notifications and the responses to REG_ZOR (0x31) and REG_EL (0x37). The other
    // registration responses carry no such list and are decoded as a registrant.
    return (major == Names::KV_ASYNC && (minor == 0x76 || minor == 0x77)) ||
           (major == Names::KV_REGISTER && (minor == 0x32 || minor == 0x38));
}

// Messages about one device, whose vport is always worth showing.
bool isDeviceMessage(uint8_t major, uint8_t minor) {
    // For these decode() prints the vport even when it is 0; for other messages a 0 is left out of
    // the text.
    return major == Names::KV_CSP_PASS_THROUGH || major == Names::KV_BPA_PASS_THROUGH ||
           major == Names::KV_ERROR || (major == Names::KV_ASYNC && minor >= 0x70 && minor <= 0x75);
}

std::string utc(int32_t seconds) {
    const std::time_t when = seconds;
    std::tm parts{};
    // gmtime_r fills the caller's own structure, where gmtime would share a static one. 100
    // seconds gives 1970-01-01 00:01:40 UTC.
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

JsonValue classArray(uint32_t mask) {
    JsonValue names = JsonValue::array();
    for (const std::string& name : Names::classNames(mask)) names.push(name);
    return names;
}

// The mask as a number followed by its single classes: 0x194 lists bpa,server,el-master,el-listen,
// not the composite name el-list. An empty mask gives "(none)".
std::string classText(uint32_t mask) {
    std::string text = HexText::number(mask, 3) + " (";
    const auto names = Names::classNames(mask);
    for (size_t i = 0; i < names.size(); ++i) text += (i > 0 ? "," : "") + names[i];
    return text + (names.empty() ? "none)" : ")");
}

// address, seconds, microseconds at `offset`: "10.0.0.3 at 100.000009".
JsonValue registrant(const Bytes& payload, size_t offset, std::string& text) {
    const uint32_t address = MessageDecoder::word(payload, offset);
    // Both times are taken as signed, so the word 0xFFFFFFFF reads as -1. The text replaces what
    // the caller had in it, while the JSON comes back as the result, so that the caller can add
    // members to it.
    const auto seconds = static_cast<int32_t>(MessageDecoder::word(payload, offset + 4));
    const auto micro = static_cast<int32_t>(MessageDecoder::word(payload, offset + 8));
    text = Ipv4Text::format(address) + " at " + MessageDecoder::time(seconds, micro);
    JsonValue json = JsonValue::object();
    json.set("address", Ipv4Text::format(address));
    json.set("seconds", static_cast<int64_t>(seconds));
    json.set("microseconds", static_cast<int64_t>(micro));
    return json;
}

void decodeCandidates(const Bytes& payload, Decoded& out) {
    // Only whole entries count: 30 bytes make two candidates and the last 6 bytes are not shown.
    const size_t count = payload.size() / ENTRY_SIZE;
    JsonValue list = JsonValue::array();
    out.text += count == 0
                    ? " no candidates"
                    : " " + std::to_string(count) + (count == 1 ? " candidate:" : " candidates:");
    for (size_t i = 0; i < count; ++i) {
        std::string entry;
        list.push(registrant(payload, i * ENTRY_SIZE, entry));
        const auto seconds =
            static_cast<int32_t>(MessageDecoder::word(payload, i * ENTRY_SIZE + 4));
        out.text += "\n  " + entry + " (" + utc(seconds) + ")";
    }
    out.json.set("candidates", std::move(list));
}

void decodeRecords(const Bytes& payload, Decoded& out) {
    const size_t count = payload.size() / RECORD_SIZE;
    JsonValue list = JsonValue::array();
    out.text += " " + std::to_string(count) + (count == 1 ? " record:" : " records:");
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * RECORD_SIZE;
        std::string entry;
        // The registrant's object becomes the record itself, so its address and times come first
        // in the JSON and the fields set below follow them. Its text likewise opens the line.
        JsonValue record = registrant(payload, at + 8, entry);
        const uint32_t daemon = MessageDecoder::word(payload, at);
        const uint32_t client = MessageDecoder::word(payload, at + 4);
        const uint32_t mask = MessageDecoder::word(payload, at + 20);
        record.set("console", Ipv4Text::format(daemon));
        record.set("client_id", client);
        record.set("mask", HexText::number(mask));
        record.set("classes", classArray(mask));
        out.text += "\n  " + entry + ", classes " + classText(mask) + ", client " +
                    std::to_string(client) + " on " + Ipv4Text::format(daemon);
        list.push(std::move(record));
    }
    out.json.set("records", std::move(list));
}

void decodeVports(const Bytes& payload, Decoded& out) {
    JsonValue list = JsonValue::array();
    // One word for each vport; an empty payload still sets an empty array, so a script finds the
    // member either way.
    const size_t count = payload.size() / 4;
    out.text += count == 0 ? " no vports"
                           : " " + std::to_string(count) + (count == 1 ? " vport:" : " vports:");
    for (size_t i = 0; i < count; ++i) {
        const std::string vport = MessageDecoder::vport(MessageDecoder::word(payload, i * 4));
        out.text += " " + vport;
        list.push(vport);
    }
    out.json.set("vports", std::move(list));
}

void decodeAddresses(const Bytes& payload, Decoded& out) {
    JsonValue peers = JsonValue::array();
    const size_t count = payload.size() / 4;
    // Without a first word there is no console address to report, so neither console nor peers is
    // set in the JSON.
    if (count == 0) {
        out.text += " no addresses";
        return;
    }
    // The first word is the console's own address and the rest are its peers: 12 bytes give one
    // console and two peers. NO_ADDRESS becomes null in the JSON and "none" in the text.
    const uint32_t own = MessageDecoder::word(payload, 0);
    out.json.set("console", own == Ipv4Text::NO_ADDRESS ? JsonValue() : Ipv4Text::format(own));
    out.text += " this console " + (own == Ipv4Text::NO_ADDRESS ? "none" : Ipv4Text::format(own));
    for (size_t i = 1; i < count; ++i) {
        const std::string peer = Ipv4Text::format(MessageDecoder::word(payload, i * 4));
        out.text += (i == 1 ? ", peers " : " ") + peer;
        peers.push(peer);
    }
    out.json.set("peers", std::move(peers));
}

// The status is the byte at offset 4. The text gets one label, and an event name takes the place
// of the status, being the more specific; the JSON keeps both. With 8 at byte 4, 5 at byte 5 and 9
// at byte 10, the text says SWITCH_EVENT and the JSON has status ASYNC_STATUS, event SWITCH_EVENT
// and event_type 9.
void decodeCspPacket(const Bytes& packet, Decoded& out) {
    std::string label;
    if (packet.size() > 4) {
        if (const char* status = Names::cspStatusName(packet[4])) {
            out.json.set("status", status);
            label = status;
        }
        // A notification event names its type at byte 10.
        if (packet[4] == 8 && packet.size() > 10 && packet[5] == 5) {
            if (const char* event = Names::cspEventName(packet[10])) {
                out.json.set("event", event);
                label = event;
            }
            // Set even when the type has no name, so the number isn't lost.
            out.json.set("event_type", static_cast<int>(packet[10]));
        }
    }
    if (!label.empty()) out.text += " " + label;
}

void decodeBpaPacket(const Bytes& packet, Decoded& out) {
    if (packet.empty()) return;
    // An unknown first byte adds nothing here; the caller still prints the whole packet through
    // appendBytes().
    if (const char* type = Names::bpaPacketName(packet[0])) {
        out.json.set("packet_type", type);
        out.text += std::string(" ") + type;
    }
}

void appendBytes(const Bytes& payload, Decoded& out) {
    out.json.set("bytes", HexText::format(payload));
    out.text += payload.empty() ? ", no data" : ": " + HexText::format(payload);
}

void decodeError(const ConsoleMessage& message, Decoded& out) {
    // An error code is exactly one word. A payload of another size is shown as raw bytes, since
    // reading a code from it could invent one.
    if (message.payload.size() != 4) {
        out.text += " with " + std::to_string(message.payload.size()) + " bytes";
        appendBytes(message.payload, out);
        return;
    }
    const uint32_t code = MessageDecoder::word(message.payload, 0);
    JsonValue error = JsonValue::object();
    error.set("code", code);
    const char* name = Names::errorName(code);
    // The name is present but null for an unknown code, so readers of the JSON can rely on the
    // key.
    error.set("name", name != nullptr ? JsonValue(name) : JsonValue());
    out.json.set("error", std::move(error));
    out.text += " " + Names::errorText(code);
}

void decodePayload(const ConsoleMessage& message, Decoded& out) {
    const uint8_t major = message.major;
    const uint8_t minor = message.minor;
    const Bytes& payload = message.payload;
    if (major == Names::KV_ERROR || Names::minorKind(major, minor) == Names::MinorKind::FAILURE) {
        decodeError(message, out);
    } else if (isVportList(major, minor)) {
        decodeVports(payload, out);
    } else if (major == Names::KV_QUERY && minor == 0x27) {
        decodeAddresses(payload, out);
    } else if ((major == Names::KV_QUERY && minor == 0x30) ||
               (major == Names::KV_ASYNC && minor == 0x80)) {
        const std::string mtms = MessageDecoder::cString(payload);
        out.json.set("mtms", mtms);
        out.text += " " + (mtms.empty() ? std::string("(empty)")
                                        : TerminalText::escape(mtms, TerminalText::ONE_LINE));
    } else if (isCandidateList(major, minor)) {
        decodeCandidates(payload, out);
    } else if (major == Names::KV_ASYNC && (minor == 0x78 || minor == 0x79)) {
        decodeRecords(payload, out);
    } else if (major == Names::KV_REGISTER && payload.size() >= ENTRY_SIZE &&
               Names::minorKind(major, minor) != Names::MinorKind::OTHER) {
        std::string who;
        out.json.set("registrant", registrant(payload, 0, who));
        out.text += " " + who;
        if (payload.size() >= 16) {
            const uint32_t mask = MessageDecoder::word(payload, 12);
            out.json.set("mask", HexText::number(mask));
            out.json.set("classes", classArray(mask));
            out.text += ", classes " + classText(mask);
        }
    } else if (major == Names::KV_CSP_PASS_THROUGH || (major == Names::KV_ASYNC && minor == 0x70)) {
        decodeCspPacket(payload, out);
        appendBytes(payload, out);
    } else if (major == Names::KV_BPA_PASS_THROUGH || (major == Names::KV_ASYNC && minor == 0x71)) {
        decodeBpaPacket(payload, out);
        appendBytes(payload, out);
    } else if (!payload.empty()) {
        appendBytes(payload, out);
    }
}

}  // namespace

Decoded MessageDecoder::decode(const ConsoleMessage& message) {
    Decoded out;
    const std::string name = ProtocolNames::messageName(message.major, message.minor);
    out.text = name;
    const char* major = ProtocolNames::majorName(message.major);
    // An unknown major is reported by its number, so the member is a string in both cases.
    out.json.set("major", major != nullptr ? major : HexText::number(message.major, 2));
    out.json.set("message", name);
    out.json.set("vport", vport(message.vport));
    if (message.major == ProtocolNames::KV_BPA_PASS_THROUGH) {
        out.json.set("cage", static_cast<int>(message.cage_id));
    }
    if (message.internal_use != 0) {
        out.json.set("internal_use", static_cast<int>(message.internal_use));
    }
    // The JSON has the vport in any case; the text leaves out a 0 where it says nothing about a
    // device.
    if (message.vport != 0 || isDeviceMessage(message.major, message.minor)) {
        out.text += " vport " + vport(message.vport);
    }
    if (message.major == ProtocolNames::KV_BPA_PASS_THROUGH) {
        out.text += " cage " + std::to_string(message.cage_id);
    }
    decodePayload(message, out);
    return out;
}

std::string MessageDecoder::time(int32_t seconds, int32_t microseconds) {
    char text[32];
    // The padding to six digits matters: 9 microseconds without it would read as 100.9. Two
    // numbers of eleven characters, the point and the NUL fit in the buffer.
    std::snprintf(text, sizeof(text), "%d.%06d", seconds, microseconds);
    return text;
}

std::string MessageDecoder::cString(const Bytes& payload, size_t from) {
    std::string text;
    // A start at or beyond the end gives an empty string.
    for (size_t i = from; i < payload.size() && payload[i] != 0; ++i) {
        text += static_cast<char>(payload[i]);
    }
    return text;
}

uint32_t MessageDecoder::word(const Bytes& payload, size_t offset) {
    if (payload.size() < offset + 4) return 0;
    // The bytes 03 00 00 0A give 0x0A000003, the address 10.0.0.3. Widening before the shift
    // matters: a byte is promoted to int, and 0x80 shifted by 24 would land in the sign bit.
    return static_cast<uint32_t>(payload[offset]) |
           static_cast<uint32_t>(payload[offset + 1]) << 8 |
           static_cast<uint32_t>(payload[offset + 2]) << 16 |
           static_cast<uint32_t>(payload[offset + 3]) << 24;
}

}  // namespace ctl
