/*
 * Matches console answers to requests by the correlator, whose first eight bytes hold a number and
 * whose next eight hold a fixed mark. A request must pass through expect before it is encoded and
 * sent; each message received then goes to take, which settles the matching entry, tallies the
 * answer and records what does not fit. At the end, the faults and the entries still open together
 * show what went wrong.
 */
#include "support/RequestLedger.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t KV_ASYNC = 0xA0;
constexpr size_t MARK_OFFSET = 8;
constexpr uint64_t MARK = 0x5EDB00C5A5EDB00CULL;
constexpr size_t MAX_FAULTS = 20;

std::string kindOf(const ConsoleMessage& message, bool with_error) {
    char text[48];
    if (with_error) {
        std::snprintf(text, sizeof(text), "%02X/%02X error %u", message.major, message.minor,
                      message.payloadWord());
    } else {
        std::snprintf(text, sizeof(text), "%02X/%02X", message.major, message.minor);
    }
    return text;
}

}  // namespace

void RequestLedger::expect(ConsoleMessage& request, std::vector<Outcome> allowed) {
    const uint64_t number = next_number++;
    std::memcpy(request.corr.data(), &number, sizeof(number));
    std::memcpy(request.corr.data() + MARK_OFFSET, &MARK, sizeof(MARK));
    open[number] = {std::move(allowed), std::chrono::steady_clock::now()};
}

bool RequestLedger::take(const ConsoleMessage& message) {
    uint64_t mark = 0;
    std::memcpy(&mark, message.corr.data() + MARK_OFFSET, sizeof(mark));
    if (message.major == KV_ASYNC || mark != MARK) return false;
    uint64_t number = 0;
    std::memcpy(&number, message.corr.data(), sizeof(number));
    auto found = open.find(number);
    if (found == open.end()) {
        fault("answer " + kindOf(message, message.length == 4) + " to request " +
              std::to_string(number) + ", which was not waiting");
        return true;
    }
    const Open& request = found->second;
    bool allowed = false;
    bool with_error = false;
    for (const Outcome& outcome : request.allowed) {
        if (outcome.major != message.major || outcome.minor != message.minor) continue;
        // An outcome with an error code needs a four-byte payload holding that code; a mismatch
        // moves on, as a later outcome may allow the same opcodes with another code.
        if (outcome.error != Outcome::ANY &&
            (message.length != 4 || message.payloadWord() != outcome.error)) {
            continue;
        }
        allowed = true;
        // The tally shows the code only where the outcome named one: {0x40, 0x59, 1003} counts as
        // "40/59 error 1003", with ANY as "40/59".
        with_error = outcome.error != Outcome::ANY;
        break;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - request.sent);
    if (waited > slowest_answer) slowest_answer = waited;
    if (!allowed) {
        fault("request " + std::to_string(number) + " got the answer " +
              kindOf(message, message.length == 4) + ", which it may not get");
    }
    ++kinds[kindOf(message, with_error)];
    ++answered_count;
    // A wrong answer settles the request too, so a second one with its number is reported as not
    // waiting. `request` refers into this entry and must not be used afterwards.
    open.erase(found);
    return true;
}

long RequestLedger::count(const std::string& kind) const {
    auto found = kinds.find(kind);
    return found == kinds.end() ? 0 : found->second;
}

std::string RequestLedger::tallyText() const {
    std::string text;
    for (const auto& [kind, number] : kinds) {
        text += (text.empty() ? "" : ", ") + kind + ": " + std::to_string(number);
    }
    return text + (text.empty() ? "" : "; ") + std::to_string(open.size()) + " waiting";
}

void RequestLedger::fault(const std::string& text) {
    if (fault_list.size() < MAX_FAULTS) fault_list.push_back(text);
    // The twentieth fault brings this note along, and at 21 entries neither test holds, so a flood
    // of faults cannot grow the list.
    if (fault_list.size() == MAX_FAULTS) fault_list.push_back("(further faults not kept)");
}
