#pragma once

#include <sys/time.h>
#include <sys/uio.h>

#include <cstddef>
#include <deque>
#include <vector>

#include "core/Timer.h"

// Frame bytes handed to a serial line that the line has not taken yet. They leave in the order
// they were handed over, so a frame is never cut short or mixed with another: each goes out
// whole before the next one begins. Nothing here waits for the line; its framing writes again
// when the line is writable, and the owner gives the bytes up once the line has taken none of
// them for the stall time. Frames are numbered from 1 in the order they were handed over.
class LineOutput {
  public:
    // One gathered part of a frame that the line did not take whole at once, copied, with the
    // lengths of its gathered pieces for the trace dump made once the line has all of it.
    struct Chunk {
        std::vector<unsigned char> bytes;
        std::vector<size_t> pieces;
        size_t written = 0;
        bool ends_frame = false;
        size_t held = 0;  // the memory the part holds, counted when it was kept
    };
    // What one heap allocation costs beyond the bytes asked for.
    static constexpr size_t ALLOCATION_OVERHEAD = 16;

    // `stall_hundredths`: how long waiting bytes may make no progress before `stalled` says so.
    explicit LineOutput(int stall_hundredths) : stall_hundredths(stall_hundredths) {}

    bool empty() const { return chunks.empty(); }
    size_t queuedBytes() const { return queued_bytes; }
    // The memory the waiting parts hold: their bytes, their records of pieces and the parts
    // themselves, as allocated.
    size_t heldBytes() const { return held_bytes; }
    // Keeps the gathered `pieces` behind whatever waits; the line has taken their first
    // `written` bytes already.
    void keep(const iovec* pieces, int count, size_t written, bool ends_frame);
    const Chunk& head() const { return chunks.front(); }
    // One write of what is left of the first part: the count, or -1 with errno (EINTR is
    // retried).
    long writeHead(int fd);
    // Takes the first part out once the line has all of it.
    void popHead();

    // Counts the frame whose last part was just handed over; true when the line has taken it
    // whole already.
    bool frameHandedOver();
    unsigned long handedOverFrames() const { return handed_over_frames; }
    unsigned long writtenFrames() const { return written_frames; }

    // True while bytes wait and the line has taken none for the stall time.
    bool stalled(const timeval& now) const;
    // Forgets everything that waits, which the line will never take; every frame handed over
    // counts as settled.
    void clear();

  private:
    std::deque<Chunk> chunks;
    size_t queued_bytes = 0;
    size_t held_bytes = 0;
    int stall_hundredths;
    // Restarted whenever bytes begin to wait and whenever the line takes some of them.
    Timer stall_deadline;
    unsigned long handed_over_frames = 0;
    unsigned long written_frames = 0;
};
