#pragma once

#include <sys/uio.h>

#include <vector>

// A gathered write that is resumed at the first unwritten byte until everything has gone.
// While the descriptor takes nothing it waits for writability with poll (never spinning) and
// gives up once `stall_limit_ms` pass without any progress, so a peer that stops reading
// cannot hold the daemon for ever.
class GatheredWrite {
public:
    enum Result { DONE, FAILED, STALLED };

    explicit GatheredWrite(std::vector<iovec> pieces);

    // Writes until done; after each partial write `on_partial(sent, remaining)` is called.
    // FAILED leaves errno as the failing writev set it.
    template <typename OnPartial>
    Result writeAll(int fd, int stall_limit_ms, OnPartial on_partial);

    int total() const { return total_bytes; }
    int sent() const { return sent_bytes; }

private:
    // One writev of what is left: bytes written, or -1 with errno.
    long writeOnce(int fd);
    void advance(long n);
    static bool waitWritable(int fd, int timeout_ms);

    std::vector<iovec> pieces;
    size_t first_piece = 0;
    int total_bytes = 0;
    int sent_bytes = 0;
};

#include <cerrno>
#include <chrono>

template <typename OnPartial>
GatheredWrite::Result GatheredWrite::writeAll(int fd, int stall_limit_ms, OnPartial on_partial) {
    using SteadyClock = std::chrono::steady_clock;
    auto last_progress = SteadyClock::now();
    while (sent_bytes < total_bytes) {
        const long n = writeOnce(fd);
        if (n > 0) {
            advance(n);
            last_progress = SteadyClock::now();
            if (sent_bytes < total_bytes) on_partial(sent_bytes, total_bytes - sent_bytes);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return FAILED;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                SteadyClock::now() - last_progress)
                                .count();
        if (waited >= stall_limit_ms) return STALLED;
        waitWritable(fd, static_cast<int>(stall_limit_ms - waited));
    }
    return DONE;
}
