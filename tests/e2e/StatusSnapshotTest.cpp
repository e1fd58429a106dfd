/*
 * End-to-end tests that run a real daemon against simulated devices or peer consoles in a
 * temporary root, then check what it publishes about itself. Each test lays out its lines and
 * configuration files first, starts the daemons, then polls the status snapshot with predicates
 * until a wanted state appears or a timeout ends the wait. Once a state is reached, the same facts
 * are checked in other outputs: the korvanctl text, the metrics file, the trace and standard
 * error. Later steps build on the state left by earlier ones, so their order matters.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/DeviceFixture.h"
#include "support/PeerFixture.h"
#include "support/Pty.h"
#include "support/StatusFiles.h"

namespace {

using Json = StatusFiles::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* STATUS_FILE = StatusFiles::STATUS_FILE;
constexpr const char* METRICS_FILE = StatusFiles::METRICS_FILE;

// Timeouts passed to these helpers are in milliseconds. waitForSnapshot hands back the matching
// snapshot as an optional, for further checks on the same data; reaches only answers whether a
// match came in time.
const auto waitForSnapshot = StatusFiles::waitForSnapshot;
const auto reaches = StatusFiles::reaches;
const auto lineNamed = StatusFiles::lineNamed;
const auto lineIs = StatusFiles::lineIs;
const auto runProgram = StatusFiles::runProgram;

class StatusSnapshot : public DeviceFixture {};

TEST_F(StatusSnapshot, LinesShowProbingUpDownAndReservedWithinTwoSeconds) {
    const std::string device_line = "/dev/dg/epca/ttyD0";
    const std::string silent_line = "/dev/dg/epca/ttyD1";
    const std::string reserved_line = "/dev/dg/epca/ttyD2";
    SimProcess& sim = addSim("csp", {"--mtms", "9999-AB1*SN123", "--name", "CEC-ONE"}, 0);
    // Nothing in the test answers on this pseudo-terminal, so the daemon's probes get no reply and
    // the line has to move through the probing states.
    Pty silent;
    std::filesystem::create_symlink(silent.slaveName(), root.file(silent_line));
    Pty reserved;
    std::filesystem::create_symlink(reserved.slaveName(), root.file(reserved_line));
    // Written before the daemon starts, so that the line is already reserved in the first snapshot
    // checked below.
    root.write("/opt/qorv/data/TarvikTTYConfig", reserved_line + "\n");
    ASSERT_TRUE(startDaemon().waitReady());

    auto up = waitForSnapshot(root, lineIs(device_line, "up", "csp"), 15000);
    ASSERT_TRUE(up.has_value());
    // The reference points into the snapshot held by up, so up must stay alive and unchanged while
    // device is used.
    const Json& device = *lineNamed(*up, device_line);
    EXPECT_EQ(device["device"]["name"].text, "CEC-ONE");
    EXPECT_EQ(device["device"]["mtms"].text, "9999-AB1*SN123");
    EXPECT_GT(device["counters"]["frames_in"].number, 0);
    EXPECT_GT(device["counters"]["frames_out"].number, 0);
    EXPECT_EQ((*up)["daemon"]["pid"].number, daemon->pid());
    EXPECT_EQ((*up)["daemon"]["mtms"].text, "7042-CR4*CON");
    EXPECT_TRUE(lineIs(reserved_line, "reserved", "")(*up));
    // The silent line moves on by itself while the other line comes up, so this snapshot may catch
    // it still probing as csp or already waiting for its bpa turn. Both are correct; requiring one
    // would make the result depend on timing.
    EXPECT_TRUE(lineIs(silent_line, "probing", "csp")(*up) ||
                lineIs(silent_line, "waiting", "bpa")(*up))
        << (*lineNamed(*up, silent_line))["state"].text;

    // The silent line is given up as a service processor and tried as a power controller.
    EXPECT_TRUE(reaches(root, lineIs(silent_line, "probing", "bpa"), 20000));

    // A pulled adapter: the simulator's end closes its pseudo-terminal, the line itself fails
    // and the device is given up; the snapshot shows the line absent within 2 s of the trace
    // line that marks it.
    sim.kill();
    ASSERT_TRUE(daemon->waitForTrace("CspClient port down", 15000));
    // The clock starts once the trace line is seen, so the time the daemon needs to notice the
    // dead line, allowed up to 15 s above, does not count towards the 2 s.
    const auto seen_down = Clock::now();
    auto down = waitForSnapshot(root, lineIs(device_line, "absent", ""), 2000);
    ASSERT_TRUE(down.has_value());
    EXPECT_LE(Clock::now() - seen_down, std::chrono::milliseconds(2000));
    const Json* after = lineNamed(*down, device_line);
    EXPECT_EQ((*after)["state"].text, "absent");

    // The reservation moves to another line: the line it leaves is probed.
    root.write("/opt/qorv/data/TarvikTTYConfig", "/dev/ttyS1\n");
    // Both halves of the move must hold in one snapshot: the old line no longer reserved and
    // /dev/ttyS1 reserved. Any other state is accepted for the old line, since its probing stage
    // depends on when the snapshot is taken.
    EXPECT_TRUE(reaches(
        root,
        [&](const Json& snapshot) {
            const Json* line = lineNamed(snapshot, reserved_line);
            // The null test comes first because lineNamed gives a null pointer when the snapshot
            // has no such line; that counts as not yet reached.
            return line != nullptr && (*line)["state"].text != "reserved" &&
                   lineIs("/dev/ttyS1", "reserved", "")(snapshot);
        },
        10000));
}

TEST_F(StatusSnapshot, KorvanctlPrintsTheTablesAndPromtoolAcceptsTheMetrics) {
    addSim("csp", {"--mtms", "9999-AB1*SN123"}, 0);
    // A USB adapter by its stable name, the longest line name a console shows.
    const std::string by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3MZ1-if00-port0";
    // The directory comes before the simulator, which is given a path inside it for its link.
    std::filesystem::create_directories(root.file("/dev/serial/by-id"));
    SimProcess usb("csp", root.file("/usb-sim.log"),
                   {"--name", "Server-9009-22A-SN7800F2W", "--mtms", "9009-22A*7800F2W", "--link",
                    root.file(by_id)});
    root.write("/opt/qorv/data/korvan.lines", by_id + "\n");
    ASSERT_TRUE(startDaemon().waitReady());
    ASSERT_TRUE(
        waitForSnapshot(root, lineIs("/dev/dg/epca/ttyD0", "up", "csp"), 15000).has_value());
    ASSERT_TRUE(waitForSnapshot(root, lineIs(by_id, "up", "csp"), 15000).has_value());
    // The string relies on shell syntax: a variable set for one command, which points korvanctl at
    // the test's root. Options and redirections are appended to it below.
    const std::string ctl =
        std::string("KORVAN_ROOT=") + root.path() + " " + KORVAN_TOOLS_DIR + "/korvanctl status";
    auto [status, text] = runProgram(ctl);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("/dev/dg/epca/ttyD0"), std::string::npos) << text;
    // The name has 62 characters, so with two spaces and the ten of 0x00000204 the row reaches 74.
    // Adding "  up as csp" would make 85, past the 80 columns, so the state goes on an indented
    // second line. With --wide the same row stays whole.
    EXPECT_NE(text.find(by_id + "  0x00000204\n  up as csp"), std::string::npos) << text;
    EXPECT_NE(text.find("Server-9009-22A-SN7800F2W (9009-22A*7800F2W)"), std::string::npos) << text;
    EXPECT_NE(text.find("9999-AB1*SN123"), std::string::npos) << text;
    // A terminal's 80 columns hold every line; --wide keeps a row on one line.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    auto [wide_status, wide] = runProgram(ctl + " --wide");
    EXPECT_EQ(wide_status, 0) << wide;
    EXPECT_NE(wide.find("0x00000201  up as csp"), std::string::npos) << wide;
    EXPECT_NE(wide.find(by_id + "  0x00000204  up as csp"), std::string::npos) << wide;

    auto [json_status, json] = runProgram(ctl + " --json");
    EXPECT_EQ(json_status, 0);
    auto parsed = JsonReader::parse(json);
    ASSERT_TRUE(parsed.has_value()) << json;
    // The matching process id shows that the JSON describes the daemon started by this test.
    EXPECT_EQ((*parsed)["daemon"]["pid"].number, daemon->pid());

    // GTEST_SKIP returns from the test body, so the steps below, the orderly stop included, run
    // only where promtool can be executed.
    if (access("/usr/bin/promtool", X_OK) != 0) {
        GTEST_SKIP() << "promtool is not installed (package prometheus)";
    }
    auto [check_status, check] =
        runProgram("/usr/bin/promtool check metrics < " + root.file(METRICS_FILE) + " 2>&1");
    EXPECT_EQ(check_status, 0) << check << root.read(METRICS_FILE);
    // Only the start of the sample is matched, which leaves further labels and the value free.
    EXPECT_NE(root.read(METRICS_FILE).find("korvan_line_state{line=\"/dev/dg/epca/ttyD0\""),
              std::string::npos);

    // An orderly stop writes the counters up to the stop, without waiting for their second.
    auto app = application();
    // This gives the daemon a console query to count just before the stop; the last snapshot must
    // then show at least one.
    EXPECT_FALSE(waitForCsps(*app, 1).empty());
    daemon->signal(SIGTERM);
    daemon->waitExit();
    // A single read is enough here, without polling: waitExit has returned, so the daemon can no
    // longer write the file.
    auto last = JsonReader::parse(root.read(STATUS_FILE));
    ASSERT_TRUE(last.has_value());
    EXPECT_GE((*last)["counters"]["requests"]["console_query"].number, 1);

    // Once the daemon has stopped, korvanctl says so.
    auto [stopped_status, stopped] = runProgram(ctl + " 2>&1");
    // The status file is still there after the stop, so korvanctl has to tell a stale snapshot
    // from a live one. It does so by exit status 4 instead of 0, and by the message.
    EXPECT_EQ(stopped_status, 4);
    EXPECT_NE(stopped.find("no longer running"), std::string::npos) << stopped;
}

class PeerStatusSnapshot : public PeerFixture {};

TEST_F(PeerStatusSnapshot, PeersShowUpAndDownWithinTwoSeconds) {
    // Both consoles get the same list, their own address included. The snapshot is still expected
    // to show one peer, so a console must leave itself out.
    const std::string net = "192.0.2.1\n192.0.2.2\n";
    addConsole("192.0.2.1", net);
    addConsole("192.0.2.2", net);
    start("192.0.2.1");
    start("192.0.2.2");
    const TempRoot& first = *consoles.at("192.0.2.1").root;
    auto peerIs = [](const std::string& state) {
        // The state is captured by value because the returned predicate outlives the parameter.
        // The size check guards items[0] while the peer list is still empty.
        return [state](const Json& snapshot) {
            return snapshot["peers"].items.size() == 1 &&
                   snapshot["peers"].items[0]["state"].text == state;
        };
    };
    // The higher address connects: the lower one sees an inbound connection.
    ASSERT_TRUE(reaches(first, peerIs("up inbound"), 20000));
    // The state was reached just above, so this call fetches the snapshot itself for the detailed
    // checks and is given no time to wait.
    auto up = waitForSnapshot(first, peerIs("up inbound"), 0);
    const Json& peer = (*up)["peers"].items[0];
    EXPECT_EQ(peer["address"].text, "192.0.2.2");
    EXPECT_TRUE(peer["up"].boolean);
    EXPECT_EQ(peer["mtms"].text, "MTMS-192.0.2.2");

    // The stopped console is the one that connects, so the remaining one can only wait for it to
    // come back; hence "waiting for connect" below.
    consoles.at("192.0.2.2").daemon->signal(SIGTERM);
    consoles.at("192.0.2.2").daemon->waitExit();
    // Taken after waitExit, so the time the peer spends shutting down is not measured. The limit
    // of 2500 ms leaves 500 ms over the polling timeout.
    const auto stopped = Clock::now();
    ASSERT_TRUE(reaches(first, peerIs("waiting for connect"), 2000));
    EXPECT_LE(Clock::now() - stopped, std::chrono::milliseconds(2500));
    auto down = waitForSnapshot(first, peerIs("waiting for connect"), 0);
    EXPECT_FALSE((*down)["peers"].items[0]["up"].boolean);
    EXPECT_EQ((*down)["peers"].items[0]["last_failure"]["what"].text, "connection lost");
}

// 192.128.2.1 keeps the low 23 bits of 192.0.2.1: both number their devices from 0x00040200.
// Neither console opens a link to it (it is the higher address, and it is refused anyway), so
// it is never a destination; the two consoles on 192.0.2.x peer as usual.
TEST_F(PeerStatusSnapshot, APeerWhoseVportsCollideIsShownRefusedEverywhereTheOperatorLooks) {
    // The third address is only listed; no console is started for it. The collision must therefore
    // be found from the configured addresses alone, without any contact.
    const std::string net = "192.0.2.1\n192.0.2.2\n192.128.2.1\n";
    addConsole("192.0.2.1", net);
    addConsole("192.0.2.2", net);
    DaemonProcess& first_daemon = start("192.0.2.1");
    DaemonProcess& second_daemon = start("192.0.2.2");
    const TempRoot& first = *consoles.at("192.0.2.1").root;
    const TempRoot& second = *consoles.at("192.0.2.2").root;
    auto peerShows = [](const std::string& address, const std::string& state,
                        const std::string& collides_with) {
        // Copies are captured because the predicate is used after the arguments are gone. Peers
        // are looked up by address, not position, and a missing peer counts as no match. An empty
        // collides_with requires that the peer reports no collision.
        return [=](const Json& snapshot) {
            for (const Json& peer : snapshot["peers"].items) {
                if (peer["address"].text == address) {
                    return peer["state"].text == state &&
                           peer["vport_collision_with"].text == collides_with;
                }
            }
            return false;
        };
    };
    // On 192.0.2.1 the twin shares this console's vports; on 192.0.2.2 those of 192.0.2.1,
    // once that peer is up.
    ASSERT_TRUE(reaches(first, peerShows("192.0.2.2", "up inbound", ""), 20000));
    EXPECT_TRUE(reaches(first, peerShows("192.128.2.1", "vport collision", "192.0.2.1"), 2000));
    EXPECT_TRUE(reaches(second, peerShows("192.0.2.1", "up outbound", ""), 20000));
    EXPECT_TRUE(reaches(second, peerShows("192.128.2.1", "vport collision", "192.0.2.1"), 2000));

    const std::string metrics = first.read(METRICS_FILE);
    // The refused-links counter stays at 0 although the peer is in collision: it counts links
    // turned away, and nothing ever connects from that address here.
    for (const char* sample : {"korvan_peer_vport_collision{peer=\"192.128.2.1\"} 1\n",
                               "korvan_peer_vport_collision{peer=\"192.0.2.2\"} 0\n",
                               "korvan_peer_links_refused_total{peer=\"192.128.2.1\"} 0\n",
                               "korvan_peer_state{peer=\"192.128.2.1\",state=\"vport "
                               "collision\"} 1\n"}) {
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
    }
    auto [status, text] = runProgram(std::string("KORVAN_ROOT=") + first.path() + " " +
                                     KORVAN_TOOLS_DIR + "/korvanctl status");
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("192.128.2.1  vport collision with 192.0.2.1"), std::string::npos) << text;

    // The same sentence is expected on standard error and in the trace, with different prefixes.
    // The number can be traced: the low 23 bits of both addresses are 0x201, and 0x201 shifted
    // left by 9 bits is 0x40200.
    const std::string file_line = "vport collision in " +
                                  first.file("/opt/qorv/data/TolmNetConfig") +
                                  ": 192.128.2.1 numbers its devices from 0x00040200 as this "
                                  "console (192.0.2.1) does (a vport keeps only the low 23 bits "
                                  "of an address): its link is refused";
    EXPECT_NE(first_daemon.standardError().find("korvan: " + file_line + "\n"), std::string::npos)
        << first_daemon.standardError();
    EXPECT_TRUE(first_daemon.waitForTrace("QKRVKVMF: " + file_line + "\n"));
    EXPECT_TRUE(first_daemon.waitForTrace(
        "QKRVGLCF: Peer 192.128.2.1 refused: its vports (global part 40200) are those of this "
        "console (192.0.2.1), so its link is refused and nothing is routed to it."));
    EXPECT_TRUE(second_daemon.waitForTrace(
        "QKRVGLCF: Peer 192.128.2.1 refused: its vports (global part 40200) are those of "
        "192.0.2.1, so its link is refused and nothing is routed to it."));
}

}  // namespace
