/*
 * Sorts listening sockets handed over by a parent process into those kept by port and those left
 * alone with a reason. A kept descriptor belongs to the object until take gives it to the caller;
 * destruction and move assignment close the ones still held, while a rejected one is never closed
 * here. Sorting writes no message itself but stores its findings, so that report can give them
 * later.
 */
#include "core/InheritedSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/PositiveNumber.h"
#include "core/TraceLog.h"

InheritedSockets::InheritedSockets(const std::vector<int>& fds,
                                   const std::vector<int>& known_ports) {
    for (int fd : fds) {
        const int port = listeningPort(fd);
        // A descriptor that is not open has port -1 too, so this test must come before the port
        // test for the right reason to be recorded.
        if (fcntl(fd, F_GETFD) == -1) {
            rejected.push_back({fd, -1, "is not open"});
        } else if (port == -1) {
            rejected.push_back({fd, port, "is not an IPv4 listening TCP socket"});
        } else if (std::find(known_ports.begin(), known_ports.end(), port) == known_ports.end()) {
            rejected.push_back({fd, port, "is bound to a port the daemon does not serve"});
        } else if (by_port.count(port) != 0) {
            // The first socket in the order of fds wins: if 3 and 4 are bound to the same port, 3
            // is kept and 4 rejected.
            rejected.push_back({fd, port, "is a second socket for its port"});
        } else {
            // The daemon's own descriptors are not handed on, and accept never waits.
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            // Added to the flags already set. It belongs to the open file description, so another
            // process sharing the socket sees it as well.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            by_port[port] = fd;
        }
    }
}

InheritedSockets::~InheritedSockets() {
    closeAll();
}

InheritedSockets::InheritedSockets(InheritedSockets&& other) noexcept
    : by_port(std::move(other.by_port)),
      rejected(std::move(other.rejected)),
      count_refused(other.count_refused),
      reported(other.reported) {
    // Emptied so that the other object's destructor finds no descriptor to close that now belongs
    // here.
    other.by_port.clear();
    other.rejected.clear();
}

InheritedSockets& InheritedSockets::operator=(InheritedSockets&& other) noexcept {
    if (this != &other) {
        // The descriptors held so far are closed first, or overwriting the map would leak them;
        // the self-assignment test keeps an object from closing its own.
        closeAll();
        by_port = std::move(other.by_port);
        rejected = std::move(other.rejected);
        count_refused = other.count_refused;
        reported = other.reported;
        other.by_port.clear();
        other.rejected.clear();
    }
    return *this;
}

void InheritedSockets::closeAll() {
    for (const auto& [port, fd] : by_port) close(fd);
    by_port.clear();
}

InheritedSockets InheritedSockets::fromEnvironment(const std::vector<int>& known_ports) {
    const char* pid_text = std::getenv("LISTEN_PID");
    const char* count_text = std::getenv("LISTEN_FDS");
    const bool for_this_process =
        pid_text != nullptr && positiveNumber(pid_text, INT32_MAX) == getpid();
    // Both texts are turned into numbers before unsetenv, after which the pointers may no longer
    // be valid; later count_text is only compared with null.
    const int count = static_cast<int>(positiveNumber(count_text, MAX_FDS));
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) unsetenv(name);
    if (!for_this_process || count == 0) {
        InheritedSockets none;
        // With a matching LISTEN_PID, a count of "0" or "65" is refused, but an absent one is not;
        // variables meant for another process are passed over silently.
        none.count_refused = for_this_process && count_text != nullptr;
        return none;
    }
    std::vector<int> fds;
    for (int fd = FIRST_FD; fd < FIRST_FD + count; ++fd) fds.push_back(fd);
    return InheritedSockets(fds, known_ports);
}

void InheritedSockets::report() {
    if (reported) return;
    reported = true;
    if (count_refused) {
        xtr_trace("QKRVSSOF: LISTEN_FDS is not a number of sockets up to %d, none taken", MAX_FDS);
        std::fprintf(stderr, "korvan: LISTEN_FDS is not a number of sockets up to %d, none taken\n",
                     MAX_FDS);
    }
    for (const auto& [port, fd] : by_port) {
        xtr_trace("QKRVSSOD: handed-over socket fd = %d listens on port %d", fd, port);
    }
    for (const Rejected& socket : rejected) {
        // Port -1 also covers a descriptor that is not open, so the message leaves the port out.
        if (socket.port == -1) {
            xtr_trace("QKRVSSOF: handed-over socket fd = %d %s, left alone", socket.fd, socket.why);
            std::fprintf(stderr, "korvan: the socket handed over on descriptor %d %s; left alone\n",
                         socket.fd, socket.why);
        } else {
            xtr_trace("QKRVSSOF: handed-over socket fd = %d (port %d) %s, left alone", socket.fd,
                      socket.port, socket.why);
            std::fprintf(
                stderr,
                "korvan: the socket handed over on descriptor %d (port %d) %s; left alone\n",
                socket.fd, socket.port, socket.why);
        }
    }
}

int InheritedSockets::take(int port) {
    const auto found = by_port.find(port);
    if (found == by_port.end()) return -1;
    const int fd = found->second;
    // Erased so that closeAll cannot close a descriptor the caller now owns; a second take for the
    // same port gives -1.
    by_port.erase(found);
    return fd;
}

int InheritedSockets::listeningPort(int fd) {
    sockaddr_storage bound = {};
    socklen_t length = sizeof(bound);
    int type = 0;
    int listening = 0;
    socklen_t option_length = sizeof(type);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        bound.ss_family != AF_INET ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &option_length) != 0 || type != SOCK_STREAM) {
        return -1;
    }
    // getsockopt writes the length back, so it is set again before the second call.
    option_length = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &option_length) != 0 ||
        listening == 0) {
        return -1;
    }
    // The cast relies on the AF_INET test above; the port is stored in network byte order and
    // converted to compare with known_ports.
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}
