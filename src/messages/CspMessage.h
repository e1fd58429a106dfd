#pragma once

#include <cstdint>
#include <string>

#include "messages/BaseMessage.h"

// Service-processor packets travel as the payload of one SLIP frame; every multi-byte quantity
// the daemon builds in them is big-endian. Offsets are from the start of the payload.

// Offsets of the header fields that the daemon reads or writes.
inline constexpr int CSP_SEQ_NUM = 2;
inline constexpr int STATUS_BYTE = 4;
inline constexpr int CMD_OPCODE = 5;
inline constexpr int TYPE_OPCODE = 6;

inline constexpr uint8_t PAD = 0;
inline constexpr uint8_t FUN_ID = 0x80;
inline constexpr uint8_t NODE_ID = 0;

// Opcodes (byte 5).
inline constexpr uint8_t GET_OPCODE = 1;
inline constexpr uint8_t SET_OPCODE = 2;
inline constexpr uint8_t CLOSE_VCON_OPCODE = 4;

// Command groups (byte 6).
inline constexpr uint8_t CEC_CMD = 1;
inline constexpr uint8_t LPAR_CMD = 2;
inline constexpr uint8_t VCON_CMD = 6;

// Commands (byte 7) and command-specific values.
inline constexpr uint8_t CEC_NAME = 2;
inline constexpr uint8_t CEC_TYPE = 3;
inline constexpr uint8_t CEC_POLL = 0x23;
inline constexpr uint8_t LPAR_TERMINAL_XON = 8;
inline constexpr uint8_t DOWNSTREAM_DATA = 0x14;
inline constexpr uint8_t CLOSE_FORCE = 0xFF;
inline constexpr uint8_t ECHO_DETECT_STATUS = 0xEC;

// Asynchronous events.
inline constexpr uint8_t NOTIFICATION_EVENT = 5;
inline constexpr uint8_t SMA_EVENT = 8;
inline constexpr uint8_t SWITCH_EVENT = 9;
inline constexpr uint8_t BPA_EVENT = 10;
inline constexpr uint8_t ZOR_INFO_EVENT = 12;
inline constexpr uint8_t TAV_SERVICE_EVENT = 13;

// Status codes (byte 4).
inline constexpr uint8_t NO_ERROR = 0;
inline constexpr uint8_t INVALID_COMMAND = 1;
inline constexpr uint8_t NO_SUCH_OBJECT = 2;
inline constexpr uint8_t INVALID_DATA = 3;
inline constexpr uint8_t INVALID_COMMAND_SEQUENCE = 4;
inline constexpr uint8_t COMMAND_FAILED = 6;
inline constexpr uint8_t COMMAND_TIMEOUT = 7;
inline constexpr uint8_t ASYNC_STATUS = 8;
inline constexpr uint8_t TERMINAL_BUFFER_FULL = 9;
inline constexpr uint8_t FUNCTION_DISABLED = 12;
inline constexpr uint8_t TERMINAL_UPSTREAM_STATUS = 0x10;
inline constexpr uint8_t COMMAND_BUSY = 0xFF;

// Markers of the packets the daemon itself originates towards LCED clients.
inline constexpr uint8_t LCED_NO_CONNECTION = 0x69;
inline constexpr uint8_t LCED_NEW_CEC = 0xBF;
inline constexpr uint8_t LCED_NEW_BPA = 0xCF;
inline constexpr uint8_t LCED_CLOSE_VCON = 0xDF;
inline constexpr uint8_t LCED_BPA_VPORT_DOWN = 0xEF;

// A request and its response.
struct CspSynchPacket {
    uint8_t function_id;
    uint8_t node_id;
    uint8_t seq_num;
    uint8_t byte3_pad;
    uint8_t status;
    uint8_t opcode;
    uint8_t subopcode1;
    uint8_t subopcode2;
    uint8_t subopcode3;
    uint8_t subopcode4;
};

// An event the service processor sends on its own.
struct CspAsynchPacket {
    uint8_t function_id;
    uint8_t node_id;
    uint8_t seq_num;
    uint8_t byte_three_pad;
    uint8_t status;
    uint8_t status_opcode;
    uint8_t byte_six_pad[2];
    uint8_t event_seq_num[2];
    uint8_t event_type;
};

// Virtual-console traffic of a logical partition.
struct CspVconPacket {
    uint8_t function_id;
    uint8_t node_id;
    uint8_t seq_num;
    uint8_t byte_three_pad;
    uint8_t status;
    uint8_t opcode;
    uint8_t lpar_id;
    uint8_t session_number;
};

struct CspGenericPacket {
    union {
        CspSynchPacket synch;
        CspAsynchPacket asynch;
        CspVconPacket vcon;
    };
};

// The service-processor view of a message; it has no storage of its own. The builders leave
// the sequence number 0: the sender numbers each request.
class CspMessage : public virtual BaseMessage {
  public:
    // Payload bytes a set-poll request needs beside the characters of its MTMS.
    static constexpr int SET_POLL_FIXED_BYTES = 13;

    ~CspMessage() override = default;

    CspSynchPacket* cspGetSynchPtr() { return reinterpret_cast<CspSynchPacket*>(payload); }
    CspAsynchPacket* cspGetAsynchPtr() { return reinterpret_cast<CspAsynchPacket*>(payload); }
    CspVconPacket* cspGetVconPtr() { return reinterpret_cast<CspVconPacket*>(payload); }

    int cspEchoDetectRequest();
    int cspCecNameRequest();
    int cspCecMtmsRequest();
    int cspPollRequest();
    int cspCloseVconRequest(unsigned char lpar_id, unsigned char session_number);
    // An MTMS too long for the payload region is cut so that the packet still fits.
    int cspSetPollFreqRequest(unsigned short timeout, unsigned char report, unsigned char status,
                              const std::string& mtms);

    bool cspIsCloseVconResponse() const;
    bool cspIsAsync() const;
    bool cspIsUpStreamData() const;
    bool cspIsDownStreamData() const;
    bool cspIsZorAsync() const;

  private:
    // Writes the eight header bytes 80 00 00 00 `status` `opcode` `group` `command`.
    void cspWriteRequestHeader(uint8_t status, uint8_t opcode, uint8_t group, uint8_t command);
    int cspGetRequest(uint8_t command);
};
