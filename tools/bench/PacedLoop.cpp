/*
 * Imitates the speed of a serial line by giving every whole request a due time worked out from
 * byte counts. serve alternates between writeDue, which sends the answers whose time has come, and
 * take, which reads requests and queues them with their due times. An answer is built twice: in
 * take for its length on the wire, and in writeDue with the stamps of the moment. The two also
 * share freed_at_ns, where writeDue notes when a stamped answer went out and take uses that to
 * time the next bench request.
 */
#include "bench/PacedLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "bench/DeviceLoop.h"

namespace {

constexpr int WRITE_WAIT_MS = 1000;

// Stores the low byte first: 0x01020304 becomes 04 03 02 01.
void putWord(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Goes on after partial writes. When the descriptor has no room it waits up to WRITE_WAIT_MS for
// some, and a wait that runs out counts as failure.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd watched = {fd, POLLOUT, 0};
            if (poll(&watched, 1, WRITE_WAIT_MS) <= 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

bool PacedLoop::isBenchRequest(const uint8_t* packet, size_t size) {
    return size >= DeviceLoop::HEAD_SIZE && packet[5] == 0x03 && packet[6] == 0x01 &&
           packet[7] == 0x07;
}

int64_t PacedLoop::nowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Cut to 32 bits, the value wraps after about 71 minutes; unsigned subtraction of two stamps still
// gives the right distance across one wrap.
uint32_t PacedLoop::nowMicros() {
    return static_cast<uint32_t>(nowNs() / 1000);
}

size_t PacedLoop::build(const Pending& pending, int serial_number, uint8_t* wire) {
    char serial[16];
    std::snprintf(serial, sizeof(serial), "BN%05d", serial_number);
    uint8_t packet[DeviceLoop::ANSWER_ROOM];
    size_t length =
        DeviceLoop::answerPacket(pending.request.data(), pending.request.size(), serial, packet);
    if (isBenchRequest(pending.request.data(), pending.request.size())) {
        // The stamps fill bytes 8 to 15 and the length becomes 16, whatever answerPacket returned.
        // This has to come before framing, which escapes stamp bytes like any others.
        putWord(packet + STAMP_OFFSET, nowMicros());
        putWord(packet + STAMP_OFFSET + 4, pending.turnaround_us);
        length = STAMPED_SIZE;
    }
    return SlipFrames::frame(packet, length, wire);
}

size_t PacedLoop::wireSize(const std::vector<uint8_t>& request, int serial_number) {
    // The stamps are not known yet; an escape more or less in them moves the answer by one
    // byte time, which evens out over the run.
    const Pending probe{0, request, 0};
    uint8_t wire[2 * DeviceLoop::ANSWER_ROOM + 6];
    return build(probe, serial_number, wire);
}

bool PacedLoop::take(Line& line, int64_t read_ns) {
    uint8_t in[4096];
    const ssize_t n = read(line.fd, in, sizeof(in));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
        // Bytes that one read delivers together are spread out in time: three bytes read at t on
        // an idle line count as received at t + 520833, t + 1041666 and t + 1562499 ns. While
        // earlier bytes are still arriving, new ones line up behind them.
        line.receiver_free_ns = std::max(read_ns, line.receiver_free_ns) + BYTE_NS;
        if (!line.reader.take(in[i])) continue;
        const uint8_t* packet = line.reader.packet();
        Pending pending{0, std::vector<uint8_t>(packet, packet + line.reader.size()), 0};
        // Each bench request uses up the oldest noted write time. Requests that find none, such as
        // those that first fill the window, keep a turnaround of 0.
        if (isBenchRequest(packet, line.reader.size()) && !line.freed_at_ns.empty()) {
            pending.turnaround_us =
                static_cast<uint32_t>((read_ns - line.freed_at_ns.front()) / 1000);
            line.freed_at_ns.pop_front();
        }
        // The answer waits for both the request's last byte and the end of the previous answer. A
        // framed answer of 30 bytes is then due 30 * 520833 ns, about 15.6 ms, later.
        const int64_t start = std::max(line.receiver_free_ns, line.sender_free_ns);
        line.sender_free_ns =
            start + static_cast<int64_t>(wireSize(pending.request, line.serial_number)) * BYTE_NS;
        pending.due_ns = line.sender_free_ns;
        line.answers.push_back(std::move(pending));
    }
    return true;
}

bool PacedLoop::writeDue(Line& line, int64_t now_ns) {
    // Due times only grow along the queue, so the first answer that is not yet due ends the loop.
    while (!line.answers.empty() && line.answers.front().due_ns <= now_ns) {
        uint8_t wire[2 * DeviceLoop::ANSWER_ROOM + 6];
        const Pending& pending = line.answers.front();
        const size_t size = build(pending, line.serial_number, wire);
        if (!writeAll(line.fd, wire, size)) return false;
        if (isBenchRequest(pending.request.data(), pending.request.size())) {
            line.freed_at_ns.push_back(nowNs());
        }
        // pending refers to the front element, so the element is removed only after its last use.
        line.answers.pop_front();
    }
    return true;
}

int PacedLoop::serve(const std::vector<int>& masters) {
    std::vector<Line> lines;
    std::vector<pollfd> watched;
    for (size_t i = 0; i < masters.size(); ++i) {
        lines.push_back(Line{masters[i], SlipFrames(), 0, 0, {}, {}, static_cast<int>(i)});
        watched.push_back({masters[i], POLLIN, 0});
    }
    while (true) {
        int64_t now = nowNs();
        // With no answer queued the loop wakes after one second at the latest.
        int64_t next_due = now + 1000000000;
        for (Line& line : lines) {
            if (!writeDue(line, now)) return 1;
            if (!line.answers.empty()) next_due = std::min(next_due, line.answers.front().due_ns);
        }
        const int64_t wait_ns = std::max<int64_t>(0, next_due - now);
        const timespec timeout = {static_cast<time_t>(wait_ns / 1000000000),
                                  static_cast<long>(wait_ns % 1000000000)};
        // ppoll takes nanoseconds; the whole milliseconds of poll would be coarser than a byte
        // time of about half a millisecond.
        if (ppoll(watched.data(), watched.size(), &timeout, nullptr) < 0 && errno != EINTR) {
            return 1;
        }
        // The clock is read again after the wait, so that incoming bytes are dated by their
        // arrival and not by the start of the sleep.
        now = nowNs();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (watched[i].revents == 0) continue;
            if ((watched[i].revents & POLLIN) == 0 || !take(lines[i], now)) return 1;
        }
    }
}
