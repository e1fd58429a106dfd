/*
 * Keeps the packet in progress and the offset reached in it across partial sends on a non-blocking
 * socket. An empty `current` marks the boundary between packets. Only there does the duration end
 * the run; a packet already begun gets the extra FINISH_LIMIT. The socket's original flags are put
 * back at the end.
 */
#include "support/FloodSender.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// However slowly the daemon reads, a packet begun is finished within this.
constexpr auto FINISH_LIMIT = std::chrono::seconds(60);

}  // namespace

uint64_t FloodSender::run(int fd, std::chrono::milliseconds duration, const Packet& packet) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + duration;
    uint64_t sent = 0;
    std::vector<uint8_t> current;
    size_t offset = 0;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (current.empty()) {
            if (now >= deadline) break;
            // The number is the count of whole packets so far, so numbering has no gaps.
            current = packet(sent);
            offset = 0;
        } else if (now >= deadline + FINISH_LIMIT) {
            break;
        }
        const ssize_t n =
            ::send(fd, current.data() + offset, current.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
            offset += static_cast<size_t>(n);
            if (offset == current.size()) {
                ++sent;
                current.clear();
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd writable = {fd, POLLOUT, 0};
            // The short wait brings the loop back to check its deadlines even if the socket stays
            // full.
            poll(&writable, 1, 50);
            continue;
        }
        break;
    }
    fcntl(fd, F_SETFL, flags);
    return sent;
}
