#pragma once

#include <string>

#include "sim/Device.h"
#include "sim/DeviceSettings.h"

// A service processor of one CEC. It answers the console's detection and poll requests
// (echo detection, set poll, CEC name, CEC MTMS, poll) itself, answers every other request
// as its pass-through answer says, and sends events and partition console output on command.
// Packets: function id, node id, sequence number, pad, status, opcode, two sub-opcodes, data.
class CspDevice : public Device {
  public:
    static constexpr std::uint8_t FUN_ID = 0x80;
    static constexpr std::uint8_t NODE_ID = 0;
    static constexpr std::size_t CSP_SEQ_NUM = 2;
    static constexpr std::size_t STATUS_BYTE = 4;
    static constexpr std::size_t CMD_OPCODE = 5;
    static constexpr std::size_t TYPE_OPCODE = 6;
    static constexpr std::size_t COMMAND = 7;
    static constexpr std::size_t HEADER_SIZE = 8;
    static constexpr std::uint8_t NO_ERROR = 0;
    static constexpr std::uint8_t ASYNC_STATUS = 8;
    static constexpr std::uint8_t TERMINAL_UPSTREAM_STATUS = 0x10;
    static constexpr std::uint8_t ECHO_DETECT_STATUS = 0xEC;
    static constexpr std::uint8_t GET_OPCODE = 1;
    static constexpr std::uint8_t SET_OPCODE = 2;
    static constexpr std::uint8_t CLOSE_VCON_OPCODE = 4;
    static constexpr std::uint8_t CEC_CMD = 1;
    static constexpr std::uint8_t VCON_CMD = 6;
    static constexpr std::uint8_t CEC_NAME = 2;
    static constexpr std::uint8_t CEC_TYPE = 3;
    static constexpr std::uint8_t CEC_POLL = 0x23;
    static constexpr std::uint8_t DOWNSTREAM_DATA = 0x14;
    static constexpr std::uint8_t NOTIFICATION_EVENT = 5;

    explicit CspDevice(const DeviceSettings& settings);

    void receive(const Bytes& packet, std::int64_t now_ms, std::vector<Reply>& replies) override;
    std::string describe(const Bytes& packet) const override;
    // Adds "event HEX" and "console LPAR SESSION TEXT" to the shared commands.
    bool command(const std::string& verb, const std::string& args, std::int64_t now_ms,
                 std::vector<Reply>& replies, std::string& error) override;

    // An asynchronous notification whose body (event type first) is `body`.
    Bytes eventPacket(const Bytes& body);
    static Bytes consolePacket(std::uint8_t lpar_id, std::uint8_t session_number,
                               const Bytes& text);

  protected:
    bool acknowledges() const override { return false; }
    std::size_t minimumFixedAnswer() const override { return CSP_SEQ_NUM + 1; }

  private:
    bool isCommand(const Bytes& packet, std::uint8_t opcode, std::uint8_t group,
                   std::uint8_t command) const;
    // The request's first eight bytes with a good status: the head of every answer.
    static Bytes answerHead(const Bytes& request);
    void passThrough(const Bytes& request, std::vector<Reply>& replies) const;

    std::string name;
    std::string mtms;
    std::uint16_t event_seq_num = 0;
};
