#include "serial/LineInput.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

ssize_t LineInput::read(int fd, unsigned char* area, size_t count) {
    if (count == 0) return 0;
    if (begin == end) {
        if (read_this_round) {
            errno = EAGAIN;
            return -1;
        }
        const ssize_t n = ::read(fd, bytes, CAPACITY);
        if (n <= 0) {
            // A read interrupted by a signal is repeated by the framing, which counts as this
            // round's read still to come.
            if (!(n < 0 && errno == EINTR)) read_this_round = true;
            return n;
        }
        read_this_round = true;
        begin = 0;
        end = static_cast<size_t>(n);
    }
    const size_t taken = std::min(count, end - begin);
    std::memcpy(area, bytes + begin, taken);
    begin += taken;
    return static_cast<ssize_t>(taken);
}

void LineInput::clear() {
    begin = end = 0;
    read_this_round = false;
}
