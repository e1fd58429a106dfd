/*
 * Binds and listens in the constructor, then forks and executes the daemon on copies of those
 * sockets. One child pid ties start, stop and the destructor together: start stores it, stop
 * clears it once the child is reaped, and the destructor acts only while it is set. Check
 * listening() before the first start, and stop one daemon before starting the next, since only one
 * pid is kept.
 */
#include "support/ActivatedDaemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef KORVAN_BINARY
#define KORVAN_BINARY "build/korvan"
#endif

ActivatedDaemon::ActivatedDaemon(const std::string& root, const std::vector<uint16_t>& ports)
    : root(root), ports(ports) {
    for (uint16_t port : ports) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(fd, 128) != 0) {
            // A port that cannot be bound ends the loop with fewer sockets than ports, which makes
            // listening() false.
            close(fd);
            return;
        }
        sockets.push_back(fd);
    }
}

ActivatedDaemon::~ActivatedDaemon() {
    if (child > 0 && stop(SIGTERM, 3000) == -1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    for (int fd : sockets) close(fd);
}

void ActivatedDaemon::start(const std::vector<std::string>& environment) {
    const std::string stderr_path = root + "/daemon.stderr";
    child = fork();
    if (child != 0) return;
    // Out of the way first, so that moving one to its place never overwrites another.
    std::vector<int> moved;
    for (int fd : sockets) moved.push_back(fcntl(fd, F_DUPFD, 100));
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) dup2(err, 2);
    // dup2 leaves close-on-exec off on the new descriptor, so the sockets survive execv although
    // they were created with SOCK_CLOEXEC.
    for (size_t i = 0; i < moved.size(); ++i) dup2(moved[i], static_cast<int>(3 + i));
    // With two sockets this closes everything from 5 up, the copies at 100 and above included.
    close_range(static_cast<unsigned int>(3 + moved.size()), ~0U, 0);
    setenv("KORVAN_ROOT", root.c_str(), 1);
    setenv("LISTEN_FDS", std::to_string(moved.size()).c_str(), 1);
    // LISTEN_PID must name the process that receives the sockets; execv keeps the pid, so the
    // child sets its own.
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    std::string names;
    for (size_t i = 0; i < moved.size(); ++i) names += (i == 0 ? "" : ":") + std::string("korvan");
    setenv("LISTEN_FDNAMES", names.c_str(), 1);
    for (const std::string& variable : environment) {
        // Only the first equals sign splits: "A=b=c" sets A to "b=c".
        const size_t equals = variable.find('=');
        setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
    }
    std::string program = KORVAN_BINARY;
    char* argv[] = {program.data(), nullptr};
    execv(argv[0], argv);
    _exit(127);
}

int ActivatedDaemon::stop(int signal_number, int timeout_ms) {
    if (child <= 0) return -1;
    kill(child, signal_number);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A death by signal is reported as a shell does it: SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

std::string ActivatedDaemon::standardError() const {
    std::ifstream in(root + "/daemon.stderr");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
