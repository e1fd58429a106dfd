#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "ctl/Printer.h"

namespace ctl {

// korvanctl status: reads the status snapshot that the daemon on this machine keeps in its log
// folder (under KORVAN_ROOT, as the daemon finds it) and prints it as tables, or as JSON. It
// does not talk to the daemon; a snapshot whose writer no longer runs is refused.
class StatusCommand {
  public:
    static constexpr const char* STATUS_FILE_PATH = "/var/qorv/log/korvan.status.json";

    explicit StatusCommand(Printer& printer) : printer(printer) {}
    // `now` in seconds since the epoch, for the durations.
    int run(int64_t now);

    static std::string snapshotPath();
    // Whether `pid` is a running daemon: the process exists and, where its name can be read,
    // is korvan.
    static bool isDaemonRunning(pid_t pid);

  private:
    Printer& printer;
};

}  // namespace ctl
