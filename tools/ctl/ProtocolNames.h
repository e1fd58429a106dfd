#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

// Opcodes, error codes and registration classes of the console protocol, and the few device
// codes worth naming in a decoded packet.
class ProtocolNames {
  public:
    static constexpr uint8_t KV_QUERY = 0x10;
    static constexpr uint8_t KV_REGISTER = 0x20;
    static constexpr uint8_t KV_CSP_PASS_THROUGH = 0x40;
    static constexpr uint8_t KV_FSP_PASS_THROUGH = 0x50;
    static constexpr uint8_t KV_BPA_PASS_THROUGH = 0x80;
    static constexpr uint8_t KV_VSERIAL = 0x90;
    static constexpr uint8_t KV_ASYNC = 0xA0;
    static constexpr uint8_t KV_ERROR = 0xB0;

    // The requests korvanctl sends and the answers it waits for.
    static constexpr uint8_t QUERY_BPAS_REQUEST = 0x11;
    static constexpr uint8_t QUERY_CSPS_REQUEST = 0x14;
    static constexpr uint8_t QUERY_GLOBAL_CSPS_REQUEST = 0x17;
    static constexpr uint8_t QUERY_GLOBAL_BPAS_REQUEST = 0x1A;
    static constexpr uint8_t QUERY_GLOBAL_IPS_REQUEST = 0x26;
    static constexpr uint8_t QUERY_REMOTE_CSPS_REQUEST = 0x29;
    static constexpr uint8_t QUERY_REMOTE_BPAS_REQUEST = 0x2C;
    static constexpr uint8_t QUERY_TOLM_MTMS_REQUEST = 0x2F;
    static constexpr uint8_t REG_MASK_REQUEST = 0x40;
    static constexpr uint8_t BPA_NO_DATA_REQUEST = 0x51;
    static constexpr uint8_t BPA_DATA_REQUEST = 0x54;
    static constexpr uint8_t BPA_DATA_RESPONSE = 0x55;
    static constexpr uint8_t CSP_REQUEST = 0x57;

    enum class MinorKind { REQUEST, RESPONSE, FAILURE, ASYNC, OTHER };

    // "KV_QUERY", or nullptr for a major the protocol does not define.
    static const char* majorName(uint8_t major);
    // "QUERY_CSPS_REQUEST", or nullptr for a minor its major does not define.
    static const char* minorName(uint8_t major, uint8_t minor);
    // The name of a whole message: its minor's name; "KV_ERROR" for an error response; for
    // opcodes the protocol does not define, "major 0x55 minor 0x01".
    static std::string messageName(uint8_t major, uint8_t minor);
    // Whether the minor is the request, response or failure of its triplet.
    static MinorKind minorKind(uint8_t major, uint8_t minor);

    // "KV_BAD_VPORT", or nullptr for a code the protocol does not define.
    static const char* errorName(uint32_t code);
    // "KV_BAD_VPORT (1003)", or "unknown error (77)".
    static std::string errorText(uint32_t code);

    // A registration class mask from names separated by commas ("server,adapter"), the
    // composite names zor-list, el-list and all, or a number (decimal or 0x hexadecimal).
    static std::optional<uint32_t> parseClasses(const std::string& text);
    // The names of the class bits set in `mask`, lowest bit first; unnamed bits as 0x...
    static std::vector<std::string> classNames(uint32_t mask);
    // Every class name the parser accepts, for the usage text.
    static std::string classList();

    // Service-processor status byte: "NO_ERROR", ... or nullptr.
    static const char* cspStatusName(uint8_t status);
    // Service-processor event type: "SMA_EVENT", ... or nullptr.
    static const char* cspEventName(uint8_t type);
    // First byte of a power-controller packet: "BPA_ACK", "BPA_ASYNCH", "BPA_SUCCESSFUL", ...
    static const char* bpaPacketName(uint8_t type);
};

}  // namespace ctl
