#pragma once

#include <cstdint>
#include <string>

// The blocks of a pcapng file, little-endian, appended to a byte string: one section header,
// an interface description per captured line and kind, an enhanced packet block per record.
// Every block and option is padded to four bytes, and a block's total length stands at both
// its ends.
class PcapngBlocks {
  public:
    static constexpr uint32_t SECTION_HEADER = 0x0A0D0D0A;
    static constexpr uint32_t INTERFACE_DESCRIPTION = 1;
    static constexpr uint32_t ENHANCED_PACKET = 6;
    static constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
    // The first of the link types left to private use: the dissector registers for it.
    static constexpr uint16_t LINKTYPE_USER0 = 147;
    static constexpr uint16_t OPT_END = 0;
    static constexpr uint16_t OPT_COMMENT = 1;
    static constexpr uint16_t IF_NAME = 2;
    static constexpr uint16_t IF_DESCRIPTION = 3;
    static constexpr uint16_t IF_TSRESOL = 9;
    static constexpr uint16_t EPB_FLAGS = 2;
    // Time stamps count microseconds: 10 to the minus 6.
    static constexpr uint8_t MICROSECONDS = 6;
    // The comment of a record that holds bytes no frame took.
    static constexpr const char* UNFRAMED = "unframed";

    static void sectionHeader(std::string& out);
    static void interfaceDescription(std::string& out, const std::string& name,
                                     const std::string& description);
    // `direction` goes to the two low bits of epb_flags: 1 inbound, 2 outbound.
    static void enhancedPacket(std::string& out, uint32_t interface_id, uint64_t microseconds,
                               const unsigned char* bytes, size_t length, uint32_t direction,
                               bool unframed);
    // The bytes an enhanced packet block of `length` bytes takes, options included.
    static size_t enhancedPacketSize(size_t length, bool unframed);

  private:
    static void put16(std::string& out, uint16_t value);
    static void put32(std::string& out, uint32_t value);
    static void padTo4(std::string& out);
    static void option(std::string& out, uint16_t code, const void* value, size_t length);
    // Writes the total length into the block begun at `start`, and once more at its end.
    static void closeBlock(std::string& out, size_t start);
};
