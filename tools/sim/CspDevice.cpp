/*
 * Simulates a service processor by sorting packets on the status byte and the three opcode bytes
 * after it. Detection and poll requests get immediate answers built on the request's own header;
 * console input is swallowed, and the rest goes to the configured answer with its delay. Events
 * and console output are built on command and labelled by the same describe that names received
 * packets.
 */
#include "sim/CspDevice.h"

#include <algorithm>

#include "sim/Hex.h"
#include "sim/Words.h"

CspDevice::CspDevice(const DeviceSettings& settings)
    : Device(settings.answer, settings.delay_ms), name(settings.name), mtms(settings.mtms) {}

// The length is tested first, which protects the reads after it: a packet under eight bytes never
// matches. The status must be 0 as well, so events and console output do not match either.
bool CspDevice::isCommand(const Bytes& packet, std::uint8_t opcode, std::uint8_t group,
                          std::uint8_t command) const {
    return packet.size() >= HEADER_SIZE && packet[STATUS_BYTE] == NO_ERROR &&
           packet[CMD_OPCODE] == opcode && packet[TYPE_OPCODE] == group &&
           packet[COMMAND] == command;
}

// Keeps the sequence number and opcodes so that the answer can be matched to its request. A
// request of 5 bytes is copied and padded with three zeros, and its status is then overwritten
// with 0.
Bytes CspDevice::answerHead(const Bytes& request) {
    Bytes head(request.begin(), request.begin() + std::min(request.size(), HEADER_SIZE));
    head.resize(HEADER_SIZE, 0);
    head[STATUS_BYTE] = NO_ERROR;
    return head;
}

void CspDevice::receive(const Bytes& packet, std::int64_t now_ms, std::vector<Reply>& replies) {
    // Needs only five bytes and must stand apart from isCommand, which accepts nothing but status
    // 0. The answer differs from the request in its status, 0 instead of 0xEC.
    if (packet.size() > STATUS_BYTE && packet[STATUS_BYTE] == ECHO_DETECT_STATUS) {
        // Anything but the request itself proves that a device, not a loop, is on the line.
        replies.push_back({answerHead(packet), 0, "answer to echo detection"});
    } else if (isCommand(packet, GET_OPCODE, CEC_CMD, CEC_NAME)) {
        Bytes answer = answerHead(packet);
        // The name is sent without a closing NUL, unlike the two strings of the MTMS answer.
        answer.insert(answer.end(), name.begin(), name.end());
        replies.push_back({std::move(answer), 0, "CEC name \"" + name + "\""});
    } else if (isCommand(packet, GET_OPCODE, CEC_CMD, CEC_TYPE)) {
        // Type-model and serial as two strings, each with its NUL.
        std::size_t star = mtms.find('*');
        // "A*B" is sent as A, NUL, B, NUL. Without a star, substr takes the whole text as
        // type-model and the serial is just its NUL.
        std::string type_model = mtms.substr(0, star);
        std::string serial = star == std::string::npos ? "" : mtms.substr(star + 1);
        Bytes answer = answerHead(packet);
        answer.insert(answer.end(), type_model.begin(), type_model.end());
        answer.push_back(0);
        answer.insert(answer.end(), serial.begin(), serial.end());
        answer.push_back(0);
        replies.push_back({std::move(answer), 0, "CEC MTMS \"" + mtms + "\""});
    } else if (isCommand(packet, GET_OPCODE, CEC_CMD, CEC_POLL)) {
        replies.push_back({answerHead(packet), 0, "answer to poll"});
    } else if (isCommand(packet, SET_OPCODE, CEC_CMD, CEC_POLL)) {
        replies.push_back({answerHead(packet), 0, "answer to set poll"});
    } else if (isCommand(packet, SET_OPCODE, VCON_CMD, DOWNSTREAM_DATA)) {
        // Partition console input is taken silently; an answer with this header would read as
        // a refusal.
    } else {
        passThrough(packet, replies);
    }
}

void CspDevice::passThrough(const Bytes& request, std::vector<Reply>& replies) const {
    switch (answer.mode) {
        case Answer::Mode::OK:
            replies.push_back({answerHead(request), delay_ms, "answer, status 0"});
            break;
        // The request returns unchanged, its status byte included.
        case Answer::Mode::ECHO:
            replies.push_back({request, delay_ms, "answer, echo"});
            break;
        case Answer::Mode::FIXED: {
            Bytes fixed = answer.fixed;
            // Pass-through also receives packets too short to have a sequence number; those get 0.
            // Writing at index 2 needs a fixed answer of three bytes, the minimum the "answer"
            // command accepts.
            fixed[CSP_SEQ_NUM] = request.size() > CSP_SEQ_NUM ? request[CSP_SEQ_NUM] : 0;
            replies.push_back({std::move(fixed), delay_ms, "answer, fixed"});
            break;
        }
        // Neither mode sends anything. The "answer" command cannot choose ACK here, since
        // acknowledges returns false.
        case Answer::Mode::ACK:
        case Answer::Mode::NONE:
            break;
    }
}

std::string CspDevice::describe(const Bytes& packet) const {
    // Five bytes are enough to read the sequence number and the status, which decide the first
    // cases.
    if (packet.size() <= STATUS_BYTE) {
        return "short packet";
    }
    std::string seq = ", seq " + std::to_string(packet[CSP_SEQ_NUM]);
    std::uint8_t status = packet[STATUS_BYTE];
    if (status == ECHO_DETECT_STATUS) {
        return "echo detection" + seq;
    }
    if (status == ASYNC_STATUS) {
        // Byte 10 is the first one after the ten bytes that eventPacket puts in front of the body.
        return packet.size() > 10 ? "event, type " + std::to_string(packet[10]) : "event";
    }
    if (status == TERMINAL_UPSTREAM_STATUS && packet.size() >= HEADER_SIZE) {
        return "console output, lpar " + std::to_string(packet[6]) + ", session " +
               std::to_string(packet[7]) + ": \"" + Hex::printable(packet, HEADER_SIZE) + "\"";
    }
    // From here on bytes up to index 7 are read, so packets of five to seven bytes must stop here.
    if (packet.size() < HEADER_SIZE) {
        return "short packet";
    }
    if (isCommand(packet, GET_OPCODE, CEC_CMD, CEC_NAME)) {
        return "get CEC name" + seq;
    }
    if (isCommand(packet, GET_OPCODE, CEC_CMD, CEC_TYPE)) {
        return "get CEC MTMS" + seq;
    }
    if (isCommand(packet, GET_OPCODE, CEC_CMD, CEC_POLL)) {
        return "poll" + seq;
    }
    // A set poll too short for its fixed fields falls through and is named a plain request.
    if (isCommand(packet, SET_OPCODE, CEC_CMD, CEC_POLL) && packet.size() >= 12) {
        Bytes console_mtms(packet.begin() + 12, packet.end());
        if (!console_mtms.empty() && console_mtms.back() == 0) {
            console_mtms.pop_back();
        }
        // The timeout is two bytes, high byte first: 0x01 0x2C gives 256 + 44 = 300 s.
        return "set poll" + seq + ", timeout " + std::to_string(packet[8] << 8 | packet[9]) +
               " s, report " + std::to_string(packet[10]) + ", status " +
               std::to_string(packet[11]) + ", console \"" + Hex::printable(console_mtms, 0) + "\"";
    }
    // Console input has partition and session in bytes 8 and 9, because 6 and 7 hold sub-opcodes;
    // console output has them in 6 and 7.
    if (isCommand(packet, SET_OPCODE, VCON_CMD, DOWNSTREAM_DATA) && packet.size() >= 10) {
        return "console input" + seq + ", lpar " + std::to_string(packet[8]) + ", session " +
               std::to_string(packet[9]) + ": \"" + Hex::printable(packet, 10) + "\"";
    }
    // Only the opcode is compared, as bytes 6 and 7 carry the partition and session here.
    if (packet[CMD_OPCODE] == CLOSE_VCON_OPCODE) {
        return "close console" + seq + ", lpar " + std::to_string(packet[6]) + ", session " +
               std::to_string(packet[7]);
    }
    return "request" + seq;
}

bool CspDevice::command(const std::string& verb, const std::string& args, std::int64_t now_ms,
                        std::vector<Reply>& replies, std::string& error) {
    if (verb == "event") {
        std::optional<Bytes> body = Hex::parse(args);
        // An empty body is refused because its first byte is the event type.
        if (!body || body->empty()) {
            error = "event wants the event type and its data in hexadecimal";
            return false;
        }
        Bytes packet = eventPacket(*body);
        // Described before the move, which gives the packet's bytes away.
        std::string what = describe(packet);
        replies.push_back({std::move(packet), 0, what});
        return true;
    }
    if (verb == "console") {
        auto [lpar_word, after_lpar] = Words::split(args);
        auto [session_word, text_word] = Words::split(after_lpar);
        // The range of 0 to 255 makes the later casts to one byte lossless.
        std::optional<std::int64_t> lpar = Words::number(lpar_word, 0, 255);
        std::optional<std::int64_t> session = Words::number(session_word, 0, 255);
        std::optional<Bytes> text = Hex::unescape(text_word);
        if (!lpar || !session || !text) {
            error = "console wants LPAR SESSION TEXT";
            return false;
        }
        Bytes packet = consolePacket(static_cast<std::uint8_t>(*lpar),
                                     static_cast<std::uint8_t>(*session), *text);
        std::string what = describe(packet);
        replies.push_back({std::move(packet), 0, what});
        return true;
    }
    return Device::command(verb, args, now_ms, replies, error);
}

Bytes CspDevice::eventPacket(const Bytes& body) {
    // Raised before use, so the first event is number 1; after 65535 it wraps to 0. The number is
    // sent high byte first in bytes 8 and 9, so 258 becomes 1, 2, while the header's sequence byte
    // stays 0.
    ++event_seq_num;
    Bytes packet{FUN_ID,
                 NODE_ID,
                 0,
                 0,
                 ASYNC_STATUS,
                 NOTIFICATION_EVENT,
                 0,
                 0,
                 static_cast<std::uint8_t>(event_seq_num >> 8),
                 static_cast<std::uint8_t>(event_seq_num & 0xFF)};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

Bytes CspDevice::consolePacket(std::uint8_t lpar_id, std::uint8_t session_number,
                               const Bytes& text) {
    Bytes packet{FUN_ID, NODE_ID, 0, 0, TERMINAL_UPSTREAM_STATUS, 0, lpar_id, session_number};
    packet.insert(packet.end(), text.begin(), text.end());
    return packet;
}
