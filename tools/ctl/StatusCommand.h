#pragma once

#include <sys/types.h>

#include <cstddef>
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
    // The group that may read the snapshot: the daemon's own, as the installed sysusers file
    // makes it.
    static constexpr const char* DAEMON_GROUP = KORVAN_DAEMON_GROUP;

    explicit StatusCommand(Printer& printer) : printer(printer) {}
    // `now` in seconds since the epoch, for the durations; `width` the widest line of the
    // tables (TextTable::UNLIMITED: no limit).
    int run(int64_t now, size_t width);

    static std::string snapshotPath();
    // Whether `pid` is a running daemon: the process exists and, where its name can be read,
    // is korvan.
    static bool isDaemonRunning(pid_t pid);

  private:
    // The whole file into `text`; 0, or the errno of what failed.
    static int readSnapshot(const std::string& path, std::string& text);

    Printer& printer;
};

}  // namespace ctl
