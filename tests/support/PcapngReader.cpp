#include "support/PcapngReader.h"

#include <fstream>
#include <sstream>

namespace {

uint32_t get32(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

uint16_t get16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 static_cast<uint8_t>(bytes[at + 1]) << 8);
}

// Options from `at` to `end`: code and value, until opt_endofopt; false when they overrun.
bool readOptions(const std::string& bytes, size_t at, size_t end,
                 std::multimap<uint16_t, std::string>& options) {
    while (at + 4 <= end) {
        const uint16_t code = get16(bytes, at);
        const uint16_t length = get16(bytes, at + 2);
        if (code == 0) return length == 0 && at + 4 == end;
        const size_t padded = (length + 3u) & ~3u;
        if (at + 4 + padded > end) return false;
        options.emplace(code, bytes.substr(at + 4, length));
        at += 4 + padded;
    }
    return false;
}

}  // namespace

PcapngReader PcapngReader::parse(const std::string& bytes) {
    PcapngReader file;
    size_t at = 0;
    while (at < bytes.size()) {
        if (at + 12 > bytes.size()) {
            file.problems.push_back("a block cut short at " + std::to_string(at));
            break;
        }
        const uint32_t type = get32(bytes, at);
        const uint32_t total = get32(bytes, at + 4);
        if (total < 12 || total % 4 != 0 || at + total > bytes.size()) {
            file.problems.push_back("a block of bad length at " + std::to_string(at));
            break;
        }
        if (get32(bytes, at + total - 4) != total) {
            file.problems.push_back("lengths differ at the ends of the block at " +
                                    std::to_string(at));
        }
        const size_t body = at + 8;
        const size_t end = at + total - 4;
        std::multimap<uint16_t, std::string> options;
        if (type == 0x0A0D0D0A) {
            if (get32(bytes, body) != 0x1A2B3C4D) file.problems.push_back("not little-endian");
            ++file.sections;
            file.interfaces.emplace_back();
            if (end != body + 16) file.problems.push_back("section header with options");
        } else if (type == 1) {
            Interface interface;
            interface.link_type = get16(bytes, body);
            interface.snap_length = get32(bytes, body + 4);
            if (!readOptions(bytes, body + 8, end, options)) {
                file.problems.push_back("bad interface options at " + std::to_string(at));
            }
            if (options.count(2)) interface.name = options.find(2)->second;
            if (options.count(3)) interface.description = options.find(3)->second;
            if (options.count(9)) {
                const std::string& value = options.find(9)->second;
                interface.time_resolution.assign(value.begin(), value.end());
            }
            if (file.interfaces.empty())
                file.problems.push_back("interface before a section");
            else
                file.interfaces.back().push_back(interface);
        } else if (type == 6) {
            Packet packet;
            packet.section = file.sections == 0 ? 0 : file.sections - 1;
            packet.interface_id = get32(bytes, body);
            packet.microseconds =
                static_cast<uint64_t>(get32(bytes, body + 4)) << 32 | get32(bytes, body + 8);
            packet.captured = get32(bytes, body + 12);
            packet.original = get32(bytes, body + 16);
            const size_t data = body + 20;
            const size_t padded = (packet.captured + 3u) & ~3u;
            if (data + padded > end) {
                file.problems.push_back("a record longer than its block at " + std::to_string(at));
            } else {
                packet.bytes.assign(bytes.begin() + static_cast<long>(data),
                                    bytes.begin() + static_cast<long>(data + packet.captured));
                if (!readOptions(bytes, data + padded, end, options)) {
                    file.problems.push_back("bad record options at " + std::to_string(at));
                }
                if (options.count(2) && options.find(2)->second.size() == 4) {
                    packet.has_flags = true;
                    packet.flags = get32(options.find(2)->second, 0);
                }
                if (options.count(1)) packet.comment = options.find(1)->second;
            }
            file.packets.push_back(packet);
        } else {
            file.problems.push_back("a block of unknown type " + std::to_string(type));
        }
        at += total;
    }
    return file;
}

PcapngReader PcapngReader::readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

const PcapngReader::Interface* PcapngReader::interfaceOf(const Packet& packet) const {
    if (packet.section >= interfaces.size()) return nullptr;
    const std::vector<Interface>& known = interfaces[packet.section];
    return packet.interface_id < known.size() ? &known[packet.interface_id] : nullptr;
}

std::vector<uint8_t> PcapngReader::joined(const std::string& name, const std::string& description,
                                          uint32_t direction) const {
    std::vector<uint8_t> bytes;
    for (const Packet& packet : packets) {
        const Interface* interface = interfaceOf(packet);
        if (interface == nullptr || interface->name != name ||
            (!description.empty() && interface->description != description) ||
            (packet.flags & 3) != direction) {
            continue;
        }
        bytes.insert(bytes.end(), packet.bytes.begin(), packet.bytes.end());
    }
    return bytes;
}
