#include "core/TraceBuffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// A signal handler may read the counts and the descriptor only if no lock guards them.
static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void TraceBuffer::attach(int new_fd) {
    writeOut();
    fd.store(new_fd);
}

int TraceBuffer::detach() {
    writeOut();
    return fd.exchange(-1);
}

bool TraceBuffer::writeAll(const char* from, size_t length) {
    const int target = fd.load();
    if (target < 0) return true;
    while (length > 0) {
        const ssize_t n = ::write(target, from, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        from += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void TraceBuffer::writeOut() {
    const size_t end = committed.load();
    size_t from = written.load();
    if (fd.load() >= 0) {
        while (from < end) {
            const ssize_t n = ::write(fd.load(), bytes + from, end - from);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (write_error == 0) write_error = errno;
                break;
            }
            from += static_cast<size_t>(n);
            written.store(from);
        }
    }
    // Emptied in this order, a signal handler sees nothing waiting at every step: committed
    // first falls to 0, below written; then written follows.
    committed.store(0);
    written.store(0);
    if (end > 0) {
        std::memmove(bytes, bytes + end, line_end - end);
        line_end -= end;
    }
}

int TraceBuffer::takeWriteError() {
    const int error = write_error;
    write_error = 0;
    return error;
}

void TraceBuffer::writeOutFromSignal() {
    const int saved_errno = errno;
    const int target = fd.load();
    size_t from = written.load();
    const size_t end = committed.load();
    while (target >= 0 && from < end) {
        const ssize_t n = ::write(target, bytes + from, end - from);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        from += static_cast<size_t>(n);
        written.store(from);
    }
    errno = saved_errno;
}

void TraceBuffer::append(const char* text, size_t length) {
    if (length > CAPACITY - line_end) {
        writeOut();
        if (length > CAPACITY - line_end) {
            // A line longer than the whole buffer: its beginning and this piece go straight to
            // the file, so a fatal signal before its end can leave it cut short there.
            if ((!writeAll(bytes, line_end) || !writeAll(text, length)) && write_error == 0) {
                write_error = errno;
            }
            line_end = 0;
            return;
        }
    }
    std::memcpy(bytes + line_end, text, length);
    line_end += length;
}

void TraceBuffer::appendFormatted(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(bytes + line_end, CAPACITY - line_end, format, args);
    if (needed >= 0 && static_cast<size_t>(needed) >= CAPACITY - line_end) {
        writeOut();
        if (static_cast<size_t>(needed) < CAPACITY - line_end) {
            std::vsnprintf(bytes + line_end, CAPACITY - line_end, format, again);
        } else {
            std::string text(static_cast<size_t>(needed), '\0');
            std::vsnprintf(text.data(), text.size() + 1, format, again);
            append(text.data(), text.size());
            va_end(again);
            return;
        }
    }
    if (needed > 0) line_end += static_cast<size_t>(needed);
    va_end(again);
}

void TraceBuffer::endLine() {
    if (line_end < CAPACITY) {
        bytes[line_end++] = '\n';
    } else {
        append("\n", 1);
    }
    // Only a signal handler on this same thread reads it: ordering the line's bytes before
    // the count is all it needs, and a full fence on every line cost more than the line.
    committed.store(line_end, std::memory_order_release);
}
