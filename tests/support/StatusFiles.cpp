/*
 * Polls the status file under a test's root until a predicate accepts what it parses to, looks up
 * a line in such a snapshot, and runs shell commands for their output. The predicates that lineIs
 * builds are passed to waitForSnapshot or reaches.
 */
#include "support/StatusFiles.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

std::optional<StatusFiles::Json> StatusFiles::waitForSnapshot(const TempRoot& root,
                                                              const Wanted& wanted,
                                                              int timeout_ms) {
    std::optional<Json> last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Reads at least once, even with a timeout of 0; text that does not parse leaves the previous
    // snapshot in `last`.
    do {
        auto snapshot = JsonReader::parse(root.read(STATUS_FILE));
        if (snapshot) {
            last = snapshot;
            if (wanted(*snapshot)) return snapshot;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return last;
}

bool StatusFiles::reaches(const TempRoot& root, const Wanted& wanted, int timeout_ms) {
    auto snapshot = waitForSnapshot(root, wanted, timeout_ms);
    // Checked again because a timeout also yields a snapshot, just not a matching one.
    return snapshot.has_value() && wanted(*snapshot);
}

const StatusFiles::Json* StatusFiles::lineNamed(const Json& snapshot, const std::string& name) {
    for (const Json& line : snapshot["lines"].items) {
        if (line["name"].text == name) return &line;
    }
    return nullptr;
}

StatusFiles::Wanted StatusFiles::lineIs(const std::string& name, const std::string& state,
                                        const std::string& kind) {
    // Captured by value, as the predicate outlives the arguments.
    return [=](const Json& snapshot) {
        const Json* line = lineNamed(snapshot, name);
        return line != nullptr && (*line)["state"].text == state && (*line)["kind"].text == kind;
    };
}

std::pair<int, std::string> StatusFiles::runProgram(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, out};
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    // An end by a signal gives -1, like a failed popen; a command the shell cannot find gives 127.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}
