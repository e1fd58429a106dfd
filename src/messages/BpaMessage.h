#pragma once

#include "messages/BaseMessage.h"

// Power-controller packets travel as the payload of one SOSI frame. The daemon reads and writes
// only the first two bytes; the rest is passed through unchanged. Offsets are from the start of
// the payload.

inline constexpr unsigned char BPA_COMMAND = 0;      // the command of a request
inline constexpr unsigned char BPA_PACKET_TYPE = 0;  // the type of a packet from the controller
inline constexpr unsigned char BPA_RETURN_CODE = 0;  // the return code of a response
inline constexpr unsigned char BPA_SEQUENCE_NO = 1;  // written by the daemon into every request

inline constexpr unsigned char BPA_PAD = 0;
inline constexpr unsigned char BPA_DUMMY = 0;

// Commands.
inline constexpr unsigned char BPA_NOP = 0x0A;
inline constexpr unsigned char BPA_POLL = 0x90;

// Packet types: the request was accepted, or refused (every code from 0x51 to 0x58).
inline constexpr unsigned char BPA_ACK = 0x5B;
inline constexpr unsigned char BPA_NACK_COMM_ERROR = 0x51;
inline constexpr unsigned char BPA_NACK_BUSY = 0x52;
inline constexpr unsigned char BPA_NACK_BOOT_STATE = 0x53;
inline constexpr unsigned char BPA_NACK_SOSI_MISSING = 0x54;
inline constexpr unsigned char BPA_NACK_PACKET_TIMEOUT = 0x57;
inline constexpr unsigned char BPA_NACK_RECEIVE_OVERRUN = 0x58;

// Packet types of power-controller events, read by the peer link as well.
inline constexpr unsigned char DCA_ASYNCH = 0x7A;
inline constexpr unsigned char BPA_ASYNCH = 0x7B;

// Return codes of responses: 0 is good, anything else negative.
inline constexpr unsigned char BPA_SUCCESSFUL = 0;
inline constexpr unsigned char BPA_NO_CAGE = 0x21;
inline constexpr unsigned char BPA_BAD_COMMAND = 0x4A;
inline constexpr unsigned char BPA_INVALID_STATE = 0x4B;
inline constexpr unsigned char BPA_NO_DCA = 0x4E;
inline constexpr unsigned char BPA_JTAG_ERROR = 0x4F;

// The power-controller view of a message; it has no storage of its own. A packet shorter than
// two bytes is none of the kinds the predicates ask about.
class BpaMessage : public virtual BaseMessage {
  public:
    static constexpr int BPA_MIN_PACKET = 2;

    ~BpaMessage() override = default;

    // The no-operation request that detects and polls a controller: 0A 00, the sequence number
    // left for the sender; no header, no trailer.
    void bpaNopRequest();

    bool bpaIsAck() const;
    bool bpaIsDcaAsync() const;
    bool bpaIsBpaAsync() const;
    bool bpaIsGoodResponse() const;
    bool bpaIsNack() const;

  private:
    bool bpaFirstByteIs(unsigned char value) const;
};
