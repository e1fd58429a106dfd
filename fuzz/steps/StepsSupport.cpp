/*
 * Builds and reads the bytes that pass between the far ends and the daemon, with words least
 * significant byte first.
 */
#include "StepsSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include "FuzzSupport.h"

namespace steps {

bool printing = false;

Bytes deviceFrame(const Bytes& payload, bool bad_checksum) {
    Bytes wire = slipFrame(payload);
    if (!bad_checksum) return wire;
    const size_t sum = wire.size() - 2;
    // The checksum sits just before the closing END, as two bytes when its value had to be
    // escaped.
    if (wire[sum - 1] == ESC && (wire[sum] == ESC_END || wire[sum] == 0xDD)) {
        wire.erase(wire.begin() + static_cast<long>(sum) - 1);  // an escaped sum becomes 0
        wire[sum - 1] = 0;
    } else {
        wire[sum] ^= 1;
        // The flip can make a framing byte, 0xC1 to 0xC0 or 0xDA to 0xDB; 0 is still a wrong sum.
        if (wire[sum] == END || wire[sum] == ESC) wire[sum] = 0;
    }
    return wire;
}

void putWord(Bytes& bytes, uint32_t word) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
}
void putWordAt(Bytes& bytes, size_t at, uint32_t word) {
    // Bytes of the word past the end are dropped; the size never changes.
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
        bytes[at + i] = static_cast<uint8_t>(word >> (8 * i));
}
uint32_t getWord(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

std::array<int, 2> socketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        invariantBroken("socketpair failed");
    return {fds[0], fds[1]};
}

bool drain(int fd, Bytes& into) {
    uint8_t chunk[4096];
    while (true) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.insert(into.end(), chunk, chunk + n);
            continue;
        }
        // A read error, such as EAGAIN once the socket is empty, counts as still open.
        return !(n == 0);
    }
}

}  // namespace steps
