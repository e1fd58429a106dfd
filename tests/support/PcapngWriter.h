#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// Writes a capture of serial lines as the daemon does: a little-endian pcapng section, one
// interface description per line and kind (link type 147, the line's path as if_name,
// "line N csp|bpa" as if_description, microseconds), and one enhanced packet block per
// record with its direction in epb_flags (1 inbound, 2 outbound) and "unframed" as the
// comment of bytes no frame took. Tests write their own captures with it.
class PcapngWriter {
  public:
    static constexpr std::uint32_t INBOUND = 1;
    static constexpr std::uint32_t OUTBOUND = 2;

    explicit PcapngWriter(const std::string& path) : out(path, std::ios::binary) {
        std::vector<std::uint8_t> body;
        put32(body, 0x1A2B3C4D);
        put16(body, 1);
        put16(body, 0);
        put32(body, 0xFFFFFFFF);  // section length unknown
        put32(body, 0xFFFFFFFF);
        block(0x0A0D0D0A, body);
    }

    // Describes a line; returns its interface number.
    std::uint32_t line(const std::string& path, const std::string& description) {
        std::vector<std::uint8_t> body;
        put16(body, 147);
        put16(body, 0);
        put32(body, 0);
        option(body, 2, path);
        option(body, 3, description);
        option(body, 9, std::string(1, '\x06'));
        put32(body, 0);
        block(1, body);
        return interfaces++;
    }

    void record(std::uint32_t interface, std::uint64_t time_us, std::uint32_t direction,
                const std::vector<std::uint8_t>& bytes, bool unframed = false) {
        std::vector<std::uint8_t> body;
        put32(body, interface);
        put32(body, static_cast<std::uint32_t>(time_us >> 32));
        put32(body, static_cast<std::uint32_t>(time_us));
        put32(body, static_cast<std::uint32_t>(bytes.size()));
        put32(body, static_cast<std::uint32_t>(bytes.size()));
        body.insert(body.end(), bytes.begin(), bytes.end());
        while (body.size() % 4 != 0) body.push_back(0);
        if (unframed) option(body, 1, "unframed");
        std::vector<std::uint8_t> flags;
        put32(flags, direction);
        option(body, 2, std::string(flags.begin(), flags.end()));
        put32(body, 0);
        block(6, body);
    }

  private:
    static void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    static void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
        put16(b, static_cast<std::uint16_t>(v));
        put16(b, static_cast<std::uint16_t>(v >> 16));
    }
    static void option(std::vector<std::uint8_t>& b, std::uint16_t code, const std::string& value) {
        put16(b, code);
        put16(b, static_cast<std::uint16_t>(value.size()));
        b.insert(b.end(), value.begin(), value.end());
        while (b.size() % 4 != 0) b.push_back(0);
    }
    void block(std::uint32_t type, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> b;
        const auto length = static_cast<std::uint32_t>(body.size() + 12);
        put32(b, type);
        put32(b, length);
        b.insert(b.end(), body.begin(), body.end());
        put32(b, length);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
        out.flush();
    }

    std::ofstream out;
    std::uint32_t interfaces = 0;
};
