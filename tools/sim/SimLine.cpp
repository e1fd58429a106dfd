/*
 * Moves bytes between a terminal and a simulated device. Bytes read go through the codec to take,
 * which logs them and passes whole packets to the device; its replies are sent at once or wait in
 * pending until runDue. Everything outgoing ends in queue, which appends to output and flushes as
 * much as the terminal accepts. The caller polls with fd, pollEvents and nextDue, then calls
 * readable, writable and runDue. Once hangUp has cleared open, nothing more is read or written.
 */
#include "sim/SimLine.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/Hex.h"
#include "sim/Words.h"

SimLine::SimLine(std::string label, std::unique_ptr<TermLine> term,
                 std::unique_ptr<FrameCodec> codec, std::unique_ptr<Device> device, PacketLog& log,
                 bool silent, bool loop)
    : name(std::move(label)),
      term(std::move(term)),
      codec(std::move(codec)),
      device(std::move(device)),
      log(log),
      silent(silent),
      loop(loop) {}

// While the read allowance is used up, POLLIN is left out; otherwise poll would return at once,
// again and again, for bytes that may not be read yet. nextDue supplies the wake-up instead.
short SimLine::pollEvents() const {
    const short in = mayRead() ? POLLIN : 0;
    return output.empty() ? in : static_cast<short>(in | POLLOUT);
}

// At most a tenth of a second's worth is saved up, so that a paced line never reads in bursts.
void SimLine::refillAllowance(std::int64_t now_ms) {
    if (read_rate == 0) return;
    const auto rate = static_cast<double>(read_rate);
    // At 1000 bytes a second, 20 ms add 20 bytes and the cap is 100. At 5 a second a tenth would
    // be 0.5, so the cap is raised to 1; below that mayRead could never become true.
    read_allowance += static_cast<double>(now_ms - allowance_ms) * rate / 1000.0;
    read_allowance = std::min(read_allowance, std::max(1.0, rate / 10.0));
    allowance_ms = now_ms;
}

// Reads until the terminal has nothing left, the allowance is spent or the line closes. With no
// read rate the usual way out is EAGAIN, so a blocking descriptor would stall the caller here.
void SimLine::readable(std::int64_t now_ms) {
    std::uint8_t buffer[4096];
    refillAllowance(now_ms);
    while (open && mayRead()) {
        std::size_t wanted = sizeof buffer;
        // mayRead has ensured an allowance of at least 1, so wanted is never 0; a read of 0 bytes
        // would return 0 and be taken for end of file.
        if (read_rate > 0) wanted = std::min(wanted, static_cast<std::size_t>(read_allowance));
        ssize_t n = read(term->fd(), buffer, wanted);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            hangUp(n == 0 ? "end of file" : std::strerror(errno));
            return;
        }
        if (read_rate > 0) read_allowance -= static_cast<double>(n);
        // The raw bytes go back before decoding, so noise and broken frames are looped too.
        // Decoding still follows, for the log.
        if (loop) {
            Bytes looped(buffer, buffer + n);
            log.packet(name, "loop", looped, "");
            queue(looped);
        }
        std::vector<Decoded> found;
        codec->decode(buffer, static_cast<std::size_t>(n), found);
        for (const Decoded& decoded : found) {
            take(decoded, now_ms);
        }
    }
}

void SimLine::take(const Decoded& decoded, std::int64_t now_ms) {
    switch (decoded.kind) {
        case Decoded::Kind::NOISE:
            log.packet(name, "noise", decoded.bytes, "");
            return;
        case Decoded::Kind::BAD_FRAME:
            log.packet(name, "bad", decoded.bytes, decoded.note);
            return;
        case Decoded::Kind::FRAME:
            break;
    }
    std::string what = device->describe(decoded.bytes);
    // The device does not get the packet at all here, so its state stays as it was.
    if (loop || silent) {
        log.packet(name, "rx", decoded.bytes, what + (loop ? " (looped)" : " (silent)"));
        return;
    }
    log.packet(name, "rx", decoded.bytes, what);
    std::vector<Reply> replies;
    device->receive(decoded.bytes, now_ms, replies);
    schedule(replies, now_ms);
}

void SimLine::schedule(std::vector<Reply>& replies, std::int64_t now_ms) {
    for (Reply& reply : replies) {
        if (reply.delay_ms <= 0) {
            send(reply.packet, reply.what);
            continue;
        }
        std::int64_t due = now_ms + reply.delay_ms;
        auto place = pending.begin();
        // Passing over equal times keeps the order of arrival: with replies due at 100 and 200, a
        // new one for 200 goes last and one for 150 between them.
        while (place != pending.end() && place->due_ms <= due) {
            ++place;
        }
        pending.insert(place, Pending{due, std::move(reply)});
    }
}

std::optional<std::int64_t> SimLine::nextDue() const {
    std::optional<std::int64_t> due;
    if (!pending.empty()) due = pending.front().due_ms;
    // mayRead is false only with a nonzero read_rate, so the division is sound. At 100 bytes a
    // second and an allowance of 0.5, the missing half byte takes 5 ms; the extra 1 makes up for
    // the fraction the cast cuts off.
    if (open && !mayRead()) {
        const auto refilled = allowance_ms + 1 +
                              static_cast<std::int64_t>((1.0 - read_allowance) * 1000.0 /
                                                        static_cast<double>(read_rate));
        due = due ? std::min(*due, refilled) : refilled;
    }
    return due;
}

void SimLine::runDue(std::int64_t now_ms) {
    refillAllowance(now_ms);
    while (!pending.empty() && pending.front().due_ms <= now_ms) {
        // The reply is moved out and popped before sending, because a failed write reaches hangUp,
        // which clears pending.
        Reply reply = std::move(pending.front().reply);
        pending.pop_front();
        // Replies scheduled before the line fell silent or began looping are discarded when due,
        // not kept for later.
        if (silent || loop) {
            log.packet(name, "dropped", reply.packet, reply.what);
        } else {
            send(reply.packet, reply.what);
        }
    }
}

void SimLine::send(const Bytes& packet, const std::string& what) {
    log.packet(name, "tx", packet, what);
    queue(codec->encode(packet));
}

void SimLine::queue(const Bytes& wire) {
    if (!open) {
        return;
    }
    // The whole piece is dropped rather than cut, so a full buffer never leaves half a frame on
    // the line. With 65530 bytes waiting, 6 more fit and 7 do not.
    if (output.size() + wire.size() > MAX_OUTPUT) {
        log.note(name, "line full, dropped " + std::to_string(wire.size()) + " bytes");
        return;
    }
    output.insert(output.end(), wire.begin(), wire.end());
    flush();
}

void SimLine::writable() {
    flush();
}

void SimLine::flush() {
    while (open && !output.empty()) {
        ssize_t n = write(term->fd(), output.data(), output.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n < 0) {
            hangUp(std::strerror(errno));
            return;
        }
        output.erase(output.begin(), output.begin() + n);
    }
}

// Clearing open also ends the loops in readable and flush, which test it on each round.
void SimLine::hangUp(const std::string& why) {
    log.note(name, "line closed: " + why);
    open = false;
    output.clear();
    pending.clear();
}

bool SimLine::readSwitch(const std::string& args, bool& value) {
    if (args == "on" || args == "off") {
        value = args == "on";
        return true;
    }
    return false;
}

bool SimLine::execute(const Command& command, std::int64_t now_ms, std::string& error) {
    if (command.verb == "silent" || command.verb == "loop") {
        if (!readSwitch(command.args, command.verb == "silent" ? silent : loop)) {
            error = command.verb + " wants on or off";
            return false;
        }
        return true;
    }
    if (command.verb == "read-rate") {
        std::optional<std::int64_t> rate = Words::number(command.args, 0, 100000000);
        if (!rate) {
            error = "read-rate wants bytes a second, 0 for no limit";
            return false;
        }
        // Starting from zero at this moment keeps time before the command from counting as
        // allowance.
        read_rate = *rate;
        read_allowance = 0;
        allowance_ms = now_ms;
        return true;
    }
    if (command.verb == "send" || command.verb == "raw") {
        std::optional<Bytes> bytes = Hex::parse(command.args);
        if (!bytes || bytes->empty()) {
            error = command.verb + " wants bytes in hexadecimal";
            return false;
        }
        if (command.verb == "send") {
            send(*bytes, "on command");
        } else {
            // Raw bytes bypass the codec, which allows malformed frames to be put on the line.
            log.packet(name, "raw", *bytes, "");
            queue(*bytes);
        }
        return true;
    }
    std::vector<Reply> replies;
    if (!device->command(command.verb, command.args, now_ms, replies, error)) {
        return false;
    }
    // Replies to a command leave now, whatever their delay_ms, and even while the line is silent.
    for (Reply& reply : replies) {
        send(reply.packet, reply.what);
    }
    return true;
}
