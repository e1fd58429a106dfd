#pragma once

#include <cstdint>
#include <string>

#include "messages/BaseMessage.h"

// The LCED header is one signed 16-bit number sent big-endian (unlike the little-endian console
// protocol): 1 to 32767 announces a pass-through packet of that many bytes, the reserved values
// below are commands, and any other negative value H a command-mode packet of -H bytes.

inline constexpr int LCED_PORT = 9734;
inline constexpr int LCED_HEADER_LEN = 2;

inline constexpr unsigned short LCED_QUERY_CSP = 0xFF00;
inline constexpr unsigned short LCED_REG_DAEMON = 0xFF01;
inline constexpr unsigned short LCED_REG_VCON = 0xFF02;
inline constexpr unsigned short LCED_REG_EVENT = 0xFF03;
inline constexpr unsigned short LCED_DETECT_CSP = 0xFF04;

// The one-byte payloads of a refused registration and of a CEC query with no CEC to report.
inline constexpr uint8_t LCED_REG_FAIL_BYTE = 0xFF;
inline constexpr uint8_t LCED_QUERY_FAIL_BYTE = 0x00;

// The LCED view of a message; it has no storage of its own. Every builder returns 0, writes its
// payload from byte 0 and, unless noted, sets `trailer_len` to 0. A builder given an MTMS too
// long for the payload region (or for a length byte) cuts it, so nothing is written past it.
class LcedMessage : public virtual BaseMessage {
  public:
    ~LcedMessage() override = default;

    // Header builders: all set `header_len` to 2.
    int lcedPassThroughHeader();
    int lcedCommandModeHeader();
    int lcedReservedCommandHeader(unsigned short code);

    // Answers and notifications the daemon sends.
    int lcedGenericRegResponse(const std::string& mtms);
    int lcedGenericRegFail();
    int lcedRegVconResponse(const std::string& mtms);
    int lcedRegVconFail();
    int lcedRegEventResponse(const std::string& mtms);
    int lcedRegEventFail();
    int lcedRegProviderResponse(const std::string& mtms);
    int lcedRegProviderFail();
    int lcedCspQueryResponse(const std::string& mtms);
    int lcedCspQueryFail();
    int lcedNewCecAsync(const std::string& mtms);
    int lcedNewBpaAsync(unsigned int vport);
    int lcedBpaDownAsync(unsigned int vport);
    int lcedCloseVconAsync(unsigned char lpar_id, unsigned char session_number,
                           const std::string& mtms);
    int lcedNoConnectionAsync();
    int lcedSetNoConnection();

    // Requests of the LCED clients (the daemon only receives them).
    int lcedCspQueryRequest();
    int lcedRegDaemonRequest();
    int lcedDetectCspRequest();
    int lcedRegVconRequest(unsigned char lpar_id, unsigned char session_number,
                           const std::string& mtms);
    int lcedRegEventRequest(const std::string& mtms);
    int lcedRegProviderRequest(const std::string& mtms);

    // Accessors of a received packet. The header as the signed 16-bit number it encodes.
    short lcedGetHeader() const;
    // A pass-through packet: the first header byte, taken as signed, is not negative.
    bool lcedIsPassThrough() const;
    // A received VCON or event-handler registration keeps its length byte at payload byte 0
    // with `payload_len` equal to it, so its stored bytes run to payload[payload_len]; a
    // register-provider request holds exactly `payload_len` bytes. The strings end at their NUL
    // or at the last stored byte, whichever comes first.
    unsigned char lcedGetVconLparId() const { return payload[1]; }
    unsigned char lcedGetVconSessionNumber() const { return payload[2]; }
    std::string lcedGetVconMtms() const { return lcedStringAt(3, payload_len + 1); }
    std::string lcedGetEventMtms() const { return lcedStringAt(1, payload_len + 1); }
    std::string lcedGetProviderMtms() const { return lcedStringAt(0, payload_len); }

  private:
    void lcedWriteHeader(uint16_t value);
    // Writes the MTMS and its NUL from payload byte `offset` on, cutting the MTMS to
    // `max_mtms_len` and to the region; returns the payload length up to the NUL included.
    int lcedWriteMtms(int offset, const std::string& mtms, int max_mtms_len);
    int lcedMtmsAnswer(const std::string& mtms);
    int lcedOneByteAnswer(uint8_t value);
    int lcedVportAsync(uint8_t marker, unsigned int vport);
    int lcedParameterlessRequest(unsigned short code);
    std::string lcedStringAt(int offset, int end) const;
};
