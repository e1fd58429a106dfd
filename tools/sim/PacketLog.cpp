/*
 * Writes time-stamped event lines to a log file or to standard error; packet builds its text and
 * hands it to note, which stamps, escapes and writes it.
 */
#include "sim/PacketLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/TerminalText.h"
#include "sim/Hex.h"

PacketLog::PacketLog(const std::string& path) : start(std::chrono::steady_clock::now()) {
    if (!path.empty()) {
        // O_APPEND puts each write at the current end of the file, so processes sharing it do not
        // overwrite each other's lines.
        file.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!file) {
            throw std::system_error(errno, std::generic_category(), "cannot open " + path);
        }
        fd = file.get();
    }
}

void PacketLog::note(const std::string& label, const std::string& text) {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "+%.3f ", seconds);
    // What the daemon sent may hold any byte; the log is read on a terminal.
    std::string line =
        stamp + TerminalText::escape(label + " " + text, TerminalText::ONE_LINE) + "\n";
    // write may take only part of the line; the loop goes on from the first byte not yet taken,
    // and tries again after a signal.
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a log that cannot be written must not stop the device
        }
        done += static_cast<std::size_t>(n);
    }
}

void PacketLog::packet(const std::string& label, const std::string& direction, const Bytes& bytes,
                       const std::string& what) {
    note(label, direction + " [" + Hex::format(bytes) + "]" + (what.empty() ? "" : " " + what));
}
