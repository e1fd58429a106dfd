#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/PacketLog.h"
#include "sim/SimLine.h"
#include "sim/SimOptions.h"
#include "sim/SymLink.h"
#include "sim/UniqueFd.h"

// The simulator process: its lines, the commands on standard input and the termination
// signals, served by one poll loop.
class Simulator {
  public:
    // Makes sure descriptors 0, 1 and 2 are open, so that no line is mistaken for them.
    static void guardStandardDescriptors();
    static std::int64_t nowMs();

    // Opens the lines and links; throws std::system_error when one cannot be made.
    explicit Simulator(const SimOptions& options);
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Prints every line's path on standard output, one a line, and flushes.
    void announce() const;
    // Runs until quit, a termination signal, or the end of input with --exit-on-eof.
    void run();

  private:
    void readInput(std::int64_t now_ms);
    void runCommand(const std::string& text, std::int64_t now_ms);
    int pollTimeout(std::int64_t now_ms) const;

    SimOptions options;
    PacketLog log;
    std::vector<std::unique_ptr<SimLine>> lines;
    std::vector<std::unique_ptr<SymLink>> links;
    UniqueFd signal_fd;
    bool input_open = true;
    bool stopping = false;
    std::string input;  // standard input not yet ended by a newline
};
