#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the capture file names: serial lines by their index in the table (from 1) or their
// path, or "all", and optionally "size" and a bound in MiB for each capture file.
class CaptureWords {
  public:
    static constexpr uint64_t DEFAULT_SIZE_MIB = 64;
    static constexpr uint64_t MAX_SIZE_MIB = 4096;
    // Lines are numbered from 1, as the reports and the vports number them; the table holds
    // 511.
    static constexpr unsigned MAX_INDEX = 511;

    struct Refused {
        std::string word;
        std::string reason;
    };

    bool all = false;
    std::vector<unsigned> indexes;
    std::vector<std::string> paths;
    uint64_t size_mib = DEFAULT_SIZE_MIB;
    std::vector<Refused> refused;

    static CaptureWords parse(const std::vector<std::string>& words);
    // A capture runs only while the file names a line, or all of them.
    bool namesLines() const { return all || !indexes.empty() || !paths.empty(); }
    bool names(unsigned index, const std::string& path) const;
    uint64_t boundBytes() const { return size_mib * 1024 * 1024; }
};
