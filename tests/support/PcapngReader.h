#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A small reader of the capture files the daemon writes, for the tests: little-endian pcapng,
// its section headers, interface descriptions and enhanced packet blocks. Whatever does not
// hold together (a length that differs at the block's two ends, a block not padded to four
// bytes, a record longer than its block) is reported in `problems`.
struct PcapngReader {
    struct Interface {
        uint16_t link_type = 0;
        uint32_t snap_length = 0;
        std::string name;
        std::string description;
        std::vector<uint8_t> time_resolution;
    };
    struct Packet {
        size_t section = 0;  // the section the record stands in, from 0
        uint32_t interface_id = 0;
        uint64_t microseconds = 0;
        uint32_t captured = 0;
        uint32_t original = 0;
        std::vector<uint8_t> bytes;
        uint32_t flags = 0;
        bool has_flags = false;
        std::string comment;
    };

    size_t sections = 0;
    // Per section, the interfaces in the order they were described.
    std::vector<std::vector<Interface>> interfaces;
    std::vector<Packet> packets;
    std::vector<std::string> problems;

    static PcapngReader parse(const std::string& file_bytes);
    static PcapngReader readFile(const std::string& path);

    const Interface* interfaceOf(const Packet& packet) const;
    // The bytes of the records of `direction` (1 inbound, 2 outbound) on the interface named
    // `name` and described `description` (any, when empty), joined in order.
    std::vector<uint8_t> joined(const std::string& name, const std::string& description,
                                uint32_t direction) const;
};
