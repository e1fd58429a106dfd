/*
 * Turns a pcapng file into a PcapngCapture in one pass over a buffer that holds the whole file.
 * load reads the file and hands it to parse, which steps from block to block by their lengths. A
 * section header opens a new numbering of interfaces, interface descriptions fill it, and packet
 * blocks look up their interface and its clock there, so the blocks must come in that order. parse
 * stops at the first damaged block; capture may then already hold earlier records, so it counts
 * only when the result is true.
 */
#include "sim/CaptureReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/UniqueFd.h"

namespace {

constexpr std::uint32_t SECTION_HEADER = 0x0A0D0D0A;
constexpr std::uint32_t INTERFACE_DESCRIPTION = 1;
constexpr std::uint32_t ENHANCED_PACKET = 6;
constexpr std::uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr std::uint16_t OPT_END = 0;
constexpr std::uint16_t OPT_COMMENT = 1;
constexpr std::uint16_t IF_NAME = 2;
constexpr std::uint16_t IF_DESCRIPTION = 3;
constexpr std::uint16_t IF_TSRESOL = 9;
constexpr std::uint16_t EPB_FLAGS = 2;
constexpr std::size_t MAX_INTERFACES = 4096;

// Little-endian, with no bounds check: the caller makes sure that four bytes lie at `at`. The
// casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow int.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Rounds up to a multiple of four, as values in a block are padded: 5 gives 8, 8 stays 8.
std::size_t padded(std::size_t n) {
    return (n + 3) & ~static_cast<std::size_t>(3);
}

// One option of a block: its code and where its value lies in the file.
struct Option {
    std::uint16_t code;
    std::size_t at;
    std::size_t length;
};

// The options from `at` to `end`; false when one runs past the end of the block.
bool readOptions(const Bytes& b, std::size_t at, std::size_t end, std::vector<Option>& options) {
    while (at + 4 <= end) {
        std::uint16_t code = get16(b, at);
        std::size_t length = get16(b, at + 2);
        if (code == OPT_END) return true;
        // The loop condition keeps `end - at - 4` from wrapping below zero. The length counts the
        // value without its padding.
        if (length > end - at - 4) return false;
        options.push_back({code, at + 4, length});
        at += 4 + padded(length);
    }
    return at == end;
}

std::string text(const Bytes& b, const Option& option) {
    std::string value(b.begin() + static_cast<long>(option.at),
                      b.begin() + static_cast<long>(option.at + option.length));
    // Some writers count a closing NUL in the length.
    while (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
}

// Ticks of an interface's clock in a second, from its if_tsresol byte; 0 when it is not one
// that this reader converts.
std::uint64_t ticksPerSecond(std::uint8_t tsresol) {
    // The top bit selects a power of two: 0x8A gives 2^10 = 1024 ticks, while 6 without it gives
    // 10^6. Powers stop at 39, since a remainder below 2^39 times 10^6 still fits 64 bits.
    if (tsresol & 0x80) {
        unsigned power = tsresol & 0x7F;
        return power < 40 ? std::uint64_t{1} << power : 0;
    }
    // Up to picoseconds, so that a tick count below a second times 10^6 fits 64 bits.
    if (tsresol > 12) return 0;
    std::uint64_t ticks = 1;
    for (unsigned i = 0; i < tsresol; ++i) ticks *= 10;
    return ticks;
}

struct InterfaceClock {
    std::uint64_t ticks_per_second = 1000000;
};

}  // namespace

bool CaptureReader::parse(const Bytes& b, PcapngCapture& capture, std::string& error) {
    capture = PcapngCapture{};
    std::vector<InterfaceClock> clocks;  // of the current section, by its interface numbers
    std::vector<std::size_t> section_interfaces;  // the section's interfaces in `capture`
    bool in_section = false;
    std::size_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < 12) {
            error = "cut block at byte " + std::to_string(at);
            return false;
        }
        std::uint32_t type = get32(b, at);
        std::size_t length = get32(b, at + 4);
        if (type == SECTION_HEADER) {
            // Tested before the general length check, where a big-endian file, its length misread
            // too, would fail with a less useful message. The magic can be read because at least
            // 12 bytes are left.
            if (length < 28 || get32(b, at + 8) != BYTE_ORDER_MAGIC) {
                error = get32(b, at + 8) == 0x4D3C2B1A ? "big-endian captures are not read"
                                                       : "bad section header";
                return false;
            }
            in_section = true;
            // Interface numbers start again at 0 in each section while capture.interfaces keeps
            // growing: after a first section with two interfaces, interface 0 of the next is index
            // 2.
            clocks.clear();
            section_interfaces.clear();
        } else if (!in_section) {
            error = "not a pcapng file (no section header first)";
            return false;
        }
        // The copy of the length at the block's end is read only once the block is known to lie
        // inside the buffer, so the order of these tests matters. A length of 0 would keep the
        // loop on the same block for ever.
        if (length < 12 || length % 4 != 0 || length > b.size() - at ||
            get32(b, at + length - 4) != length) {
            error = "bad block length at byte " + std::to_string(at);
            return false;
        }
        const std::size_t body = at + 8;
        const std::size_t end = at + length - 4;
        std::vector<Option> options;
        if (type == INTERFACE_DESCRIPTION) {
            if (end - body < 8 || !readOptions(b, body + 8, end, options)) {
                error = "bad interface description at byte " + std::to_string(at);
                return false;
            }
            if (capture.interfaces.size() >= MAX_INTERFACES) {
                error = "too many interfaces";
                return false;
            }
            PcapngCapture::Interface interface;
            InterfaceClock clock;
            for (const Option& option : options) {
                if (option.code == IF_NAME) interface.name = text(b, option);
                if (option.code == IF_DESCRIPTION) interface.description = text(b, option);
                if (option.code == IF_TSRESOL && option.length >= 1) {
                    clock.ticks_per_second = ticksPerSecond(b[option.at]);
                }
            }
            // Packet stamps are divided by this value, so 0 must not get through.
            if (clock.ticks_per_second == 0) {
                error = "time resolution not read, interface " + interface.name;
                return false;
            }
            section_interfaces.push_back(capture.interfaces.size());
            capture.interfaces.push_back(std::move(interface));
            clocks.push_back(clock);
        } else if (type == ENHANCED_PACKET) {
            if (end - body < 20) {
                error = "bad packet block at byte " + std::to_string(at);
                return false;
            }
            std::size_t interface = get32(b, body);
            std::uint64_t stamp =
                static_cast<std::uint64_t>(get32(b, body + 4)) << 32 | get32(b, body + 8);
            std::size_t captured = get32(b, body + 12);
            // clocks grows in step with section_interfaces, so this test covers the index into
            // both.
            if (interface >= section_interfaces.size()) {
                error = "packet of an undescribed interface at byte " + std::to_string(at);
                return false;
            }
            // Options start after the padded data. The block length and the fixed part are
            // multiples of four, so the padding stays inside the block whenever the data does.
            if (captured > end - body - 20 ||
                !readOptions(b, body + 20 + padded(captured), end, options)) {
                error = "bad packet block at byte " + std::to_string(at);
                return false;
            }
            PcapngCapture::Record record;
            record.interface = section_interfaces[interface];
            const std::uint64_t ticks = clocks[interface].ticks_per_second;
            // Whole seconds and the rest apart, so that no clock overflows the product.
            const std::uint64_t seconds = stamp / ticks;
            if (seconds > static_cast<std::uint64_t>(INT64_MAX / 1000000)) {
                error = "time stamp out of range at byte " + std::to_string(at);
                return false;
            }
            // With 10^9 ticks a second, a stamp of 2500000999 is 2 seconds and 500000999 ticks,
            // which gives 2000000 + 500000 = 2500000; the part below a microsecond is cut off.
            record.time_us =
                static_cast<std::int64_t>(seconds * 1000000 + (stamp % ticks) * 1000000 / ticks);
            record.bytes.assign(b.begin() + static_cast<long>(body + 20),
                                b.begin() + static_cast<long>(body + 20 + captured));
            for (const Option& option : options) {
                if (option.code == EPB_FLAGS && option.length == 4) {
                    // The low two bits hold the direction; 0 and 3 both become UNKNOWN.
                    std::uint32_t direction = get32(b, option.at) & 3;
                    record.direction = direction == 1   ? PcapngCapture::Direction::INBOUND
                                       : direction == 2 ? PcapngCapture::Direction::OUTBOUND
                                                        : PcapngCapture::Direction::UNKNOWN;
                }
                if (option.code == OPT_COMMENT && text(b, option) == "unframed") {
                    record.unframed = true;
                }
            }
            capture.records.push_back(std::move(record));
        }
        at += length;
    }
    if (!in_section) {
        error = "empty file";
        return false;
    }
    return true;
}

bool CaptureReader::load(const std::string& path, PcapngCapture& capture, std::string& error) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info;
    if (!fd || fstat(fd.get(), &info) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // The size is tested before a buffer for the whole file is allocated.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > MAX_FILE) {
        error = path + ": not a regular file of at most 256 MiB";
        return false;
    }
    Bytes file(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < file.size()) {
        ssize_t n = read(fd.get(), file.data() + got, file.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // read may return less than was asked for, so the loop goes on from `got`; 0 means that
        // the file became shorter after fstat.
        if (n <= 0) {
            error = path + ": " + (n == 0 ? "shorter than its size" : std::strerror(errno));
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    if (!parse(file, capture, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}
