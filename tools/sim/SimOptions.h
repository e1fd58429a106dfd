#pragma once

#include <string>
#include <vector>

#include "sim/DeviceSettings.h"

// The simulator's command line: "korvan-sim csp|bpa [options]".
struct SimOptions {
    enum class Kind { CSP, BPA };
    static constexpr int MAX_LINES = 32;

    // False with `error` set when the command line is wrong.
    static bool parse(int argc, const char* const* argv, SimOptions& options, std::string& error);
    static const char* usage();

    Kind kind = Kind::CSP;
    std::vector<std::string> ttys;   // terminals to attach to; none: new pseudo-terminals
    int count = 1;                   // pseudo-terminals to open when no terminal is given
    std::vector<std::string> links;  // symbolic links to the lines, in line order
    DeviceSettings device;
    bool silent = false;
    bool loop = false;
    bool exit_on_eof = false;
    std::string log_path;     // empty: standard error
    std::string replay_path;  // a capture to play back instead of simulating a device
    std::string replay_line;  // the captured line to play: its index or path; "" for the only one
    bool help = false;
};
