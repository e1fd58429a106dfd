#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/HexText.h"

namespace ctl {

// The command line of korvanctl: "korvanctl [options] COMMAND [ARGUMENTS]", options anywhere.
// Everything is checked here, so that a wrong command line never reaches the daemon.
struct CtlOptions {
    enum class Command {
        HELP,
        VERSION,
        LOCAL,
        GLOBAL,
        REMOTE,
        ADDRESSES,
        MTMS,
        WATCH,
        CSP,
        BPA,
        STATUS
    };
    enum class Lists { BOTH, CSPS, BPAS };

    static constexpr uint16_t DEFAULT_PORT = 8877;
    static constexpr int QUERY_TIMEOUT_MS = 5000;
    // Longer than the daemon's own default device time-out (60 s), so that the daemon's
    // KV_MSG_TIME_OUT answer arrives before korvanctl gives up.
    static constexpr int PASS_THROUGH_TIMEOUT_MS = 65000;
    static constexpr size_t MAX_PACKET = 2000;
    static constexpr const char* DEFAULT_CLASSES = "server,adapter,bpa,switch";

    // False with `error` set (one line) when the command line is wrong.
    static bool parse(int argc, const char* const* argv, CtlOptions& options, std::string& error);
    static const char* usage();

    // The time-out in force: --timeout, or the command's default.
    int timeoutMs() const;

    Command command = Command::HELP;
    std::string host = "127.0.0.1";
    uint16_t port = DEFAULT_PORT;
    std::optional<int> timeout_ms;
    bool json = false;
    bool wide = false;  // status: tables as wide as their cells, not folded to 80 columns

    Lists lists = Lists::BOTH;            // local, global, remote
    std::optional<uint32_t> console;      // remote, mtms: the console asked about
    uint32_t mask = 0;                    // watch
    std::optional<long> count;            // watch: stop after this many messages
    std::optional<int> for_ms;            // watch: stop after this time
    std::optional<uint32_t> app_address;  // watch: the registering application's address
    uint32_t vport = 0;                   // csp, bpa
    Bytes packet;                         // csp, bpa
    uint8_t cage = 0;                     // bpa
    bool with_data = true;                // bpa
};

}  // namespace ctl
