/*
 * Builds service-processor requests in the payload region and recognises the kinds of packets that
 * arrive there. Each builder first writes the common eight bytes, which also sets payload_len to
 * 8, and then adds its own bytes and raises the length. The predicates only look at fixed payload
 * offsets and change nothing.
 */
#include "messages/CspMessage.h"

#include <algorithm>
#include <cstring>

void CspMessage::cspWriteRequestHeader(uint8_t status, uint8_t opcode, uint8_t group,
                                       uint8_t command) {
    header_len = 0;
    trailer_len = 0;
    CspSynchPacket* packet = cspGetSynchPtr();
    packet->function_id = FUN_ID;
    packet->node_id = NODE_ID;
    packet->seq_num = 0;
    packet->byte3_pad = PAD;
    packet->status = status;
    packet->opcode = opcode;
    packet->subopcode1 = group;
    packet->subopcode2 = command;
    payload_len = 8;
}

int CspMessage::cspGetRequest(uint8_t command) {
    cspWriteRequestHeader(NO_ERROR, GET_OPCODE, CEC_CMD, command);
    return 0;
}

// Marked by its status byte, 0xEC; opcode, group and command are all 0.
int CspMessage::cspEchoDetectRequest() {
    cspWriteRequestHeader(ECHO_DETECT_STATUS, 0, 0, 0);
    return 0;
}

int CspMessage::cspCecNameRequest() {
    return cspGetRequest(CEC_NAME);
}

int CspMessage::cspCecMtmsRequest() {
    return cspGetRequest(CEC_TYPE);
}

int CspMessage::cspPollRequest() {
    return cspGetRequest(CEC_POLL);
}

int CspMessage::cspCloseVconRequest(unsigned char lpar_id, unsigned char session_number) {
    cspWriteRequestHeader(NO_ERROR, CLOSE_VCON_OPCODE, lpar_id, session_number);
    // The ninth byte, beyond the common header, so payload_len has to be raised to 9 afterwards or
    // it would not be sent.
    cspGetSynchPtr()->subopcode3 = CLOSE_FORCE;
    payload_len = 9;
    return 0;
}

int CspMessage::cspSetPollFreqRequest(unsigned short timeout, unsigned char report,
                                      unsigned char status, const std::string& mtms) {
    cspWriteRequestHeader(NO_ERROR, SET_OPCODE, CEC_CMD, CEC_POLL);
    // High byte first: a timeout of 300 is written as 01 2C.
    payload[8] = static_cast<uint8_t>(timeout >> 8);
    payload[9] = static_cast<uint8_t>(timeout & 0xFF);
    payload[10] = report;
    payload[11] = status;
    const size_t mtms_len =
        std::min(mtms.size(), static_cast<size_t>(PAYLOAD_CAPACITY - SET_POLL_FIXED_BYTES));
    std::memcpy(payload + 12, mtms.data(), mtms_len);
    // The terminator is part of the packet: an MTMS of 8 characters fills bytes 12 to 19, the zero
    // is byte 20 and payload_len is 21. The longest text kept is 1987 characters, which puts the
    // zero in byte 1999, the last of the region.
    payload[12 + mtms_len] = 0;
    payload_len = static_cast<int32_t>(mtms_len) + SET_POLL_FIXED_BYTES;
    return 0;
}

bool CspMessage::cspIsCloseVconResponse() const {
    return payload_len >= 8 && payload[CMD_OPCODE] == CLOSE_VCON_OPCODE;
}

// Looks at byte 4 without checking payload_len, so the caller has to know that the packet reaches
// that far.
bool CspMessage::cspIsAsync() const {
    return payload[STATUS_BYTE] == ASYNC_STATUS;
}

bool CspMessage::cspIsUpStreamData() const {
    return payload[STATUS_BYTE] == TERMINAL_UPSTREAM_STATUS;
}

bool CspMessage::cspIsDownStreamData() const {
    return payload_len >= 8 && payload[CMD_OPCODE] == SET_OPCODE &&
           payload[TYPE_OPCODE] == VCON_CMD && payload[7] == DOWNSTREAM_DATA;
}

bool CspMessage::cspIsZorAsync() const {
    // The event type is the packet's eleventh byte; in a shorter packet that place holds
    // whatever the framing left there, the frame's checksum at best.
    if (payload_len < static_cast<int>(sizeof(CspAsynchPacket))) return false;
    // The struct consists of single bytes only, so it has no padding and can be laid over the
    // payload at any address.
    const CspAsynchPacket* packet = reinterpret_cast<const CspAsynchPacket*>(payload);
    if (packet->status != ASYNC_STATUS || packet->status_opcode != NOTIFICATION_EVENT) return false;
    switch (packet->event_type) {
        case SMA_EVENT:
        case SWITCH_EVENT:
        case BPA_EVENT:
        case ZOR_INFO_EVENT:
        case TAV_SERVICE_EVENT:
            return true;
        default:
            return false;
    }
}
