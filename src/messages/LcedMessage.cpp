/*
 * Builds and reads LCED packets inside the shared message buffers: a two-byte header, a payload
 * and no trailer bytes of its own. Builders fill the payload and set its length first, then finish
 * with a header builder, because the pass-through and command-mode headers are computed from that
 * length. Answers go out in command mode, notifications as pass-through packets, and most client
 * requests under a reserved code. The readers at the end take header and strings back out of a
 * received packet.
 */
#include "messages/LcedMessage.h"

#include <algorithm>
#include <cstring>

#include "core/TraceLog.h"
#include "messages/CspMessage.h"

namespace {
// The longest MTMS whose length byte (MTMS length + 3, resp. + 1) still fits in one byte.
constexpr int MAX_VCON_REQUEST_MTMS = 255 - 3;
// At the limit, 254 characters plus the NUL give 255 bytes after the length byte, the largest
// count it can hold.
constexpr int MAX_EVENT_REQUEST_MTMS = 255 - 1;
// Never tighter than the room lcedWriteMtms works out itself, so the payload region alone decides
// the cut.
constexpr int NO_LIMIT = BaseMessage::PAYLOAD_CAPACITY;
}  // namespace

// Shifting puts the high byte first whatever the host's byte order.
void LcedMessage::lcedWriteHeader(uint16_t value) {
    header_len = LCED_HEADER_LEN;
    header[0] = static_cast<uint8_t>(value >> 8);
    header[1] = static_cast<uint8_t>(value & 0xFF);
}

// Both header traces show the header bytes read as one number with the first byte in the low
// half, as the bytes lie in memory on this machine: FF FB is traced as fbff.
int LcedMessage::lcedPassThroughHeader() {
    lcedWriteHeader(static_cast<uint16_t>(payload_len));
    xtr_trace("QKRVLMSD: lced pass through header %d -> %x", payload_len,
              header[0] | (header[1] << 8));
    return 0;
}

// Negating the length marks command mode: 5 payload bytes become -5, sent as FF FB.
int LcedMessage::lcedCommandModeHeader() {
    lcedWriteHeader(static_cast<uint16_t>(-payload_len));
    xtr_trace("QKRVLMSD: lced command mode header %d -> %x", payload_len,
              header[0] | (header[1] << 8));
    return 0;
}

int LcedMessage::lcedReservedCommandHeader(unsigned short code) {
    lcedWriteHeader(code);
    return 0;
}

// One byte of the room is held back for the NUL, so a cut MTMS still ends in one. With offset 3
// and 8 characters, the NUL lands at payload[11] and the result is 12. The offset must lie inside
// the payload region.
int LcedMessage::lcedWriteMtms(int offset, const std::string& mtms, int max_mtms_len) {
    const int room = PAYLOAD_CAPACITY - offset - 1;
    const int length = std::min({static_cast<int>(mtms.size()), max_mtms_len, room});
    std::memcpy(payload + offset, mtms.data(), length);
    payload[offset + length] = 0;
    return offset + length + 1;
}

int LcedMessage::lcedMtmsAnswer(const std::string& mtms) {
    payload_len = lcedWriteMtms(0, mtms, NO_LIMIT);
    trailer_len = 0;
    return lcedCommandModeHeader();
}

int LcedMessage::lcedOneByteAnswer(uint8_t value) {
    payload[0] = value;
    payload_len = 1;
    trailer_len = 0;
    return lcedCommandModeHeader();
}

int LcedMessage::lcedGenericRegResponse(const std::string& mtms) {
    return lcedMtmsAnswer(mtms);
}

int LcedMessage::lcedGenericRegFail() {
    payload[0] = LCED_REG_FAIL_BYTE;
    payload_len = 1;
    return lcedCommandModeHeader();
}

int LcedMessage::lcedRegVconResponse(const std::string& mtms) {
    return lcedMtmsAnswer(mtms);
}
int LcedMessage::lcedRegVconFail() {
    return lcedGenericRegFail();
}
int LcedMessage::lcedRegEventResponse(const std::string& mtms) {
    return lcedMtmsAnswer(mtms);
}
int LcedMessage::lcedRegEventFail() {
    return lcedGenericRegFail();
}
int LcedMessage::lcedRegProviderResponse(const std::string& mtms) {
    return lcedMtmsAnswer(mtms);
}
int LcedMessage::lcedRegProviderFail() {
    return lcedGenericRegFail();
}
int LcedMessage::lcedCspQueryResponse(const std::string& mtms) {
    return lcedMtmsAnswer(mtms);
}
int LcedMessage::lcedCspQueryFail() {
    return lcedOneByteAnswer(LCED_QUERY_FAIL_BYTE);
}

// The marker takes byte 0, so an 8-character MTMS gives 10 payload bytes and the header 00 0A.
int LcedMessage::lcedNewCecAsync(const std::string& mtms) {
    payload[0] = LCED_NEW_CEC;
    payload_len = lcedWriteMtms(1, mtms, NO_LIMIT);
    trailer_len = 0;
    return lcedPassThroughHeader();
}

// The vport goes out little-endian, as it lies in memory, unlike the header.
int LcedMessage::lcedVportAsync(uint8_t marker, unsigned int vport) {
    payload[0] = marker;
    for (int i = 0; i < 4; ++i) payload[1 + i] = static_cast<uint8_t>(vport >> (8 * i));
    payload_len = 5;
    trailer_len = 0;
    return lcedPassThroughHeader();
}

int LcedMessage::lcedNewBpaAsync(unsigned int vport) {
    return lcedVportAsync(LCED_NEW_BPA, vport);
}

int LcedMessage::lcedBpaDownAsync(unsigned int vport) {
    return lcedVportAsync(LCED_BPA_VPORT_DOWN, vport);
}

int LcedMessage::lcedCloseVconAsync(unsigned char lpar_id, unsigned char session_number,
                                    const std::string& mtms) {
    payload[0] = LCED_CLOSE_VCON;
    payload[1] = lpar_id;
    payload[2] = session_number;
    payload_len = lcedWriteMtms(3, mtms, NO_LIMIT);
    trailer_len = 0;
    return lcedPassThroughHeader();
}

int LcedMessage::lcedNoConnectionAsync() {
    payload[0] = FUN_ID;
    payload[1] = NODE_ID;
    payload[2] = 0;
    payload[3] = PAD;
    payload[STATUS_BYTE] = LCED_NO_CONNECTION;
    payload_len = 5;
    trailer_len = 0;
    return lcedPassThroughHeader();
}

// Changes only the status byte of a packet already in the payload; payload_len must still be
// right, since the header is rebuilt from it.
int LcedMessage::lcedSetNoConnection() {
    payload[STATUS_BYTE] = LCED_NO_CONNECTION;
    trailer_len = 0;
    return lcedPassThroughHeader();
}

// The code in the header is the whole packet; no payload follows.
int LcedMessage::lcedParameterlessRequest(unsigned short code) {
    payload_len = 0;
    trailer_len = 0;
    return lcedReservedCommandHeader(code);
}

int LcedMessage::lcedCspQueryRequest() {
    return lcedParameterlessRequest(LCED_QUERY_CSP);
}
int LcedMessage::lcedRegDaemonRequest() {
    return lcedParameterlessRequest(LCED_REG_DAEMON);
}
int LcedMessage::lcedDetectCspRequest() {
    return lcedParameterlessRequest(LCED_DETECT_CSP);
}

// The length byte counts the bytes after it, not itself.
int LcedMessage::lcedRegVconRequest(unsigned char lpar_id, unsigned char session_number,
                                    const std::string& mtms) {
    payload[1] = lpar_id;
    payload[2] = session_number;
    payload_len = lcedWriteMtms(3, mtms, MAX_VCON_REQUEST_MTMS);
    // Filled in last because the length is known only after any cut: 8 characters give payload_len
    // 12 and a length byte of 11. The reserved code in the header carries no length, so this byte
    // has to.
    payload[0] = static_cast<uint8_t>(payload_len - 1);
    trailer_len = 0;
    return lcedReservedCommandHeader(LCED_REG_VCON);
}

int LcedMessage::lcedRegEventRequest(const std::string& mtms) {
    payload_len = lcedWriteMtms(1, mtms, MAX_EVENT_REQUEST_MTMS);
    payload[0] = static_cast<uint8_t>(payload_len - 1);
    trailer_len = 0;
    return lcedReservedCommandHeader(LCED_REG_EVENT);
}

// Unlike the other registrations, this one has no reserved code or length byte; the negative
// header gives the size, so 8 characters and the NUL go out under FF F7.
int LcedMessage::lcedRegProviderRequest(const std::string& mtms) {
    return lcedMtmsAnswer(mtms);
}

// The bytes are joined unsigned and only then read as signed, so FF FB comes back as -5.
short LcedMessage::lcedGetHeader() const {
    return static_cast<short>(static_cast<uint16_t>((header[0] << 8) | header[1]));
}

// The top bit of the first byte is the sign of the whole number, so reserved codes and
// command-mode lengths both give false; a zero header gives true.
bool LcedMessage::lcedIsPassThrough() const {
    return static_cast<int8_t>(header[0]) >= 0;
}

// `end` is exclusive. A packet too short to reach the string, such as a VCON registration with
// payload_len 2 (offset 3, end 3), yields an empty string.
std::string LcedMessage::lcedStringAt(int offset, int end) const {
    end = std::min(end, static_cast<int>(PAYLOAD_CAPACITY));
    if (offset >= end) return std::string();
    const auto* start = reinterpret_cast<const char*>(payload + offset);
    // Above 0 and within the payload: offset < end <= PAYLOAD_CAPACITY.
    const auto span = static_cast<size_t>(end - offset);
    // The search is bounded because a received string may lack its NUL; it then runs to the end of
    // the span.
    const void* nul = std::memchr(start, 0, span);
    const size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - start) : span;
    return std::string(start, length);
}
