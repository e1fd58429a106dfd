/*
 * Starts the simulator with fork and exec, its standard input and output on two pipes, and waits
 * in the constructor until it has printed the expected paths, for about five seconds at most.
 * Afterwards commands go down the input pipe, while results are read from the log file. A failed
 * start throws nothing: callers see it as too few lines().
 */
#include "support/SimProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef KORVAN_SIM_BINARY
#define KORVAN_SIM_BINARY "build/tools/korvan-sim"
#endif

SimProcess::SimProcess(const std::string& kind, const std::string& log_path,
                       std::vector<std::string> arguments)
    : log_path(log_path) {
    int to_sim[2];
    int from_sim[2];
    if (pipe(to_sim) != 0 || pipe(from_sim) != 0) return;
    child = fork();
    if (child == 0) {
        dup2(to_sim[0], 0);
        dup2(from_sim[1], 1);
        // The child must not keep a write end of its own input, or it would never see the end of
        // it.
        close(to_sim[1]);
        close(from_sim[0]);
        std::vector<std::string> words = {KORVAN_SIM_BINARY, kind, "--log", log_path};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(to_sim[0]);
    // With the parent's copy closed, a simulator that dies gives end of file, and the loop below
    // stops early.
    close(from_sim[1]);
    commands = to_sim[1];
    // The simulator prints one path per line it opened, then the links are in place.
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int expected = 1;
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        // "--count" followed by "3" means three paths to wait for; without it, one.
        if (arguments[i] == "--count") expected = std::stoi(arguments[i + 1]);
    }
    while (static_cast<int>(paths.size()) < expected &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd watched = {from_sim[0], POLLIN, 0};
        if (poll(&watched, 1, 200) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(from_sim[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        // A read may end inside a line: the unfinished part stays in `pending` until its newline
        // comes.
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            paths.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    close(from_sim[0]);
}

SimProcess::~SimProcess() {
    if (commands >= 0) close(commands);
    kill();
}

void SimProcess::kill() {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Forgotten once reaped, so a second call, such as the destructor's, cannot signal a new
    // process with that number.
    child = -1;
}

void SimProcess::command(const std::string& line) {
    const std::string text = line + "\n";
    (void)write(commands, text.data(), text.size());
}

std::string SimProcess::log() const {
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool SimProcess::waitForLog(const std::string& text, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Each look reads the whole file again, so text logged before the call counts too.
    while (log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
