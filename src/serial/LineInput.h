#pragma once

#include <sys/types.h>

#include <cstddef>

// What one read of a serial line brought in, handed to the framing's reads as the line would
// have handed it: a read never gets more than it asks for, and bytes it does not take stay for
// the next read. The line itself is read only when nothing is left here, at most once per
// round of reads, so that two frames that came together cost one read of the line.
class LineInput {
  public:
    static constexpr size_t CAPACITY = 4096;

    // As read(2) on `fd`, served from what is buffered: the count, 0 at the end of the line, or
    // -1 with errno; EAGAIN also when the line was read in this round already.
    ssize_t read(int fd, unsigned char* area, size_t count);
    // Bytes are buffered that no read has taken yet.
    bool holdsBytes() const { return begin < end; }
    // The framing found no whole frame in what is buffered: the next read reads the line.
    void endRound() { read_this_round = false; }
    // The bytes read from the line that no read has taken yet.
    const unsigned char* heldBytes() const { return bytes + begin; }
    size_t heldCount() const { return end - begin; }
    void clear();

  private:
    unsigned char bytes[CAPACITY];
    size_t begin = 0;
    size_t end = 0;
    bool read_this_round = false;
};
