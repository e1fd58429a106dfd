#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/DeviceFixture.h"
#include "support/ScopedEnvironment.h"
#include "tools/CtlProcess.h"

struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

// What an operator sees first: the daemon's start-up lines on standard error, and
// `korvan --check-config`, which reads the same files the same way.
class OperatorStartup : public DeviceFixture {
  protected:
    ProgramRun korvan(std::vector<std::string> arguments) {
        root.activate();
        CtlProcess process(std::move(arguments), KORVAN_BINARY);
        const int status = process.wait();
        return {status, process.out, process.err};
    }

    // Starts the daemon and waits for its last start-up line.
    DaemonProcess& startAndWaitForStartupLines(std::vector<std::string> arguments = {}) {
        // The lines of a daemon started before are not this one's.
        daemon.reset();
        std::filesystem::remove(root.file("/daemon.stderr"));
        DaemonProcess& started = startDaemon(std::move(arguments));
        EXPECT_TRUE(waitForStandardError(started, "korvan: trace "));
        return started;
    }

    static bool waitForStandardError(const DaemonProcess& process, const std::string& text,
                                     int timeout_ms = 10000) {
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            if (process.standardError().find(text) != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    }

    std::string path(const char* absolute) const { return root.file(absolute); }

    // Run as root, the check also opens each file as the unit's user; the tests name that
    // user themselves, so that a korvan account on the machine changes nothing.
    ScopedEnvironment unit_user{{{"KORVAN_UNIT_USER", "root"}}};
};

// "@" in `line` stands for the root.
inline std::string rooted(const std::string& line, const std::string& root) {
    std::string text = line;
    for (size_t at = text.find('@'); at != std::string::npos;
         at = text.find('@', at + root.size())) {
        text.replace(at, 1, root);
    }
    return text;
}
