#pragma once

#include <sys/time.h>
#include <sys/uio.h>

#include <cstddef>

#include "serial/LineObserver.h"
#include "serial/LineOutput.h"

// The writing half of a serial line, shared by both framings: a frame goes to the line at once
// where the line takes it, and otherwise waits, whole and in order behind what waits already,
// until the line is writable again. Nothing here waits for the line; a line that takes nothing
// for the stall time is reported by `writeStalled`, found by the owner's timer check. Each
// framing supplies its trace texts through the hooks below.
class LineWriter {
  public:
    // Frame bytes that wait this long without the line taking any fail the line.
    static constexpr int WRITE_STALL_LIMIT_MS = 2000;

    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Frame bytes the line has not taken yet.
    size_t queuedBytes() const { return output.queuedBytes(); }
    // The memory those bytes hold while they wait.
    size_t heldBytes() const { return output.heldBytes(); }
    // Writes what waits as far as the line takes it now; IoException when the write fails,
    // what waits then stays until dropQueued.
    void writeQueued();
    // True, and traced, when bytes have waited WRITE_STALL_LIMIT_MS without the line taking
    // any of them.
    bool writeStalled(const timeval& now);
    // Forgets every frame that waits: the line has failed them.
    void dropQueued();
    // Frames are numbered from 1 in the order they were handed over; a frame is written once
    // the line has taken its last byte (or it was dropped).
    unsigned long handedOverFrames() const { return output.handedOverFrames(); }
    bool frameWritten(unsigned long frame) const { return frame <= output.writtenFrames(); }

    // The line itself failed: a read or write error, or a hang-up, rather than a device that
    // does not answer.
    bool lineFailed() const { return line_failed; }
    void markLineFailed() { line_failed = true; }

    // Who is told the bytes that cross the line and the frames they form; null for none. An
    // observer that comes while a frame is under way in either direction is told that frame
    // as no frame, for it never sees the frame's start.
    void setObserver(LineObserver* line_observer);
    LineObserver* getObserver() const { return observer; }

    void setFd(int new_fd) { fd = new_fd; }
    int getFd() const { return fd; }

  protected:
    explicit LineWriter(int fd) : fd(fd) {}
    virtual ~LineWriter() = default;

    // Hands gathered pieces of a frame to the line: written at once when nothing waits, else
    // (and for whatever the line does not take) copied to wait, since the message may be gone
    // before the line takes them. Returns the bytes written at once; IoException when the
    // write fails.
    int handOver(const iovec* pieces, int count, bool ends_frame);
    // Counts the frame whose last piece was just handed over; true when the line has taken it
    // whole already.
    bool frameHandedOver() { return output.frameHandedOver(); }

    // Nothing of a frame being received has been read yet.
    virtual bool receiveBetweenFrames() const = 0;
    // The observer came while the frame now received was under way: it is no whole frame.
    bool inbound_cut = false;

    // The framing's trace texts.
    virtual void dumpOut(const unsigned char* bytes, size_t length) const = 0;
    virtual void tracePartialWrite(size_t sent, size_t remaining) const = 0;
    virtual void traceFrameWritten(size_t last_write) const = 0;
    virtual void traceWriteError(int error) const = 0;
    virtual void traceStall() const = 0;

    int fd;
    LineObserver* observer = nullptr;

  private:
    // Tells the observer the first `written` bytes of the gathered pieces.
    void observeWritten(const iovec* pieces, int count, size_t written) const;
    // One writev of the pieces: the count, 0 when the line takes nothing now.
    int writeGathered(const iovec* pieces, int count);
    [[noreturn]] void failWrite();

    // Tells the observer that the outbound bytes so far end a frame, unless it came while the
    // frame was under way.
    void markFrameWritten();

    LineOutput output{WRITE_STALL_LIMIT_MS / 10};
    bool outbound_cut = false;
    bool line_failed = false;
};
