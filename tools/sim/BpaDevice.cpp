/*
 * Simulates a power controller that answers each packet by a fixed order of checks: too short,
 * booting, no-operation or poll, then pass-through. In pass-through, refusals still owed come
 * before the configured answer. The run-time commands change the same boot time, refusal count and
 * answer that these checks read, so they take effect from the next packet.
 */
#include "sim/BpaDevice.h"

#include <cstdio>

#include "sim/Hex.h"
#include "sim/Words.h"

namespace {

std::string codeText(std::uint8_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", code);
    return text;
}

}  // namespace

// The boot period is kept as an end time: with boot_ms 0 it is over at once, because receive tests
// for strictly less.
BpaDevice::BpaDevice(const DeviceSettings& settings, std::int64_t now_ms)
    : Device(settings.answer, settings.delay_ms),
      boot_until_ms(now_ms + settings.boot_ms),
      nacks_left(settings.nack_count) {}

void BpaDevice::receive(const Bytes& packet, std::int64_t now_ms, std::vector<Reply>& replies) {
    // Both the command and the sequence number must be there, so at least two bytes are needed.
    if (packet.size() <= BPA_SEQUENCE_NO) {
        return;
    }
    std::uint8_t seq = packet[BPA_SEQUENCE_NO];
    // Comes before the refusal count, so packets refused while booting do not use it up.
    if (now_ms < boot_until_ms) {
        replies.push_back({{BPA_NACK_BOOT_STATE, seq}, 0, "NACK, booting"});
        return;
    }
    std::uint8_t command = packet[BPA_COMMAND];
    if (command == BPA_NOP || command == BPA_POLL) {
        // The ACK goes first and the result second; neither waits for delay_ms, which applies to
        // pass-through answers.
        replies.push_back({{BPA_ACK, seq}, 0, "ACK"});
        replies.push_back({{BPA_SUCCESSFUL, seq}, 0, "good response"});
        return;
    }
    passThrough(packet, replies);
}

void BpaDevice::passThrough(const Bytes& request, std::vector<Reply>& replies) {
    std::uint8_t seq = request[BPA_SEQUENCE_NO];
    // After "nack 2" the next two pass-through requests are refused and the third gets the
    // configured answer. No-operation and poll requests never count.
    if (nacks_left > 0) {
        --nacks_left;
        replies.push_back({{nack_code, seq}, delay_ms, "NACK " + codeText(nack_code)});
        return;
    }
    switch (answer.mode) {
        case Answer::Mode::OK:
            replies.push_back({{BPA_ACK, seq}, delay_ms, "ACK"});
            replies.push_back({{BPA_SUCCESSFUL, seq}, delay_ms, "good response"});
            break;
        case Answer::Mode::ACK:
            replies.push_back({{BPA_ACK, seq}, delay_ms, "ACK"});
            break;
        case Answer::Mode::ECHO:
            // The request goes back alone, with no ACK in front.
            replies.push_back({request, delay_ms, "echo"});
            break;
        case Answer::Mode::FIXED: {
            Bytes fixed = answer.fixed;
            // Works on a copy, so the stored answer stays as configured. The index needs two
            // bytes, which the "answer" command enforces through minimumFixedAnswer.
            fixed[BPA_SEQUENCE_NO] = seq;
            replies.push_back({{BPA_ACK, seq}, delay_ms, "ACK"});
            replies.push_back({std::move(fixed), delay_ms, "response, fixed"});
            break;
        }
        case Answer::Mode::NONE:
            break;
    }
}

std::string BpaDevice::describe(const Bytes& packet) const {
    if (packet.size() <= BPA_SEQUENCE_NO) {
        return "short packet";
    }
    std::string seq = ", seq " + std::to_string(packet[BPA_SEQUENCE_NO]);
    switch (packet[BPA_COMMAND]) {
        case BPA_NOP:
            return "no-op" + seq;
        case BPA_POLL:
            return "poll" + seq;
        default:
            return "command " + codeText(packet[BPA_COMMAND]) + seq + ", " +
                   std::to_string(packet.size() - 2) + " data bytes";
    }
}

bool BpaDevice::command(const std::string& verb, const std::string& args, std::int64_t now_ms,
                        std::vector<Reply>& replies, std::string& error) {
    if (verb == "event") {
        std::optional<Bytes> body = Hex::parse(args);
        if (!body) {
            error = "event wants its data in hexadecimal";
            return false;
        }
        // Events have their own counter in byte 1: the first carries 1, and after 255 it wraps to
        // 0.
        Bytes packet{BPA_ASYNCH, ++event_count};
        packet.insert(packet.end(), body->begin(), body->end());
        replies.push_back({std::move(packet), 0, "power event"});
        return true;
    }
    if (verb == "nack") {
        auto [count_word, code_word] = Words::split(args);
        std::optional<std::int64_t> count = Words::number(count_word, 0, 1000000);
        std::optional<Bytes> code = Hex::parse(code_word);
        // The code is optional, but at most one byte from 0x51 to 0x58. Nothing is stored until
        // both words have passed.
        if (!count || !code || code->size() > 1 ||
            (code->size() == 1 &&
             (code->front() < BPA_NACK_COMM_ERROR || code->front() > BPA_NACK_RECEIVE_OVERRUN))) {
            error = "nack wants a count and, if any, a code from 51 to 58";
            return false;
        }
        nacks_left = static_cast<int>(*count);
        // "nack 3" refuses with busy, "nack 3 55" with 0x55; "nack 0" cancels refusals still owed.
        nack_code = code->empty() ? BPA_NACK_BUSY : code->front();
        return true;
    }
    if (verb == "boot") {
        std::optional<std::int64_t> ms = Words::number(args, 0, 3600000);
        if (!ms) {
            error = "boot wants a number of milliseconds";
            return false;
        }
        // Counted from the moment of the command and replacing the old end, so "boot 0" ends a
        // running boot period.
        boot_until_ms = now_ms + *ms;
        return true;
    }
    return Device::command(verb, args, now_ms, replies, error);
}
