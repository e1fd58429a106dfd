#include "ctl/StatusCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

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
    // Zero and negative values address process groups in kill, so they must not reach the call
    // below.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only checks that the process exists. EPERM also proves that it
    // does, under another user.
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // A name that cannot be read is no evidence against the process, so its existence decides.
    if (!std::getline(comm, name)) return true;
    // Guards against a pid that has since been reused by another program. rfind from position 0
    // compares only the start of the name.
    return name.rfind("korvan", 0) == 0;
}

int StatusCommand::readSnapshot(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[65536];
    int error = 0;
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        // errno is saved before close, which may change it. Text read up to that point stays in
        // the output, so callers must check the result first.
        if (n < 0) error = errno;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return error;
}

int StatusCommand::run(int64_t now, size_t width) {
    const std::string path = snapshotPath();
    std::string text;
    const int error = readSnapshot(path, text);
    if (error == ENOENT) {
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
    if (error == EACCES || error == EPERM) {
        printer.problem(std::string("cannot read the status snapshot at ") + path + ": " +
                        std::strerror(error) + "; the daemon's group " + DAEMON_GROUP +
                        " may read it: ask to be put in that group (usermod -aG " + DAEMON_GROUP +
                        " <user>) and log in again, or run korvanctl as root");
        return EXIT_NO_DAEMON;
    }
    if (error != 0) {
        printer.problem(std::string("cannot read the status snapshot at ") + path + ": " +
                        std::strerror(error));
        return EXIT_NO_DAEMON;
    }
    const std::optional<JsonValue> snapshot = JsonParser::parse(text);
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
    report.text = StatusTables::text(*snapshot, now, width);
    // The tables end in a line end of their own.
    if (!report.text.empty() && report.text.back() == '\n') report.text.pop_back();
    printer.report(report);
    return EXIT_OK;
}

}  // namespace ctl
