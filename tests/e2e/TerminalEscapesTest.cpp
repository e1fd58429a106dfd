#include <signal.h>

#include <memory>
#include <string>

#include "client/ConsoleClient.h"
#include "support/PeerFixture.h"
#include "support/RawConnection.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedNamespace.h"
#include "support/SimProcess.h"
#include "tools/CtlProcess.h"
#include "tools/JsonReader.h"

namespace {

// A window title, a cleared screen and colour through C1 controls, raw and in UTF-8: what a
// device or a peer console could put on an operator's terminal through korvanctl.
const std::string HOSTILE_NAME =
    "CEC\x1b]0;owned\x07\x1b[2J\xc2\x9b"
    "31m\x9b"
    "1mX";
// The literal is broken after \x9d because a hex escape swallows every hex digit that follows it;
// unbroken, the 0 would become part of the escape.
const std::string HOSTILE_MTMS =
    "7042\x1b[2J*\xc2\x9d"
    "0;x\x07\x85"
    "SN";

bool passesNoControl(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab and newline pass because they lay out ordinary text; a carriage return (0x0D) or an
        // escape (0x1B) fails.
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
        // A C1 control, whether a byte of its own or in UTF-8.
        if (c >= 0x80 && c <= 0x9F && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0xC0))
            return false;
    }
    return true;
}

class TerminalEscapes : public PeerFixture {};

TEST_F(TerminalEscapes, KorvanctlShowsANameAndAnMtmsWithControlsEscaped) {
    const std::string net = "192.0.2.1\n192.0.2.2\n";
    Console& local = addConsole("192.0.2.1", net);
    Console& peer = addConsole("192.0.2.2", net);
    SimProcess device("csp", local.root->file("/sim.log"),
                      {"--name", HOSTILE_NAME, "--mtms", "9999-AB1*SN123", "--link",
                       local.root->file("/dev/dg/epca/ttyD0")});
    start("192.0.2.1");

    std::unique_ptr<CtlProcess> watch;
    {
        ScopedNamespace inside(local.ns_path);
        ASSERT_TRUE(inside.entered());
        watch = std::make_unique<CtlProcess>(std::vector<std::string>{"watch"});
    }
    ASSERT_TRUE(watch->waitForOutput("REG_MASK_RESPONSE")) << watch->err;
    // A daemon refuses such an MTMS in its own settings; a peer console that runs something
    // else may still send it, so the test plays that peer on the wire.
    RawConnection hostile_peer;
    {
        ScopedNamespace inside(peer.ns_path);
        ASSERT_TRUE(inside.entered() && hostile_peer.connectTo("192.0.2.1", 8899));
    }
    ConsoleMessage mtms_async;
    mtms_async.major = 0xA0;
    mtms_async.minor = 0x80;
    mtms_async.payload.assign(HOSTILE_MTMS.begin(), HOSTILE_MTMS.end());
    mtms_async.payload.push_back(0);
    // Between peers every message carries the 24-byte trailer, marked in the header; its
    // first word says the message is an announcement (0x13).
    mtms_async.internal_use = 1;
    std::vector<uint8_t> wire = mtms_async.encode();
    const uint8_t announcement[24] = {0x13};
    wire.insert(wire.end(), announcement, announcement + sizeof(announcement));
    ASSERT_TRUE(hostile_peer.send(wire));

    ScopedEnvironment environment({{"KORVAN_ROOT", local.root->path()}});
    std::string text;
    ASSERT_TRUE(eventually([&] {
        CtlProcess status({"status"});
        status.wait();
        text = status.out;
        return text.find("\\x1b]0;owned\\x07") != std::string::npos &&
               text.find("7042\\x1b[2J") != std::string::npos;
    })) << text;
    EXPECT_TRUE(passesNoControl(text)) << text;
    EXPECT_NE(text.find("\\u009b31m\\x9b1mX"), std::string::npos) << text;
    EXPECT_NE(text.find("\\u009d0;x\\x07\\x85SN"), std::string::npos) << text;

    CtlProcess json({"status", "--json"});
    ASSERT_EQ(json.wait(), 0) << json.err;
    const auto snapshot = JsonReader::parse(json.out);
    ASSERT_TRUE(snapshot) << json.out;
    EXPECT_EQ((*snapshot)["lines"].items[0]["device"]["name"].text, HOSTILE_NAME);
    EXPECT_EQ((*snapshot)["peers"].items[0]["mtms"].text, HOSTILE_MTMS);

    {
        ScopedNamespace inside(local.ns_path);
        CtlProcess mtms({"mtms", "192.0.2.2"});
        EXPECT_EQ(mtms.wait(), 0) << mtms.err;
        EXPECT_NE(mtms.out.find("192.0.2.2: 7042\\x1b[2J*"), std::string::npos) << mtms.out;
        EXPECT_TRUE(passesNoControl(mtms.out)) << mtms.out;
    }

    // The device's going shows in the watch, as does everything announced meanwhile.
    device.kill();
    EXPECT_TRUE(watch->waitForOutput("CSP_DOWN_ASYNC", 15000)) << watch->out;
    watch->signal(SIGINT);
    watch->wait();
    EXPECT_TRUE(passesNoControl(watch->out)) << watch->out;
    EXPECT_TRUE(passesNoControl(watch->err)) << watch->err;
}

}  // namespace
