#pragma once

#include <cstddef>

// The far end of a connection that stops reading. With the kernel's socket buffers shrunk, what
// the daemon sends to such a connection piles up in the daemon itself after a few kilobytes,
// instead of in megabytes of kernel memory first; when the reader reads again it finds what
// was still on its way, then the end of the stream.
class StalledReader {
  public:
    // What one read to the end found.
    struct Ending {
        size_t bytes = 0;
        bool ended = false;  // end of stream or reset; false when the time ran out first
    };

    // Small send and receive buffers for every TCP socket made from now on in the calling
    // thread's network namespace; false when they cannot be set.
    static bool shrinkNamespaceBuffers();

    // Shrinks the receive buffer of the connected socket `fd`, which stays the caller's.
    explicit StalledReader(int fd);

    // Reads and drops everything until the stream ends or `timeout_ms` pass without a byte.
    Ending readToEnd(int timeout_ms) const;

  private:
    int fd;
};
