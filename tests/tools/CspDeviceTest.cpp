/*
 * Checks the simulated service processor: its answers to requests, the delay put on them, the
 * commands that change it or make it speak unasked, and its description of a set poll. Replies
 * collect in a list that is compared as hex, so their order and number count as well as their
 * bytes. The device is built anew for each case, which keeps its settings and its event counter
 * independent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/CspDevice.h"
#include "sim/Hex.h"

namespace {

Bytes hex(const std::string& text) {
    return Hex::parse(text).value();
}

// Drops the delay of each reply, which is why the delay test looks at the replies themselves.
std::vector<std::string> packets(const std::vector<Reply>& replies) {
    std::vector<std::string> out;
    for (const Reply& reply : replies) {
        out.push_back(Hex::format(reply.packet));
    }
    return out;
}

struct Case {
    const char* name;
    const char* answer;  // the --answer of the device
    const char* request;
    std::vector<std::string> replies;
};

// The third byte is the sequence number, and it comes back in every reply: the fixed answer AA BB
// CC DD to sequence 08 goes out as AA BB 08 DD. Echo detection has its EC cleared to 00, and a
// pass-through under "ok" returns the first eight of its nine bytes. Polls and the CEC queries are
// answered even under "none", which silences the pass-through.
const Case CASES[] = {
    {"echo detection gets its header back with a good status",
     "ok",
     "80 00 01 00 EC 00 00 00",
     {"80 00 01 00 00 00 00 00"}},
    {"set poll is acknowledged",
     "none",
     "80 00 02 00 00 02 01 23 00 B4 01 01 41 42 00",
     {"80 00 02 00 00 02 01 23"}},
    {"CEC name follows the header",
     "none",
     "80 00 03 00 00 01 01 02",
     {"80 00 03 00 00 01 01 02 53 49 4D 43 45 43"}},
    {"CEC MTMS is type-model and serial, each with a NUL",
     "none",
     "80 00 04 00 00 01 01 03",
     {"80 00 04 00 00 01 01 03 31 32 33 34 2D 35 36 37 00 38 39 41 42 43 44 45 00"}},
    {"poll", "none", "80 00 05 00 00 01 01 23", {"80 00 05 00 00 01 01 23"}},
    {"pass-through gets the head of its request",
     "ok",
     "80 00 06 00 00 01 02 08 01",
     {"80 00 06 00 00 01 02 08"}},
    {"pass-through echoed", "echo", "80 00 07 00 00 01 02 08 01", {"80 00 07 00 00 01 02 08 01"}},
    {"fixed answer carries the request's sequence number",
     "AA BB CC DD",
     "80 00 08 00 00 01 02 08",
     {"AA BB 08 DD"}},
    {"pass-through not answered", "none", "80 00 09 00 00 01 02 08", {}},
    {"partition console input is never answered", "ok", "80 00 0A 00 00 02 06 14 03 01 41", {}},
    {"close console is a pass-through",
     "ok",
     "80 00 0B 00 00 04 03 01 FF",
     {"80 00 0B 00 00 04 03 01"}},
};

TEST(CspDevice, AnswersRequests) {
    for (const Case& c : CASES) {
        DeviceSettings settings;
        std::string error;
        // One past the index of the sequence number: a shorter fixed answer would have no byte to
        // carry it, as with the refused "80 00" in COMMANDS.
        ASSERT_TRUE(
            Answer::parse(c.answer, false, CspDevice::CSP_SEQ_NUM + 1, settings.answer, error))
            << c.name;
        CspDevice device(settings);
        std::vector<Reply> replies;
        device.receive(hex(c.request), 0, replies);
        EXPECT_EQ(packets(replies), c.replies) << c.name;
    }
}

// Both requests meet the same 250 ms setting; the poll is answered with delay 0 and the
// pass-through with 250.
TEST(CspDevice, DelaysOnlyPassThroughAnswers) {
    DeviceSettings settings;
    settings.delay_ms = 250;
    CspDevice device(settings);
    std::vector<Reply> replies;
    device.receive(hex("80 00 05 00 00 01 01 23"), 0, replies);
    device.receive(hex("80 00 06 00 00 01 02 08"), 0, replies);
    // ASSERT rather than EXPECT, because the indexing below needs both replies.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].delay_ms, 0);
    EXPECT_EQ(replies[1].delay_ms, 250);
}

struct CommandCase {
    const char* name;
    const char* verb;
    const char* args;
    bool accepted;
    std::vector<std::string> replies;
};

// A refused command must leave no packet behind. The console text comes in with a backslash and an
// n as two characters and goes out as the single byte 0A, after the 03 01 taken from the numbers
// before it.
const CommandCase COMMANDS[] = {
    {"event with type and data", "event", "08 01", true, {"80 00 00 00 08 05 00 00 00 01 08 01"}},
    {"console output with an escape",
     "console",
     "3 1 hi\\n",
     true,
     {"80 00 00 00 10 00 03 01 68 69 0A"}},
    {"console without a session", "console", "3 hi", false, {}},
    {"event without data", "event", "", false, {}},
    {"power-controller answer refused", "answer", "ack", false, {}},
    {"answer too short for a sequence number", "answer", "80 00", false, {}},
    {"unknown command", "nack", "1", false, {}},
};

TEST(CspDevice, RunsCommands) {
    for (const CommandCase& c : COMMANDS) {
        CspDevice device{DeviceSettings{}};
        std::vector<Reply> replies;
        std::string error;
        EXPECT_EQ(device.command(c.verb, c.args, 0, replies, error), c.accepted) << c.name;
        EXPECT_EQ(packets(replies), c.replies) << c.name;
    }
}

// The counter lives in the device, starts at 1 and rises with each event: the tenth byte goes from
// 01 to 02 while all others stay equal.
TEST(CspDevice, NumbersItsEvents) {
    CspDevice device{DeviceSettings{}};
    std::vector<Reply> replies;
    std::string error;
    device.command("event", "09", 0, replies, error);
    device.command("event", "09", 0, replies, error);
    EXPECT_EQ(packets(replies), (std::vector<std::string>{"80 00 00 00 08 05 00 00 00 01 09",
                                                          "80 00 00 00 08 05 00 00 00 02 09"}));
}

// The timeout is read with its high byte first, 00 B4 being 180, and the console name stops at its
// NUL.
TEST(CspDevice, DescribesTheSetPollRequest) {
    CspDevice device{DeviceSettings{}};
    EXPECT_EQ(device.describe(hex("80 00 02 00 00 02 01 23 00 B4 01 01 41 42 00")),
              "set poll, seq 2, timeout 180 s, report 1, status 1, console \"AB\"");
}

}  // namespace
