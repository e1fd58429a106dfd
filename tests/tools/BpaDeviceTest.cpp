/*
 * Checks the simulated power controller against tables of requests and commands, comparing its
 * replies as hex text. Each case builds a new device at time 0, so pending refusals, a boot time
 * or a changed answer cannot leak into the next one. The time is passed in as a number, which lets
 * the boot phase be tested without waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/BpaDevice.h"
#include "sim/Hex.h"

namespace {

Bytes hex(const std::string& text) {
    return Hex::parse(text).value();
}

// Only the packet bytes are compared; the delay of a reply plays no part in these tests.
std::vector<std::string> packets(const std::vector<Reply>& replies) {
    std::vector<std::string> out;
    for (const Reply& reply : replies) {
        out.push_back(Hex::format(reply.packet));
    }
    return out;
}

struct Case {
    const char* name;
    const char* answer;    // the --answer of the device
    std::int64_t boot_ms;  // the --boot-ms of the device, which starts at time 0
    int nacks;             // the --nack of the device
    std::int64_t now_ms;   // when the request comes
    std::vector<const char*> requests;
    std::vector<std::string> replies;
};

// Every reply repeats the request's sequence number in its second byte. The end of booting is
// exclusive: with 5000 ms a request at 4999 gets 53 and one at 5000 gets 5B. With two refusals
// pending, pass-throughs 07 and 08 get 52 and 09 gets 5B; a no-op is not refused and does not use
// a refusal up.
const Case CASES[] = {
    {"no-op gets ACK and a good response", "none", 0, 0, 0, {"0A 03"}, {"5B 03", "00 03"}},
    {"poll gets ACK and a good response", "none", 0, 0, 0, {"90 04"}, {"5B 04", "00 04"}},
    {"everything refused while booting",
     "ok",
     5000,
     0,
     4999,
     {"0A 03", "54 04 01"},
     {"53 03", "53 04"}},
    {"booting is over", "ok", 5000, 0, 5000, {"0A 03"}, {"5B 03", "00 03"}},
    {"pass-through gets ACK and a good response",
     "ok",
     0,
     0,
     0,
     {"54 07 01 02"},
     {"5B 07", "00 07"}},
    {"pass-through acknowledged only", "ack", 0, 0, 0, {"54 07 01 02"}, {"5B 07"}},
    {"fixed response carries the sequence number",
     "4A 00 11",
     0,
     0,
     0,
     {"54 07 01 02"},
     {"5B 07", "4A 07 11"}},
    {"pass-through echoed", "echo", 0, 0, 0, {"54 07 01 02"}, {"54 07 01 02"}},
    {"pass-through not answered", "none", 0, 0, 0, {"54 07 01 02"}, {}},
    {"the next N pass-throughs are refused as busy",
     "ack",
     0,
     2,
     0,
     {"54 07", "54 08", "54 09"},
     {"52 07", "52 08", "5B 09"}},
    {"refusals spare the no-op", "ack", 0, 1, 0, {"0A 03", "54 04"}, {"5B 03", "00 03", "52 04"}},
    {"a one-byte packet is not a request", "ok", 0, 0, 0, {"0A"}, {}},
};

TEST(BpaDevice, AnswersRequests) {
    for (const Case& c : CASES) {
        DeviceSettings settings;
        std::string error;
        // The length passed is one past the index of the sequence number, so that a fixed answer
        // reaches that byte: 4A 00 11 in answer to 54 07 goes out as 4A 07 11.
        ASSERT_TRUE(
            Answer::parse(c.answer, true, BpaDevice::BPA_SEQUENCE_NO + 1, settings.answer, error))
            << c.name;
        settings.boot_ms = c.boot_ms;
        settings.nack_count = c.nacks;
        BpaDevice device(settings, 0);
        std::vector<Reply> replies;
        for (const char* request : c.requests) {
            device.receive(hex(request), c.now_ms, replies);
        }
        EXPECT_EQ(packets(replies), c.replies) << c.name;
    }
}

struct CommandCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> commands;
    bool accepted;                     // of the last command
    std::vector<std::string> replies;  // to the commands, then to a pass-through 54 05 at time 10
};

// A refused command leaves the device as it was, so the pass-through afterwards still gets the
// default 5B 05 and 00 05. A boot of 11 ms from time 0 still covers the request at time 10; with
// 10 ms it would already be over.
const CommandCase COMMANDS[] = {
    {"event", {{"event", "01 02"}}, true, {"7B 01 01 02", "5B 05", "00 05"}},
    {"refusal with a code", {{"nack", "1 57"}}, true, {"57 05"}},
    {"refusal code out of range", {{"nack", "1 59"}}, false, {"5B 05", "00 05"}},
    {"boot from now", {{"boot", "11"}}, true, {"53 05"}},
    {"answer changed", {{"answer", "ack"}}, true, {"5B 05"}},
    {"delay changed", {{"delay", "x"}}, false, {"5B 05", "00 05"}},
    {"console output is no power-controller command",
     {{"console", "1 1 a"}},
     false,
     {"5B 05", "00 05"}},
};

TEST(BpaDevice, RunsCommands) {
    for (const CommandCase& c : COMMANDS) {
        BpaDevice device(DeviceSettings{}, 0);
        std::vector<Reply> replies;
        std::string error;
        bool accepted = false;
        for (const auto& [verb, args] : c.commands) {
            accepted = device.command(verb, args, 0, replies, error);
        }
        EXPECT_EQ(accepted, c.accepted) << c.name;
        // The request adds to the same list as the commands, so the 7B packet of an event stands
        // before the answers to 54 05.
        device.receive(hex("54 05"), 10, replies);
        EXPECT_EQ(packets(replies), c.replies) << c.name;
    }
}

}  // namespace
