#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Bytes.h"

// What a capture file of the daemon's serial lines holds: its interfaces (one per line and
// kind of device) and its packet records in file order.
struct PcapngCapture {
    struct Interface {
        std::string name;         // the line's path
        std::string description;  // "line N csp" or "line N bpa"
    };
    enum class Direction { UNKNOWN, INBOUND, OUTBOUND };
    struct Record {
        std::size_t interface = 0;  // index into `interfaces`
        std::int64_t time_us = 0;
        Direction direction = Direction::UNKNOWN;
        bool unframed = false;  // bytes no frame took
        Bytes bytes;
    };
    std::vector<Interface> interfaces;
    std::vector<Record> records;
};

// Reads a little-endian pcapng file: section headers, interface descriptions (name,
// description, time resolution) and enhanced packet blocks (direction flags, comment); other
// blocks are skipped. The file comes from the field, so every length is checked against what
// is there and a damaged file is refused, never half believed.
class CaptureReader {
  public:
    // Larger files are refused: the daemon's captures are bounded far below this.
    static constexpr std::size_t MAX_FILE = 256u * 1024 * 1024;

    // False with `error` set when the bytes are not such a file.
    static bool parse(const Bytes& file, PcapngCapture& capture, std::string& error);
    // Reads and parses the file at `path`.
    static bool load(const std::string& path, PcapngCapture& capture, std::string& error);
};
