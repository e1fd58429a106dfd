#include "serial/LineWriter.h"

#include <algorithm>
#include <cerrno>

#include "core/KvException.h"

int LineWriter::handOver(const iovec* pieces, int count, bool ends_frame) {
    int total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<int>(pieces[i].iov_len);
    int taken = 0;
    if (output.empty()) {
        taken = writeGathered(pieces, count);
        if (observer != nullptr && taken > 0) {
            observeWritten(pieces, count, static_cast<size_t>(taken));
            if (taken == total && ends_frame) markFrameWritten();
        }
        if (taken == total) {
            for (int i = 0; i < count; ++i) {
                dumpOut(static_cast<const unsigned char*>(pieces[i].iov_base), pieces[i].iov_len);
            }
            return taken;
        }
        if (taken > 0) tracePartialWrite(taken, total - taken);
    }
    output.keep(pieces, count, static_cast<size_t>(taken), ends_frame);
    return taken;
}

void LineWriter::observeWritten(const iovec* pieces, int count, size_t written) const {
    for (int i = 0; i < count && written > 0; ++i) {
        const size_t length = std::min(written, pieces[i].iov_len);
        observer->bytesCrossed(LineObserver::OUTBOUND,
                               static_cast<const unsigned char*>(pieces[i].iov_base), length);
        written -= length;
    }
}

int LineWriter::writeGathered(const iovec* pieces, int count) {
    while (true) {
        const ssize_t n = writev(fd, pieces, count);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        failWrite();
    }
}

// Each gathered part is dumped once the line has all of it, and a frame counts as written once
// its last part has gone: the trace shows only what the line has really taken.
void LineWriter::writeQueued() {
    while (!output.empty()) {
        const LineOutput::Chunk& chunk = output.head();
        const long n = output.writeHead(fd);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failWrite();
        if (n <= 0) return;
        if (observer != nullptr) {
            const size_t length = static_cast<size_t>(n);
            observer->bytesCrossed(LineObserver::OUTBOUND,
                                   chunk.bytes.data() + chunk.written - length, length);
            if (chunk.ends_frame && chunk.written == chunk.bytes.size()) markFrameWritten();
        }
        if (chunk.written < chunk.bytes.size()) {
            tracePartialWrite(chunk.written, chunk.bytes.size() - chunk.written);
            return;
        }
        size_t at = 0;
        for (size_t piece : chunk.pieces) {
            dumpOut(chunk.bytes.data() + at, piece);
            at += piece;
        }
        if (chunk.ends_frame) traceFrameWritten(chunk.bytes.size());
        output.popHead();
    }
}

// A frame the line took only a part of is cut: what went of it is no frame.
void LineWriter::dropQueued() {
    output.clear();
    if (observer != nullptr) observer->marked(LineObserver::OUTBOUND, false, 0);
    outbound_cut = false;
}

void LineWriter::markFrameWritten() {
    observer->marked(LineObserver::OUTBOUND, !outbound_cut, 0);
    outbound_cut = false;
}

void LineWriter::setObserver(LineObserver* line_observer) {
    if (line_observer == observer) return;
    observer = line_observer;
    // Frames wait only behind one the line has begun, or are one the observer would see whole
    // but for this: either way the first to end is not taken for a frame.
    outbound_cut = !output.empty();
    inbound_cut = !receiveBetweenFrames();
}

bool LineWriter::writeStalled(const timeval& now) {
    if (!output.stalled(now)) return false;
    traceStall();
    return true;
}

void LineWriter::failWrite() {
    // errno is read first, before another call can change it.
    traceWriteError(errno);
    line_failed = true;
    throw IoException();
}
