/*
 * Builds each block by appending to the caller's string: type, a zero in place of the length,
 * fields, then any options, ended by OPT_END. closeBlock comes last, since only then is the length
 * known. Padding is reckoned from the start of the string, so a block must begin at a multiple of
 * four, and a finished block leaves the string at one.
 */
#include "daemon/PcapngBlocks.h"

#include <cstring>

namespace {

constexpr size_t padded(size_t length) {
    // Rounds up to a multiple of four: 5 gives 8, while 4 stays 4.
    return (length + 3) & ~size_t{3};
}

// Block type, total length at both ends.
constexpr size_t BLOCK_FRAME_BYTES = 12;
// Interface id, two time stamp words, captured and original length.
constexpr size_t PACKET_FIELDS_BYTES = 20;
constexpr size_t OPTION_HEADER_BYTES = 4;

}  // namespace

void PcapngBlocks::put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void PcapngBlocks::put32(std::string& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value & 0xFFFF));
    put16(out, static_cast<uint16_t>(value >> 16));
}

void PcapngBlocks::padTo4(std::string& out) {
    out.append(padded(out.size()) - out.size(), '\0');
}

void PcapngBlocks::option(std::string& out, uint16_t code, const void* value, size_t length) {
    put16(out, code);
    // The length written leaves out the padding, so a reader can tell value from filler.
    put16(out, static_cast<uint16_t>(length));
    out.append(static_cast<const char*>(value), length);
    padTo4(out);
}

void PcapngBlocks::closeBlock(std::string& out, size_t start) {
    // The 4 counts the closing length, not yet appended: a section header has 24 bytes here and a
    // total of 28.
    const auto total = static_cast<uint32_t>(out.size() + 4 - start);
    put32(out, total);
    std::string length;
    put32(length, total);
    // Overwrites the zero that was put after the block type.
    out.replace(start + 4, 4, length);
}

void PcapngBlocks::sectionHeader(std::string& out) {
    const size_t start = out.size();
    put32(out, SECTION_HEADER);
    put32(out, 0);
    put32(out, BYTE_ORDER_MAGIC);
    put16(out, 1);  // version 1.0
    put16(out, 0);
    // The section's length is not known while it is written.
    put32(out, 0xFFFFFFFF);
    // Both halves of the 64-bit length are all ones, which means unspecified.
    put32(out, 0xFFFFFFFF);
    closeBlock(out, start);
}

void PcapngBlocks::interfaceDescription(std::string& out, const std::string& name,
                                        const std::string& description) {
    const size_t start = out.size();
    put32(out, INTERFACE_DESCRIPTION);
    put32(out, 0);
    put16(out, LINKTYPE_USER0);
    put16(out, 0);
    put32(out, 0);  // no snap length: every byte is kept
    option(out, IF_NAME, name.data(), name.size());
    option(out, IF_DESCRIPTION, description.data(), description.size());
    option(out, IF_TSRESOL, &MICROSECONDS, 1);
    option(out, OPT_END, nullptr, 0);
    closeBlock(out, start);
}

size_t PcapngBlocks::enhancedPacketSize(size_t length, bool unframed) {
    // Must match what enhancedPacket appends: 5 framed bytes take 12 + 20 + 8, then 8 for the
    // flags and 4 for the end, 52 in all; unframed adds 12.
    size_t size = BLOCK_FRAME_BYTES + PACKET_FIELDS_BYTES + padded(length);
    size += OPTION_HEADER_BYTES + 4;  // epb_flags
    if (unframed) size += OPTION_HEADER_BYTES + padded(std::strlen(UNFRAMED));
    return size + OPTION_HEADER_BYTES;
}

void PcapngBlocks::enhancedPacket(std::string& out, uint32_t interface_id, uint64_t microseconds,
                                  const unsigned char* bytes, size_t length, uint32_t direction,
                                  bool unframed) {
    const size_t start = out.size();
    put32(out, ENHANCED_PACKET);
    put32(out, 0);
    put32(out, interface_id);
    // The high word of the time stamp goes first, though each word is itself little-endian.
    put32(out, static_cast<uint32_t>(microseconds >> 32));
    put32(out, static_cast<uint32_t>(microseconds & 0xFFFFFFFF));
    put32(out, static_cast<uint32_t>(length));
    put32(out, static_cast<uint32_t>(length));
    out.append(reinterpret_cast<const char*>(bytes), length);
    padTo4(out);
    std::string flags;
    put32(flags, direction & 0x3);
    option(out, EPB_FLAGS, flags.data(), flags.size());
    if (unframed) option(out, OPT_COMMENT, UNFRAMED, std::strlen(UNFRAMED));
    option(out, OPT_END, nullptr, 0);
    closeBlock(out, start);
}
