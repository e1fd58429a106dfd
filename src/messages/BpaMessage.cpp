/*
 * Builds the two-byte no-operation request and sorts controller packets by payload byte 0,
 * trusting that byte only when payload_len is at least 2.
 */
#include "messages/BpaMessage.h"

void BpaMessage::bpaNopRequest() {
    header_len = 0;
    trailer_len = 0;
    payload[BPA_COMMAND] = BPA_NOP;
    payload[BPA_SEQUENCE_NO] = BPA_DUMMY;
    payload_len = BPA_MIN_PACKET;
}

bool BpaMessage::bpaFirstByteIs(unsigned char value) const {
    return payload_len >= BPA_MIN_PACKET && payload[BPA_PACKET_TYPE] == value;
}

bool BpaMessage::bpaIsAck() const {
    return bpaFirstByteIs(BPA_ACK);
}

bool BpaMessage::bpaIsDcaAsync() const {
    return bpaFirstByteIs(DCA_ASYNCH);
}

bool BpaMessage::bpaIsBpaAsync() const {
    return bpaFirstByteIs(BPA_ASYNCH);
}

// The good code is 0, which a zeroed, empty payload also holds; the length test tells them apart.
bool BpaMessage::bpaIsGoodResponse() const {
    return bpaFirstByteIs(BPA_SUCCESSFUL);
}

bool BpaMessage::bpaIsNack() const {
    return payload_len >= BPA_MIN_PACKET && payload[BPA_PACKET_TYPE] >= BPA_NACK_COMM_ERROR &&
           payload[BPA_PACKET_TYPE] <= BPA_NACK_RECEIVE_OVERRUN;
}
