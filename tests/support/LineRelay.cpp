#include "support/LineRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace {

void makeRaw(const std::string& slave) {
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    termios settings{};
    if (tcgetattr(fd, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(fd, TCSANOW, &settings);
    }
    ::close(fd);
}

// Writes all of `bytes` to the non-blocking master `fd`, waiting while it is full.
void writeAll(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n > 0) {
            bytes += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd writable = {fd, POLLOUT, 0};
            poll(&writable, 1, 50);
        }
    }
}

}  // namespace

LineRelay::LineRelay(const std::string& link_path) : link_path(link_path) {
    makeRaw(device.slaveName());
    makeRaw(daemon_side.slaveName());
    std::filesystem::create_directories(std::filesystem::path(link_path).parent_path());
    std::filesystem::remove(link_path);
    std::filesystem::create_symlink(daemon_side.slaveName(), link_path);
    if (pipe(stop_pipe) != 0) return;
    relay = std::thread([this] { run(); });
}

LineRelay::~LineRelay() {
    if (stop_pipe[1] >= 0 && ::write(stop_pipe[1], "x", 1) < 0) {
    }
    if (relay.joinable()) relay.join();
    for (int fd : stop_pipe) {
        if (fd >= 0) ::close(fd);
    }
    std::error_code ignored;
    std::filesystem::remove(link_path, ignored);
}

void LineRelay::inject(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> held(lock);
    writeAll(daemon_side.master(), bytes.data(), bytes.size());
    from_device.insert(from_device.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> LineRelay::fromDevice() const {
    std::lock_guard<std::mutex> held(lock);
    return from_device;
}

std::vector<uint8_t> LineRelay::toDevice() const {
    std::lock_guard<std::mutex> held(lock);
    return to_device;
}

int LineRelay::unreadByDaemon() const {
    const int fd = ::open(daemon_side.slaveName().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    int waiting = 0;
    if (fd >= 0 && ioctl(fd, FIONREAD, &waiting) != 0) waiting = -1;
    if (fd >= 0) ::close(fd);
    return waiting;
}

int LineRelay::unreadFromDaemon() const {
    int waiting = 0;
    if (ioctl(daemon_side.master(), FIONREAD, &waiting) != 0) return -1;
    return waiting;
}

bool LineRelay::quiet() const {
    int from_device_side = 0;
    if (ioctl(device.master(), FIONREAD, &from_device_side) != 0) return false;
    return from_device_side == 0 && unreadByDaemon() == 0 && unreadFromDaemon() == 0;
}

void LineRelay::run() {
    uint8_t buffer[4096];
    while (true) {
        pollfd watched[3] = {{device.master(), POLLIN, 0},
                             {daemon_side.master(), POLLIN, 0},
                             {stop_pipe[0], POLLIN, 0}};
        if (poll(watched, 3, 100) < 0 && errno != EINTR) return;
        if (watched[2].revents != 0) return;
        for (int side = 0; side < 2; ++side) {
            // A master whose slave nobody holds open reports a hang-up: nothing to pass then.
            if ((watched[side].revents & POLLIN) == 0) continue;
            const ssize_t n = ::read(watched[side].fd, buffer, sizeof(buffer));
            if (n <= 0) continue;
            std::lock_guard<std::mutex> held(lock);
            const size_t length = static_cast<size_t>(n);
            if (side == 0) {
                from_device.insert(from_device.end(), buffer, buffer + length);
                writeAll(daemon_side.master(), buffer, length);
            } else {
                to_device.insert(to_device.end(), buffer, buffer + length);
                writeAll(device.master(), buffer, length);
            }
        }
        // Both slaves stay open in the Pty objects, so a hang-up never spins this loop.
    }
}
