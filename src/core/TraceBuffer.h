#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>

// The bytes of the trace waiting to be written to its file descriptor. Lines are built at the
// end of the buffer and become visible to a write-out only once they are whole, so that a fatal
// signal that interrupts the building of a line writes the complete lines before it and nothing
// of the broken one. The owner writes the lines out once per pass of the main loop; a line that
// does not fit writes the complete ones out first.
//
// 64 KiB holds one pass of a busy loop (a console query traces about 1 KiB, the largest dump
// about 35 KiB) while a pass's lines still go out in one write.
class TraceBuffer {
  public:
    static constexpr size_t CAPACITY = 64 * 1024;

    // The descriptor the lines go to; -1 while there is none. Whole lines still waiting are
    // written out first.
    void attach(int fd);
    // Writes out the whole lines and hands the descriptor back (-1 if there was none).
    int detach();

    // Add to the line being built. A line longer than the whole buffer goes out in pieces.
    void append(const char* text, size_t length);
    void appendFormatted(const char* format, va_list args);
    // Ends the line being built with a line feed; from here on it is written out with the rest.
    void endLine();

    // Writes the whole lines out and moves the line being built, if any, to the start of the
    // buffer. A write that fails drops them: the daemon goes on untraced rather than holding its
    // loop on the file. The errno of the first failure since the last takeWriteError is kept.
    void writeOut();
    int takeWriteError();

    // The same for a signal handler: async-signal-safe (no allocation, no lock), errno left as
    // it was, a failure ignored.
    void writeOutFromSignal();

  private:
    // Writes `length` bytes, repeating short writes; false (errno set) on a failure. Without a
    // descriptor the bytes are dropped.
    bool writeAll(const char* from, size_t length);

    char bytes[CAPACITY] = {};
    // Written out: [0, written). Whole lines waiting: [written, committed). The line being
    // built: [committed, line_end). A signal handler reads the first two and the descriptor.
    std::atomic<size_t> written{0};
    std::atomic<size_t> committed{0};
    size_t line_end = 0;
    std::atomic<int> fd{-1};
    int write_error = 0;
};
