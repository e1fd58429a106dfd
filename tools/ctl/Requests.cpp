/*
 * Builds the messages for the daemon without sending them. A shared helper sets the opcode pair,
 * and each public method then adds what its request carries: words written by putWord, or a vport
 * with a ready-made packet copied in unchanged.
 */
#include "ctl/Requests.h"

#include "ctl/ProtocolNames.h"

namespace ctl {

namespace {

// Appends the word least significant byte first, whatever the byte order of the host: 0x0000020A
// goes out as 0A 02 00 00.
void putWord(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

ConsoleMessage make(uint8_t major, uint8_t minor) {
    ConsoleMessage message;
    message.major = major;
    message.minor = minor;
    return message;
}

}  // namespace

ConsoleMessage Requests::query(uint8_t minor) {
    return make(ProtocolNames::KV_QUERY, minor);
}

ConsoleMessage Requests::consoleQuery(uint8_t minor, uint32_t address) {
    ConsoleMessage message = make(ProtocolNames::KV_QUERY, minor);
    putWord(message.payload, address);
    return message;
}

ConsoleMessage Requests::registerMask(uint32_t address, int32_t seconds, int32_t microseconds,
                                      uint32_t mask) {
    ConsoleMessage message = make(ProtocolNames::KV_REGISTER, ProtocolNames::REG_MASK_REQUEST);
    putWord(message.payload, address);
    // The cast keeps the bits of a signed value, so -1 goes out as FF FF FF FF. The four words
    // make a 16-byte payload, and the order of these calls is its layout.
    putWord(message.payload, static_cast<uint32_t>(seconds));
    putWord(message.payload, static_cast<uint32_t>(microseconds));
    putWord(message.payload, mask);
    return message;
}

ConsoleMessage Requests::csp(uint32_t vport, const Bytes& packet) {
    ConsoleMessage message = make(ProtocolNames::KV_CSP_PASS_THROUGH, ProtocolNames::CSP_REQUEST);
    message.vport = vport;
    message.payload = packet;
    return message;
}

ConsoleMessage Requests::bpa(uint32_t vport, uint8_t cage, bool with_data, const Bytes& packet) {
    ConsoleMessage message =
        make(ProtocolNames::KV_BPA_PASS_THROUGH,
             with_data ? ProtocolNames::BPA_DATA_REQUEST : ProtocolNames::BPA_NO_DATA_REQUEST);
    message.vport = vport;
    message.cage_id = cage;
    message.payload = packet;
    return message;
}

}  // namespace ctl
