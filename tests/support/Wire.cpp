/*
 * Gives the tests byte-level access to descriptors: hex text to bytes and back, a connected socket
 * pair, and helpers that write, drain, fill or measure one end. The pair owns both descriptors
 * until one is released or closed, and -1 marks an end it no longer holds. The traced fixture ties
 * a temporary root to the trace log, turning tracing on once the root is active and off before the
 * variable is unset.
 */
#include "support/Wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/CommandLine.h"
#include "core/TraceLog.h"

Bytes hexBytes(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        // Digits pair up across blanks, so "C 0" also gives 0xC0; only a digit left over at the
        // very end is an error.
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoi(digits, nullptr, 16)));
            digits.clear();
        }
    }
    if (!digits.empty()) throw std::invalid_argument("odd number of hex digits: " + text);
    return bytes;
}

std::string toHex(const uint8_t* bytes, size_t length) {
    std::string text;
    char two[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%.2X", bytes[i]);
        if (i > 0) text += ' ';
        text += two;
    }
    return text;
}

SocketPair::SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    // O_NONBLOCK is added to the flags the near end already has; the far end keeps blocking, so a
    // write there waits for room.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
}

SocketPair::~SocketPair() {
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

int SocketPair::releaseNear() {
    const int fd = fds[0];
    fds[0] = -1;
    return fd;
}

int SocketPair::releaseFar() {
    const int fd = fds[1];
    fds[1] = -1;
    return fd;
}

void SocketPair::closeFar() {
    close(fds[1]);
    fds[1] = -1;
}

void SocketPair::shrinkBuffers(int bytes) {
    for (int fd : fds) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
}

void writeBytes(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("write failed");
        done += static_cast<size_t>(n);
    }
}

Bytes readAvailable(int fd) {
    Bytes bytes;
    uint8_t chunk[4096];
    while (true) {
        pollfd readable = {fd, POLLIN, 0};
        // The zero timeout makes poll a mere check and keeps the read below from waiting; a
        // hang-up with no data left also ends the loop.
        if (poll(&readable, 1, 0) <= 0 || (readable.revents & POLLIN) == 0) break;
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

void fillUntilFull(int fd) {
    const Bytes filler(4096, 0x55);
    size_t chunk = filler.size();
    while (chunk > 0) {
        // A stream that refuses 4096 bytes may still take fewer, so each failure halves the size:
        // 2048, 1024, down to 1, and then 0 ends the loop. On a blocking descriptor the write
        // would wait instead of failing.
        if (write(fd, filler.data(), chunk) < 0) chunk /= 2;
    }
}

int pendingBytes(int fd) {
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0) return 0;
    return count;
}

void TracedTest::SetUp() {
    root.activate();
    TraceLog::resetForTest();
    TRACE_ON = true;
}

void TracedTest::TearDown() {
    // What the objects of the test trace while they are destroyed would go to a tree that is
    // about to be removed.
    TRACE_ON = false;
    TraceLog::resetForTest();
    unsetenv("KORVAN_ROOT");
}

std::string TracedTest::trace() const {
    TraceLog::flush();
    return root.read("/var/qorv/log/korvan.trace");
}
