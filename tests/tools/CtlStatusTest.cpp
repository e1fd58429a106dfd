// korvanctl status: the daemon's status snapshot as tables and as JSON, and the exit status
// when there is no snapshot or its daemon has gone.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/CtlMain.h"
#include "ctl/JsonParser.h"
#include "ctl/StatusTables.h"
#include "ctl/TextTable.h"

namespace {

// A fixed clock, so that the ages in the tables do not depend on when the test runs. The daemon in
// the snapshot started 7200 s earlier, hence "up 2h 00m".
constexpr int64_t NOW = 1797213600;

// A snapshot as the daemon writes it: lines in each state with a kind (up, probing, lost,
// waiting) and one reserved, two peers.
const char* const SNAPSHOT = R"({
  "daemon": {"version": "1.0.0", "pid": 4242, "started": 1797206400,
             "local_address": "10.0.0.5", "mtms": "7042-CR4*CON", "trace": true},
  "lines": [
    {"name": "/dev/dg/epca/ttyD0", "vport": 5121, "state": "up", "kind": "csp",
     "since": 1797213000, "device": {"name": "CEC1", "mtms": "9999-AB1*SN123"},
     "counters": {"frames_in": 120, "frames_out": 118, "bytes_in": 4000, "bytes_out": 3900,
                  "time_outs": 1, "framing_errors": 0, "requests_failed": 1}},
    {"name": "/dev/dg/epca/ttyD1", "vport": 5122, "state": "probing", "kind": "bpa",
     "since": 1797213588, "device": null,
     "counters": {"frames_in": 0, "frames_out": 3, "bytes_in": 0, "bytes_out": 36,
                  "time_outs": 2, "framing_errors": 0, "requests_failed": 0}},
    {"name": "/dev/dg/epca/ttyD2", "vport": 5124, "state": "lost", "kind": "csp",
     "since": 1797213598, "device": {"name": "CEC2", "mtms": "9999-AB1*SN456"},
     "counters": {"frames_in": 9, "frames_out": 9, "bytes_in": 90, "bytes_out": 90,
                  "time_outs": 1, "framing_errors": 0, "requests_failed": 0}},
    {"name": "/dev/dg/epca/ttyD3", "vport": 5125, "state": "waiting", "kind": "bpa",
     "since": 1797213598, "device": null,
     "counters": {"frames_in": 0, "frames_out": 1, "bytes_in": 0, "bytes_out": 12,
                  "time_outs": 1, "framing_errors": 0, "requests_failed": 0}},
    {"name": "/dev/ttyS0", "vport": 5123, "state": "reserved", "kind": null,
     "since": 1797206400, "device": null,
     "counters": {"frames_in": 0, "frames_out": 0, "bytes_in": 0, "bytes_out": 0,
                  "time_outs": 0, "framing_errors": 0, "requests_failed": 0}}
  ],
  "peers": [
    {"address": "10.0.0.3", "state": "up outbound", "up": true, "since": 1797210000,
     "mtms": "7042-CR4*P3", "devices": [{"vport": 4609, "kind": "csp"}],
     "failed_connects": 0, "last_failure": null},
    {"address": "10.0.0.9", "state": "waiting for connect", "up": false, "since": 1797213540,
     "mtms": null, "devices": [], "failed_connects": 2,
     "last_failure": {"what": "connection lost", "at": 1797213540}}
  ],
  "connections": {"console": 3, "cim": 1, "peer": 1,
                  "queued_bytes": {"console": 0, "cim": 120, "peer": 0},
                  "registrations": {"switch": 0, "server": 2, "bpa": 1}},
  "counters": {"requests": {"console_query": 40, "console_csp_pass_through": 12, "lced": 0},
               "failures": {"KV_BAD_VPORT": 1, "KV_MSG_TIME_OUT": 1, "other": 0},
               "refused": {"allow_list": 0, "poll_set_full": 0},
               "dropped": {"bad_header": 1, "full_queue": 0}}
}
)";

// What SNAPSHOT must print at NOW. Vports are decimal in the JSON and hexadecimal here: 5121 is
// 0x00001401. Ages are NOW less "since": 1797213600 - 1797213588 gives 12s. Counters at zero are
// left out of the summary lines, so "lced" and "switch" do not appear, and a group with nothing
// but zeros reads "none".
const char* const TABLES =
    R"(korvan 1.0.0, pid 4242, up 2h 00m; console 10.0.0.5, MTMS 7042-CR4*CON; trace on

LINE                VPORT       STATE                    SINCE    DEVICE                 FRAMES IN/OUT  BYTES IN/OUT  TIME-OUTS  FRAMING ERRORS  FAILED
/dev/dg/epca/ttyD0  0x00001401  up as csp                10m 00s  CEC1 (9999-AB1*SN123)  120/118        4000/3900     1          0               1
/dev/dg/epca/ttyD1  0x00001402  probing as bpa           12s      -                      0/3            0/36          2          0               0
/dev/dg/epca/ttyD2  0x00001404  lost as csp              2s       CEC2 (9999-AB1*SN456)  9/9            90/90         1          0               0
/dev/dg/epca/ttyD3  0x00001405  waiting to probe as bpa  2s       -                      0/1            0/12          1          0               0
/dev/ttyS0          0x00001403  reserved                 2h 00m   -                      0/0            0/0           0          0               0

PEER      STATE                SINCE   MTMS         DEVICES       FAILED CONNECTS  LAST FAILURE
10.0.0.3  up outbound          1h 00m  7042-CR4*P3  1 csp, 0 bpa  0                -
10.0.0.9  waiting for connect  1m 00s  -            none          2                connection lost, 1m 00s ago

connections: console 3, CIM side 1, peers 1; bytes queued: console 0, CIM side 120, peers 0
registrations: server 2, bpa 1
requests: console_query 40, console_csp_pass_through 12
failures: KV_BAD_VPORT 1, KV_MSG_TIME_OUT 1
refused connections: none
dropped connections: bad_header 1
)";

TEST(StatusTables, WideTablesKeepEveryRowOnOneLine) {
    auto snapshot = ctl::JsonParser::parse(SNAPSHOT);
    // Must hold before the snapshot is dereferenced below.
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(ctl::StatusTables::text(*snapshot, NOW, ctl::TextTable::UNLIMITED), TABLES);
}

// A snapshot a daemon wrote: lines up on the adapter, on a USB adapter named by
// /dev/serial/by-id and as a power controller, one being probed, one reserved, one absent,
// a peer it failed to reach and one it waits for. `REAL_NOW` is 2 hours after its start.
constexpr int64_t REAL_NOW = 1798991363 + 7325;

// A file that cannot be opened gives an empty string, so the failure shows up later, in the parse
// or the comparison of the caller.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the fixture from the source tree, so the tests do not depend on the folder they are
// started in.
ctl::JsonValue realSnapshot() {
    const std::string path =
        std::string(KORVAN_SOURCE_DIR) + "/tests/tools/fixtures/status-snapshot.json";
    auto snapshot = ctl::JsonParser::parse(slurp(path));
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. The
    // failure is recorded and the caller goes on with an empty object.
    EXPECT_TRUE(snapshot.has_value()) << path;
    return snapshot.value_or(ctl::JsonValue::object());
}

// Blank lines in the middle are kept as empty strings, while the line end that closes the text
// adds no extra line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(StatusTables, EveryLineOfARealSnapshotFitsTheWidth) {
    const ctl::JsonValue snapshot = realSnapshot();
    // The two narrow widths are there for the fit alone; the search for the contents is done at 80
    // and 72 only.
    for (size_t width : {80, 72, 60, 40}) {
        const std::string text = ctl::StatusTables::text(snapshot, REAL_NOW, width);
        for (const std::string& line : linesOf(text)) {
            EXPECT_LE(line.size(), width) << "at " << width << ": " << line;
        }
        // Nothing is lost: every line's name, vport and device, and every peer, is there (on
        // terminals wide enough for the longest path to stay whole).
        if (width < 72) continue;
        // The path has 62 characters, so it stays whole at 72 and 80 columns but has to be cut at
        // 60 and 40, where this search would fail.
        EXPECT_NE(text.find("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3MZ1-if00-port0"),
                  std::string::npos)
            << text;
        // A search cannot match across a fold, so these are pieces short enough to stand on one
        // line. "Network is unreachable," ends at its comma for that reason, as a fold may follow
        // it.
        for (const char* value :
             {"0x00000206", "Server-9009-22A-SN7800F2W", "(9009-22A*7800F2W)",
              "waiting to probe as csp", "10.0.0.3", "192.0.2.77", "Network is unreachable,",
              "console_csp_pass_through 2", "absent: No such file or directory"}) {
            EXPECT_NE(text.find(value), std::string::npos) << value << " at " << width << "\n"
                                                           << text;
        }
    }
}

// The snapshot's words are escaped before they are measured and folded: a line end or an
// escape in an MTMS or a counter's name neither starts a line of its own nor widens one past
// the width.
TEST(StatusTables, ControlsInOutsideTextStayInTheirLineAndTheWidth) {
    std::string text =
        slurp(std::string(KORVAN_SOURCE_DIR) + "/tests/tools/fixtures/status-snapshot.json");
    const std::string mtms = "\"mtms\": \"7042-CR4*0012345\"";
    // Guards the replacement below: with a position of npos, replace would throw instead of naming
    // the text that is absent from the fixture.
    ASSERT_NE(text.find(mtms), std::string::npos);
    // The doubled backslashes leave JSON escapes in the text. They become a real line end and real
    // escape bytes only when the parser reads them, which is the state the tables have to cope
    // with.
    text.replace(text.find(mtms), mtms.size(),
                 "\"mtms\": \"7042-CR4*0012345\\nforged line\\u001b[2J\\u001b[2J\\u001b[2J\"");
    // A counter's name is the file's too.
    const std::string counter = "\"console_query\"";
    ASSERT_NE(text.find(counter), std::string::npos);
    text.replace(text.find(counter), counter.size(), "\"console\\nforged\\u001b[2J\"");
    auto snapshot = ctl::JsonParser::parse(text);
    ASSERT_TRUE(snapshot.has_value());
    // No width is passed, so this also checks that the default keeps to 80 columns.
    const std::string shown = ctl::StatusTables::text(*snapshot, REAL_NOW);
    for (const std::string& line : linesOf(shown)) {
        EXPECT_LE(line.size(), 80u) << line;
        // A line that began with this word would mean that the line end inside the MTMS or the
        // counter's name had got through.
        EXPECT_NE(line.rfind("forged", 0), 0u) << shown;
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // negative and fail the comparison.
        for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
    }
    // Each control byte is shown as four visible characters, a backslash, an x and two digits, so
    // nothing of the value is hidden.
    EXPECT_NE(shown.find("7042-CR4*0012345\\x0aforged line\\x1b[2J"), std::string::npos) << shown;
}

TEST(StatusTables, ARealSnapshotWideIsOneLineARow) {
    const std::string text =
        ctl::StatusTables::text(realSnapshot(), REAL_NOW, ctl::TextTable::UNLIMITED);
    // The row is searched as one string, so a fold inside it would make the search fail. The
    // blanks after "up as csp" fill the column to its widest cell, "absent: No such file or
    // directory" with 33 characters, and add the two that separate columns.
    EXPECT_NE(
        text.find(
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3MZ1-if00-port0  "
            "0x00000206  up as csp                          2h 02m  Server-9009-22A-SN7800F2W "
            "(9009-22A*7800F2W)"),
        std::string::npos)
        << text;
}

// doc/status.md shows what korvanctl status prints of this snapshot, line for line.
TEST(StatusTables, TheDocumentsExampleIsWhatARealSnapshotPrints) {
    // The page is read at test time, so a change to the tables' layout fails here until the page
    // is changed too.
    const std::vector<std::string> page =
        linesOf(slurp(std::string(KORVAN_SOURCE_DIR) + "/doc/status.md"));
    std::string example;
    bool in_example = false;
    for (const std::string& line : page) {
        // Skips the page up to the first line that is indented by four blanks and starts with the
        // daemon line's first word.
        if (!in_example && line.rfind("    korvan ", 0) != 0) continue;
        // The example ends at the first line with text that is not indented. Empty lines do not
        // end it, because they also separate the tables within it.
        if (!line.empty() && line.rfind("    ", 0) != 0) break;
        in_example = true;
        // Takes off the four blanks of the page's indentation. Empty lines have none, and
        // substr(4) on them would throw. The empty lines gathered after the example are removed
        // below, down to one line end.
        example += (line.empty() ? line : line.substr(4)) + "\n";
    }
    while (example.size() > 1 && example.substr(example.size() - 2) == "\n\n") example.pop_back();
    EXPECT_EQ(example, ctl::StatusTables::text(realSnapshot(), REAL_NOW));
}

// The console's own MTMS, its address and version come from files and the build: the first
// line stays one line whatever they hold (here as --wide prints it, every line whole).
TEST(StatusTables, TheDaemonLineStaysOneLine) {
    std::string text = SNAPSHOT;
    text.replace(text.find("\"7042-CR4*CON\""), 14, R"("7042\nLINE x\t\u001b[2J")");
    text.replace(text.find("\"1.0.0\""), 7, R"("1.0\r\n")");
    auto snapshot = ctl::JsonParser::parse(text);
    ASSERT_TRUE(snapshot.has_value());
    const std::string tables = ctl::StatusTables::text(*snapshot, NOW, ctl::TextTable::UNLIMITED);
    // Cuts at the first real line end. If one from the version or the MTMS had got through, the
    // piece would be shorter than the line expected here.
    EXPECT_EQ(tables.substr(0, tables.find('\n')),
              "korvan 1.0\\x0d\\x0a, pid 4242, up 2h 00m; console 10.0.0.5, MTMS "
              "7042\\x0aLINE x\\x09\\x1b[2J; trace on");
}

struct DurationCase {
    const char* name;
    // May be negative, when the clock is behind the time in the snapshot; that counts as zero.
    int64_t seconds;
    const char* text;
};

class StatusDurations : public ::testing::TestWithParam<DurationCase> {};

// The smaller unit is cut, not rounded, and has two digits: 86399 s is 23h 59m with 59 s dropped,
// and 90000 s is 86400 + 3600, so 1d 01h. Below a minute there is only one unit.
TEST_P(StatusDurations, ReadAsTheLargestTwoUnits) {
    EXPECT_EQ(ctl::StatusTables::duration(GetParam().seconds), GetParam().text);
}

// These names are already valid as test names, so the last argument passes them on unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, StatusDurations,
                         ::testing::Values(DurationCase{"clock_behind_the_daemon", -5, "0s"},
                                           DurationCase{"just_now", 0, "0s"},
                                           DurationCase{"under_a_minute", 59, "59s"},
                                           DurationCase{"one_minute", 60, "1m 00s"},
                                           DurationCase{"under_an_hour", 3599, "59m 59s"},
                                           DurationCase{"one_hour", 3600, "1h 00m"},
                                           DurationCase{"under_a_day", 86399, "23h 59m"},
                                           DurationCase{"over_a_day", 90000, "1d 01h"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
    const char* name;
    const char* text;
    bool accepted;
};

class StatusJsonParser : public ::testing::TestWithParam<ParseCase> {};

// Looks only at whether the text is accepted; the values that come out are covered by the table
// tests above.
TEST_P(StatusJsonParser, AcceptsJsonOnly) {
    EXPECT_EQ(ctl::JsonParser::parse(GetParam().text).has_value(), GetParam().accepted);
}

// Blanks around the value are fine, but any other text after it is not: " {} " passes and "{} x"
// fails. The case cut short leaves both its array and its object open.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusJsonParser,
    ::testing::Values(ParseCase{"nested", R"({"a": [1, -2, {"b": null}], "c": true})", true},
                      ParseCase{"escapes", R"(["a\"\\\n\u00e9"])", true},
                      ParseCase{"empty_object", " {} ", true},
                      ParseCase{"trailing_comma", R"({"a": 1,})", false},
                      ParseCase{"cut_short", R"({"a": [1, 2)", false},
                      ParseCase{"text_after_the_value", "{} x", false},
                      ParseCase{"bare_word", "korvan", false}, ParseCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Call it once for each stream: closing the temporary file also removes it.
std::string readAll(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

// korvanctl with KORVAN_ROOT at a folder of the test's own.
class KorvanctlStatus : public ::testing::Test {
  protected:
    KorvanctlStatus() {
        // Must be a writable array, since mkdtemp replaces the six X's in place with the name it
        // has chosen.
        char pattern[] = "/tmp/korvanctl-status-XXXXXX";
        root = mkdtemp(pattern);
        // The log folder exists but is empty, so each test starts with no snapshot and writes one
        // if it needs it.
        std::filesystem::create_directories(root + "/var/qorv/log");
        setenv("KORVAN_ROOT", root.c_str(), 1);
    }
    ~KorvanctlStatus() override {
        // Without this, later tests in the same process would look below a folder that has been
        // removed.
        unsetenv("KORVAN_ROOT");
        std::filesystem::remove_all(root);
    }

    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    // Runs the tool inside the test process, which is why the variable set in the constructor
    // reaches it.
    Run run(std::vector<const char*> args) {
        args.insert(args.begin(), "korvanctl");
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        const int status = ctl::CtlMain::run(static_cast<int>(args.size()), args.data(), out, err);
        return {status, readAll(out), readAll(err)};
    }
    void writeSnapshot(const std::string& text) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the tool reads it.
        std::ofstream(root + "/var/qorv/log/korvan.status.json") << text;
    }

    // Also the start of each path expected in a message, as the folder's name differs from run to
    // run.
    std::string root;
};

TEST_F(KorvanctlStatus, NoSnapshotIsStatusFourAndOneLine) {
    const Run result = run({"status"});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "korvanctl: no status snapshot at " + root +
                              "/var/qorv/log/korvan.status.json: no daemon runs here, or it has "
                              "not written one yet\n");
}

TEST_F(KorvanctlStatus, AMissingLogFolderIsNamed) {
    // Takes away the folder made by the constructor. The status stays 4 as with a missing
    // snapshot, but the message has to tell the two cases apart.
    std::filesystem::remove_all(root + "/var/qorv/log");
    const Run result = run({"status"});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "korvanctl: no status snapshot: the log folder " + root +
                              "/var/qorv/log does not exist, and a daemon without it writes "
                              "neither trace nor snapshot (make the folder and start the daemon "
                              "again)\n");
}

TEST_F(KorvanctlStatus, ASnapshotWhoseDaemonHasGoneIsStatusFour) {
    // Gets the pid of a process that has certainly ended. The child has to be waited for: until
    // then it remains as a zombie, and its pid still counts as existing.
    const pid_t gone = fork();
    // _exit leaves without running the exit handlers or flushing the streams that the child has
    // copied from the test process.
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    std::string snapshot = SNAPSHOT;
    // The first "4242" in the text is the daemon's pid. The new number may have another length,
    // which replace allows for.
    snapshot.replace(snapshot.find("4242"), 4, std::to_string(gone));
    writeSnapshot(snapshot);
    // The empty string stands for a run without the option. Both forms must refuse a stale
    // snapshot and print nothing on the output.
    for (const char* json : {"", "--json"}) {
        const Run result = run(*json ? std::vector<const char*>{"status", json}
                                     : std::vector<const char*>{"status"});
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "korvanctl: the daemon that wrote " + root +
                                  "/var/qorv/log/korvan.status.json (pid " + std::to_string(gone) +
                                  ") is no longer running\n");
    }
}

TEST_F(KorvanctlStatus, AnUnreadableSnapshotIsStatusFour) {
    // The file is there but stops in the middle of the JSON, so opening it works and parsing it
    // fails.
    writeSnapshot("{\"daemon\": ");
    const Run result = run({"status"});
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.err.find("cannot be read"), std::string::npos) << result.err;
}

// What an operator outside the daemon's group meets: the system's reason and whom to ask, not
// a daemon said to be missing.
TEST_F(KorvanctlStatus, ASnapshotThatMayNotBeReadSaysWhyAndWhichGroupToJoin) {
    writeSnapshot(SNAPSHOT);
    const std::string path = root + "/var/qorv/log/korvan.status.json";
    // The owner may read and write, the group may read, and others may do nothing.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // Opened before the fork, so that the parent can read what the child writes to them.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const pid_t child = fork();
    // The rights are dropped in a child because the test process could not get them back. The user
    // is changed last: once root is given up, the groups can no longer be changed.
    if (child == 0) {
        // Root reads anything: the run goes on as nobody, who is neither owner nor in the group.
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            // A status different from the expected 4, so a failure to drop the rights cannot pass
            // for the tool's own answer.
            _exit(100);
        }
        // Without root the child still owns the file and could read it with mode 0640, so the
        // owner's right has to go as well. After a change from root to nobody this call fails,
        // which does not matter, as that user has no right to the file anyway.
        if (geteuid() != 0) chmod(path.c_str(), 0);
        const char* args[] = {"korvanctl", "status"};
        // _exit does not flush stdio, so the message reaches the parent only because the tool has
        // flushed its streams before it returns.
        _exit(ctl::CtlMain::run(2, args, out, err));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status below has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    // The child moved the position that both processes share, so the rewind in readAll is needed
    // here too.
    EXPECT_EQ(readAll(out), "");
    const std::string message = readAll(err);
    EXPECT_EQ(message, "korvanctl: cannot read the status snapshot at " + path +
                           ": Permission denied; the daemon's group korvan may read it: ask to be "
                           "put in that group (usermod -aG korvan <user>) and log in again, or run "
                           "korvanctl as root\n");
}

TEST_F(KorvanctlStatus, TakesNoArgument) {
    // There is no snapshot here either, which alone would give 4. A status of 2 shows that the
    // command line is judged first.
    EXPECT_EQ(run({"status", "now"}).status, 2);
}

}  // namespace
