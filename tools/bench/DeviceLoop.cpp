/*
 * Reads raw bytes from the line, feeds them one by one to a SLIP reader and gathers the framed
 * answers in a buffer that goes out once the input is used up, or earlier when it runs short of
 * room. The content of an answer is made apart from its framing, so answerPacket() also serves
 * callers with another serial number.
 */
#include "bench/DeviceLoop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t STATUS_BYTE = 4;
constexpr size_t CMD_OPCODE = 5;
constexpr size_t TYPE_OPCODE = 6;
constexpr size_t COMMAND = 7;
constexpr uint8_t NO_ERROR = 0;
constexpr uint8_t GET_OPCODE = 1;
constexpr uint8_t CEC_CMD = 1;
constexpr uint8_t CEC_NAME_COMMAND = 2;
constexpr uint8_t CEC_TYPE_COMMAND = 3;

bool isGet(const uint8_t* request, size_t size, uint8_t command) {
    // The size test comes first and keeps the indexes up to 7 within the request.
    return size >= 8 && request[STATUS_BYTE] == NO_ERROR && request[CMD_OPCODE] == GET_OPCODE &&
           request[TYPE_OPCODE] == CEC_CMD && request[COMMAND] == command;
}

// Appends `text` and, when `terminated`, its NUL.
size_t putText(const char* text, bool terminated, uint8_t* at) {
    const size_t length = std::strlen(text);
    std::memcpy(at, text, length);
    if (terminated) at[length] = 0;
    return length + (terminated ? 1 : 0);
}

}  // namespace

size_t DeviceLoop::answerPacket(const uint8_t* request, size_t size, const char* serial,
                                uint8_t* packet) {
    // A request shorter than eight bytes is filled up with zeros, a longer one cut to its head.
    // The packet must not overlap the request, which this would wipe.
    std::memset(packet, 0, HEAD_SIZE);
    std::memcpy(packet, request, std::min(size, HEAD_SIZE));
    packet[STATUS_BYTE] = NO_ERROR;
    size_t length = HEAD_SIZE;
    if (isGet(request, size, CEC_NAME_COMMAND)) {
        length += putText(CEC_NAME, false, packet + length);
    } else if (isGet(request, size, CEC_TYPE_COMMAND)) {
        // With the loop's own serial the answer has 8 + 9 + 8 = 25 bytes, both NULs included; the
        // name answer has 16 and no NUL. A longer serial must still fit into ANSWER_ROOM.
        length += putText(TYPE_MODEL, true, packet + length);
        length += putText(serial, true, packet + length);
    }
    return length;
}

size_t DeviceLoop::answer(const uint8_t* request, size_t size, uint8_t* out) {
    uint8_t packet[ANSWER_ROOM];
    return SlipFrames::frame(packet, answerPacket(request, size, SERIAL, packet), out);
}

bool DeviceLoop::writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int DeviceLoop::serve(int fd) {
    // Blocking from here: the loop has nothing else to wait for, so it needs no poll.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // One reader for all reads, since a frame may begin in one and end in the next.
    SlipFrames reader;
    uint8_t in[4096];
    uint8_t out[8192];
    // SLIP turns an escaped byte into two, so 64 bytes grow to 128 at worst; with the six added
    // this makes 134.
    constexpr size_t LARGEST_ANSWER = 2 * ANSWER_ROOM + 6;
    while (true) {
        const ssize_t n = read(fd, in, sizeof(in));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        size_t used = 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (!reader.take(in[i])) continue;
            // Written out early once more than 8058 of the 8192 bytes are used, as another answer
            // might not fit.
            if (used + LARGEST_ANSWER > sizeof(out)) {
                if (!writeAll(fd, out, used)) return 1;
                used = 0;
            }
            used += answer(reader.packet(), reader.size(), out + used);
        }
        if (used > 0 && !writeAll(fd, out, used)) return 1;
    }
}
