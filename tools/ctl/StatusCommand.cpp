#include "ctl/StatusCommand.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/RootPath.h"
#include "ctl/Decoded.h"
#include "ctl/ExitStatus.h"
#include "ctl/JsonParser.h"
#include "ctl/StatusTables.h"

namespace ctl {

std::string StatusCommand::snapshotPath() {
    return RootPath::map(STATUS_FILE_PATH);
}

bool StatusCommand::isDaemonRunning(pid_t pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name)) return true;
    return name.rfind("korvan", 0) == 0;
}

int StatusCommand::run(int64_t now) {
    const std::string path = snapshotPath();
    std::ifstream file(path);
    if (!file) {
        // Without its log folder a daemon serves on, but writes neither trace nor snapshot.
        const std::string folder = path.substr(0, path.rfind('/'));
        struct stat folder_stat = {};
        if (stat(folder.c_str(), &folder_stat) != 0 || !S_ISDIR(folder_stat.st_mode)) {
            printer.problem("no status snapshot: the log folder " + folder +
                            " does not exist, and a daemon without it writes neither trace nor "
                            "snapshot (make the folder and start the daemon again)");
            return EXIT_NO_DAEMON;
        }
        printer.problem("no status snapshot at " + path +
                        ": no daemon runs here, or it has "
                        "not written one yet");
        return EXIT_NO_DAEMON;
    }
    std::stringstream text;
    text << file.rdbuf();
    const std::optional<JsonValue> snapshot = JsonParser::parse(text.str());
    if (!snapshot || snapshot->type() != JsonValue::Kind::OBJECT) {
        printer.problem("the status snapshot at " + path + " cannot be read");
        return EXIT_NO_DAEMON;
    }
    const int64_t pid = (*snapshot)["daemon"]["pid"].asNumber();
    if (!isDaemonRunning(static_cast<pid_t>(pid))) {
        printer.problem("the daemon that wrote " + path + " (pid " + std::to_string(pid) +
                        ") is no longer running");
        return EXIT_NO_DAEMON;
    }
    Decoded report;
    report.json = *snapshot;
    report.text = StatusTables::text(*snapshot, now);
    // The tables end in a line end of their own.
    if (!report.text.empty() && report.text.back() == '\n') report.text.pop_back();
    printer.report(report);
    return EXIT_OK;
}

}  // namespace ctl
