#include "support/DaemonProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ScopedNamespace.h"

#ifndef KORVAN_BINARY
#define KORVAN_BINARY "build/korvan"
#endif

namespace {

// A probe is a real connection, closed at once, so the daemon can see some come and go before the
// test's own.
bool canConnect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0;
    close(fd);
    return connected;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <typename Condition>
bool waitUntil(Condition condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

DaemonProcess::DaemonProcess(const std::string& root, std::vector<std::string> arguments,
                             const std::string& ns_path, std::vector<std::string> wrapper)
    : root(root), ns_path(ns_path), stderr_path(root + "/daemon.stderr") {
    child = fork();
    if (child == 0) {
        if (!ns_path.empty()) {
            const int target = open(ns_path.c_str(), O_RDONLY);
            // Done after the fork, so that only the child changes namespace and the test stays
            // where it is.
            if (target < 0 || setns(target, CLONE_NEWNET) != 0) _exit(126);
        }
        const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        setenv("KORVAN_ROOT", root.c_str(), 1);
        // The daemon starts with standard input, output and error only, as under its
        // supervisor: descriptors of the test (simulator pipes, sockets) would take places in
        // its poll set.
        close_range(3, ~0U, 0);
        std::vector<char*> argv;
        std::string program = KORVAN_BINARY;
        for (std::string& word : wrapper) argv.push_back(word.data());
        argv.push_back(program.data());
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // execv does not search PATH, so the first word of a wrapper must be a path. The daemon's
        // own path and arguments follow it.
        execv(argv[0], argv.data());
        _exit(127);
    }
}

DaemonProcess::~DaemonProcess() {
    if (child <= 0 || exit_status != -1) return;
    kill(child, SIGTERM);
    if (waitExit(3000) == -1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

bool DaemonProcess::waitReady(int timeout_ms) const {
    return waitUntil(
        [this] {
            if (ns_path.empty()) return canConnect(8877);
            // Each network namespace has its own loopback, so the probe has to connect from inside
            // the daemon's.
            ScopedNamespace inside(ns_path);
            return inside.entered() && canConnect(8877);
        },
        timeout_ms);
}

bool DaemonProcess::waitForTrace(const std::string& text, int timeout_ms) const {
    // The current file first: a rotation in between leaves its lines in the older one.
    return waitUntil(
        [&] {
            return trace().find(text) != std::string::npos ||
                   slurp(root + "/var/qorv/log/korvan.trace.old").find(text) != std::string::npos;
        },
        timeout_ms);
}

std::string DaemonProcess::trace() const {
    return slurp(root + "/var/qorv/log/korvan.trace");
}

std::string DaemonProcess::traceLine(const std::string& text) const {
    // The older file is read first, so the earliest matching line wins. A file that does not exist
    // simply yields no lines.
    for (const char* file : {"/var/qorv/log/korvan.trace.old", "/var/qorv/log/korvan.trace"}) {
        std::ifstream in(root + file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(text) != std::string::npos) return line;
        }
    }
    return "";
}

void DaemonProcess::signal(int signal_number) const {
    kill(child, signal_number);
}

int DaemonProcess::waitExit(int timeout_ms) {
    // waitpid reports an ended child only once, so later calls, and the destructor, rely on the
    // stored status.
    if (exit_status != -1) return exit_status;
    int status = 0;
    const bool ended =
        waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, timeout_ms);
    if (!ended) return -1;
    exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status;
}

std::string DaemonProcess::standardError() const {
    return slurp(stderr_path);
}
