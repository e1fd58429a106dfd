// The power controller at the far end of its line, and its acknowledge discipline.

#include <sys/socket.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "World.h"
#include "serial/BpaClient.h"
#include "support/FrozenClock.h"

namespace steps {

void World::powerReply(int how) {
    if (power.far < 0) return;
    Controller& c = power;
    const Bytes& frame = c.on_line;
    const uint8_t sequence = frame.size() > 1 ? frame[1] : 0;
    Bytes response = {0x00, sequence};
    if (frame.size() >= 6) response.insert(response.end(), frame.begin() + 2, frame.begin() + 6);
    const bool open = c.written_at >= 0;
    switch (how % 6) {
        case 0:
            toPower({0x5B, sequence});
            if (open) ackSeen();
            break;
        case 1:
            toPower({static_cast<uint8_t>(0x51 + (how / 6) % 8), sequence});
            if (open) nackSeen();
            break;
        case 2:
            toPower(response);
            if (open) c.written_at = -1;
            break;
        case 3:
            // A response follows the ACK only for a frame that still awaits one: after the
            // ACK that answers a frame the next request is on the line at once, and a
            // stray response would be taken for that one's.
            toPower({0x5B, sequence});
            if (open) ackSeen();
            if (!c.data || c.written_at < 0) break;
            toPower(response);
            if (c.written_at >= 0) c.written_at = -1;
            break;
        case 4:
            if (frame.empty()) return;
            toPower(frame);
            // Awaited as the response, the echo is taken for it; before its ACK it makes
            // the client give the line up.
            if (open && c.data && c.acked) c.written_at = -1;
            break;
        default:
            toPower({static_cast<uint8_t>(how % 2 == 0 ? 0x7B : 0x7A), 0, 1, 2});
            break;
    }
}

void World::powerLine() {
    if (power.far >= 0) {
        close(power.far);
        power.far = -1;
    } else {
        powerBack();
    }
}

void World::powerBack() {
    if (power.far >= 0) return;
    if (power.id != 0 && manager.isClientAlive(power.id)) return;
    closeGonePower();
    const std::array<int, 2> fds = socketPair();
    power = Controller{};
    power.far = fds[1];
    power.near = fds[0];
    auto client = std::make_unique<BpaClient>(manager, global, lced, powerVport(), fds[0]);
    BpaClient* bpa = client.get();
    io_watch.addReadFd(fds[0]);
    power.id = manager.addClient(std::move(client));
    bpa->startBpaDetection();
    run();
    toPower({0x53, 0});  // the booting NACK brings the line up
    power.written_at = -1;
    run();
}

void World::powerTimers() {
    Controller& c = power;
    const auto timed_out = [&] {
        return c.last_write >= 0 &&
               now_hundredths - c.last_write > static_cast<long>(BpaClient::MSG_TIME_OUT);
    };
    if (c.paused_at >= 0) {
        if (now_hundredths - c.paused_at > BpaClient::SEND_WAIT_TIME) return;
        if (timed_out()) {
            c.paused_at = -1;
            c.nack_retries = 0;
            c.last_write = -1;
        }
        return;
    }
    if (c.written_at >= 0 && timed_out()) {
        c.written_at = -1;
        c.last_write = -1;
        if (c.pass_through) c.nack_retries = 0;
    }
}

void World::toPower(const Bytes& payload) {
    const Bytes wire = sosiFrame(payload);
    size_t done = 0;
    while (done < wire.size()) {
        const ssize_t n = write(power.far, wire.data() + done, wire.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void World::ackSeen() {
    power.nack_retries = 0;
    if (power.data && !power.acked) {
        power.acked = true;
    } else {
        power.written_at = -1;
    }
}

void World::nackSeen() {
    Controller& c = power;
    if (c.data && c.acked) return;  // a spurious NACK: the response is still awaited
    c.written_at = -1;
    if (c.on_line.size() < 6) return;  // the client's own NOP
    if (c.nack_retries + 1 < BpaClient::NACK_RETRY_LIMIT) {
        c.paused_at = now_hundredths;
        c.retried = getWord(c.on_line.data() + 2);
    } else {
        c.paused_at = -1;
        c.refused = getWord(c.on_line.data() + 2);
    }
    ++c.nack_retries;
}

void World::closeGonePower() {
    if (power.near < 0 || manager.isClientAlive(power.id)) return;
    close(power.near);
    power.near = -1;
}

bool World::readPower() {
    Controller& c = power;
    if (c.far < 0) return false;
    const size_t before = c.received.size();
    const bool open = drain(c.far, c.received);
    const bool moved = c.received.size() != before;
    Bytes& in = c.received;
    while (true) {
        // F9, two length bytes, the payload, two checksum bytes; an F9 inside is doubled.
        std::vector<uint8_t> plain;
        size_t at = 1;
        bool whole = !in.empty();
        auto next = [&](uint8_t& byte) {
            if (at >= in.size()) return false;
            byte = in[at++];
            if (byte != 0xF9) return true;
            if (at >= in.size()) return false;
            ++at;
            return true;
        };
        uint8_t high = 0, low = 0;
        whole = whole && next(high) && next(low);
        const int length = high << 8 | low;
        for (int i = 0; whole && i < length + 2; ++i) {
            uint8_t byte = 0;
            whole = next(byte);
            if (whole && i < length) plain.push_back(byte);
        }
        if (!whole) break;
        in.erase(in.begin(), in.begin() + static_cast<long>(at));
        powerFrame(plain);
    }
    if (!open) {
        close(c.far);
        c.far = -1;
        return true;
    }
    return moved;
}

void World::powerFrame(const Bytes& payload) {
    Controller& c = power;
    if (c.written_at >= 0 &&
        now_hundredths - c.written_at < static_cast<long>(BpaClient::MSG_TIME_OUT))
        invariantBroken("the power controller was sent a frame while one was unanswered");
    if (c.paused_at >= 0 && payload.size() >= 6) {
        if (now_hundredths - c.paused_at < BpaClient::SEND_WAIT_TIME - 1)
            invariantBroken("a refused request was written again without its pause");
    }
    if (c.paused_at >= 0 &&
        now_hundredths - c.paused_at < static_cast<long>(BpaClient::MSG_TIME_OUT) &&
        payload.size() >= 6 && getWord(payload.data() + 2) != c.retried)
        invariantBroken("another request overtook one the controller refused");
    // NACKs are counted for the request on the line: any other frame starts afresh.
    const bool retry =
        c.paused_at >= 0 && payload.size() >= 6 && getWord(payload.data() + 2) == c.retried;
    if (!retry) c.nack_retries = 0;
    c.paused_at = -1;
    bool data = true;
    if (payload.size() >= 6) {
        const uint32_t number = getWord(payload.data() + 2);
        if (!sentToLine(number, 2, powerVport()))
            invariantBroken("a request reached a line it was not sent to");
        // Every write, a retry after a NACK included, gives the request a fresh time-out.
        Request& r = requests[number - 1];
        r.on_line_since = now_hundredths;
        data = r.data;
    } else if (payload.size() != 2 || payload[0] != 0x0A) {
        invariantBroken("a frame on the power line is no request sent");
    }
    c.on_line = payload;
    c.written_at = now_hundredths;
    c.last_write = now_hundredths;
    c.pass_through = payload.size() >= 6;
    c.data = data;
    c.acked = false;
}

}  // namespace steps
