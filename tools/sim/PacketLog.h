#pragma once

#include <chrono>
#include <string>

#include "sim/Bytes.h"
#include "sim/UniqueFd.h"

// The simulator's log: one line per event, "+SECONDS LABEL TEXT", each line written whole in
// one call so that several processes may share a file. Packets read
// "+0.012 csp0 rx [80 00 01 00 EC 00 00 00] echo detection, seq 1".
class PacketLog {
  public:
    // Appends to the file at `path`, or writes to standard error when `path` is empty; throws
    // std::system_error when the file cannot be opened.
    explicit PacketLog(const std::string& path);

    void note(const std::string& label, const std::string& text);
    void packet(const std::string& label, const std::string& direction, const Bytes& bytes,
                const std::string& what);

  private:
    UniqueFd file;
    int fd = 2;
    std::chrono::steady_clock::time_point start;
};
