/*
 * Reports the daemon's state as datagrams to a Unix socket. fromEnvironment reads the settings and
 * builds the object; a descriptor of -1 marks a notifier with no socket, and its sending methods
 * then return without effect. ready, status, stopping and watchdogBeat go through send, while pass
 * decides from next_beat whether a beat is due. The descriptor has one owner at a time, handed
 * over by moving and closed by the destructor.
 */
#include "core/ServiceNotifier.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/PositiveNumber.h"
#include "core/TraceLog.h"

ServiceNotifier::ServiceNotifier() = default;

ServiceNotifier::ServiceNotifier(const std::string& target, int64_t watchdog, MonotonicClock clock)
    : clock(std::move(clock)) {
    // "/path" names a socket in the file system, "@name" one in the abstract namespace (a
    // leading NUL byte in the address); anything else, or a name too long, is no address.
    const bool abstract = !target.empty() && target[0] == '@';
    const bool path = !target.empty() && target[0] == '/';
    // The size must stay below that of sun_path so that a path has room for its closing NUL: with
    // 108 bytes there, 107 characters fit and 108 are refused.
    if ((!abstract && !path) || target.size() >= sizeof(address.sun_path) ||
        target.find('\0') != std::string::npos) {
        xtr_trace(
            "QKRVKVMF: NOTIFY_SOCKET is not a socket address, the service manager is not told");
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, target.data(), target.size());
    // Every byte the length covers belongs to an abstract name, so the count must be exact: "@abc"
    // gives the offset plus 4, the path "/abc" the offset plus 5.
    address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
    if (abstract) {
        address.sun_path[0] = '\0';
    } else {
        ++address_length;  // the path's closing NUL
    }
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        xtr_trace("QKRVKVMD: notification socket() errno = %d", errno);
        fd = -1;
        return;
    }
    watchdog_usec = watchdog;
    // Makes a beat due from the first pass on. The parameter hides the member and has been moved
    // from, so this-> is needed.
    next_beat = this->clock();
}

ServiceNotifier::~ServiceNotifier() {
    closeSocket();
}

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept {
    *this = std::move(other);
}

ServiceNotifier& ServiceNotifier::operator=(ServiceNotifier&& other) noexcept {
    if (this != &other) {
        closeSocket();
        fd = other.fd;
        address = other.address;
        address_length = other.address_length;
        watchdog_usec = other.watchdog_usec;
        next_beat = other.next_beat;
        last_status = std::move(other.last_status);
        clock = std::move(other.clock);
        // The source must give up the descriptor, or its destructor would close the socket this
        // object now uses.
        other.fd = -1;
        other.watchdog_usec = 0;
    }
    return *this;
}

void ServiceNotifier::closeSocket() {
    if (fd != -1) close(fd);
    fd = -1;
}

ServiceNotifier ServiceNotifier::fromEnvironment(MonotonicClock clock) {
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    // Copied before unsetenv below, after which the text behind the pointer may be gone;
    // socket_name is then only compared with null.
    const std::string target = socket_name == nullptr ? "" : socket_name;
    const char* watchdog_text = std::getenv("WATCHDOG_USEC");
    int64_t watchdog = positiveNumber(watchdog_text, MAX_WATCHDOG_USEC);
    if (watchdog_text != nullptr && watchdog == 0) {
        xtr_trace("QKRVKVMF: WATCHDOG_USEC is not a number of microseconds up to a week, ignored");
    }
    // A watchdog meant for another process (the one that started this one) is not this one's.
    const char* watchdog_pid = std::getenv("WATCHDOG_PID");
    if (watchdog_pid != nullptr &&
        positiveNumber(watchdog_pid, INT32_MAX) != static_cast<int64_t>(getpid())) {
        watchdog = 0;
    }
    // Nothing the daemon might start inherits them.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
    if (socket_name == nullptr) return ServiceNotifier();
    return ServiceNotifier(target, watchdog, std::move(clock));
}

void ServiceNotifier::send(const std::string& text) {
    if (fd == -1) return;
    const ssize_t sent = sendto(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), address_length);
    if (sent != static_cast<ssize_t>(text.size())) {
        xtr_trace("QKRVKVMD: notification to the service manager failed, errno = %d",
                  sent < 0 ? errno : 0);
    }
}

void ServiceNotifier::ready(const std::string& status_text) {
    if (fd == -1) return;
    // Remembered so that a following status with the same text sends nothing.
    last_status = status_text;
    send("READY=1\nSTATUS=" + status_text);
    xtr_trace("QKRVKVMD: told the service manager the daemon is ready");
    watchdogBeat();
}

void ServiceNotifier::status(const std::string& status_text) {
    if (fd == -1 || status_text == last_status) return;
    last_status = status_text;
    send("STATUS=" + status_text);
}

void ServiceNotifier::stopping() {
    send("STOPPING=1");
}

void ServiceNotifier::pass() {
    // The descriptor is tested first because a default-constructed notifier has an empty clock,
    // and calling that would throw.
    if (fd == -1 || watchdog_usec == 0 || clock() < next_beat) return;
    watchdogBeat();
}

void ServiceNotifier::watchdogBeat() {
    if (fd == -1 || watchdog_usec == 0) return;
    send("WATCHDOG=1");
    // Half the period leaves room for a late pass: 30000000 gives a beat about every 15 seconds.
    // It counts from now, so missed beats do not pile up.
    next_beat = clock() + watchdog_usec / 2;
}

int64_t ServiceNotifier::monotonicMicroseconds() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
