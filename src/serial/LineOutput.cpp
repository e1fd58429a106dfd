/*
 * Queues copied parts of frames and writes them from the front, counting frames as they are handed
 * over and as they finish. A frame's parts are kept first, and frameHandedOver is called after the
 * last of them. writeHead then advances the front part, and popHead removes it once it is
 * complete.
 */
#include "serial/LineOutput.h"

#include <unistd.h>

#include <cerrno>

void LineOutput::keep(const iovec* pieces, int count, size_t written, bool ends_frame) {
    // Only the first waiting part starts the clock; restarting it for later ones would let a busy
    // sender hide a stuck line.
    if (chunks.empty()) stall_deadline.setTimer(stall_hundredths);
    Chunk& chunk = chunks.emplace_back();
    for (int i = 0; i < count; ++i) {
        const auto* base = static_cast<const unsigned char*>(pieces[i].iov_base);
        chunk.bytes.insert(chunk.bytes.end(), base, base + pieces[i].iov_len);
        chunk.pieces.push_back(pieces[i].iov_len);
    }
    chunk.written = written;
    chunk.ends_frame = ends_frame;
    chunk.held = sizeof(Chunk) + chunk.bytes.capacity() + ALLOCATION_OVERHEAD +
                 chunk.pieces.capacity() * sizeof(size_t) + ALLOCATION_OVERHEAD;
    held_bytes += chunk.held;
    // A 100-byte part with 30 written adds 70 here, and writeHead takes those 70 off again.
    queued_bytes += chunk.bytes.size() - written;
}

long LineOutput::writeHead(int fd) {
    Chunk& chunk = chunks.front();
    while (true) {
        const ssize_t n =
            ::write(fd, chunk.bytes.data() + chunk.written, chunk.bytes.size() - chunk.written);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            chunk.written += static_cast<size_t>(n);
            queued_bytes -= static_cast<size_t>(n);
            stall_deadline.setTimer(stall_hundredths);
        }
        return n;
    }
}

void LineOutput::popHead() {
    if (chunks.front().ends_frame) ++written_frames;
    held_bytes -= chunks.front().held;
    chunks.pop_front();
}

bool LineOutput::frameHandedOver() {
    ++handed_over_frames;
    // Nothing waits: every frame so far, this one included, is on the line.
    if (chunks.empty()) written_frames = handed_over_frames;
    return chunks.empty();
}

bool LineOutput::stalled(const timeval& now) const {
    return !chunks.empty() && stall_deadline.hasTimerExpired(now);
}

void LineOutput::clear() {
    chunks.clear();
    queued_bytes = 0;
    held_bytes = 0;
    // Catches up in one step, since no popHead will follow for the dropped frames.
    written_frames = handed_over_frames;
}
