// Files that are there but cannot be read, words a NUL byte cuts, an MTMS that does not fit,
// lines the table cannot hold or that are no terminal: the check and start-up both say what
// the daemon makes of them, the check fails, and the trace says it too.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/OperatorFixture.h"
#include "support/Pty.h"

namespace {

// Neither the daemon nor the check may find an account for it: the test asks nothing of the
// machine's passwd database.
constexpr uid_t OTHER_UID = 54321;
constexpr const char* SETPRIV = "/usr/bin/setpriv";

struct FaultCase {
    const char* name;
    std::function<void(const TempRoot&)> make;
    // A line of --check-config's output and, after "korvan: ", of the start-up lines; "@"
    // stands for the root.
    std::string line;
    // A trace line the started daemon writes; empty when none is wanted.
    std::string trace;
};

// A case shows by its name in the test's output, not as its bytes.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

std::string manyLines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "/dev/ttyUSB" + std::to_string(i) + "\n";
    return text;
}

const std::string LONG_MTMS(100000, 'A');

const FaultCase FAULT_CASES[] = {
    {"NetworkFileIsAFolder",
     [](const TempRoot& root) {
         std::filesystem::remove(root.file("/opt/qorv/data/TolmNetConfig"));
         root.makeDirectory("/opt/qorv/data/TolmNetConfig");
     },
     "@/opt/qorv/data/TolmNetConfig: is a directory; no peer consoles",
     "QKRVKVMF: @/opt/qorv/data/TolmNetConfig is a directory"},
    {"NulByteCutsATimeOut",
     [](const TempRoot& root) {
         root.write("/opt/qorv/data/tolmconfig.def",
                    std::string("CSP_MESSAGE_TIMEOUT=30\0junk\n", 28));
     },
     "ignored in @/opt/qorv/data/tolmconfig.def: \"CSP_MESSAGE_TIMEOUT=30\\x00junk\": holds a "
     "NUL byte: the word is refused whole",
     "QKRVKVMF: A word of @/opt/qorv/data/tolmconfig.def holds a NUL byte and is refused: "
     "CSP_MESSAGE_TIMEOUT=30"},
    {"NulByteAfterAnAllowedAddress",
     [](const TempRoot& root) {
         root.write("/opt/qorv/data/korvan.allow", std::string("10.1.2.3\0\n", 10));
     },
     "ignored in @/opt/qorv/data/korvan.allow: \"10.1.2.3\\x00\": holds a NUL byte: the word is "
     "refused whole",
     ""},
    {"HundredKilobyteMtms",
     [](const TempRoot& root) {
         root.write("/opt/qorv/data/tolmconfig.def", "TOLM_MTMS=" + LONG_MTMS + "\n");
     },
     "ignored in @/opt/qorv/data/tolmconfig.def: \"TOLM_MTMS=" + LONG_MTMS +
         "\": longer than 242 characters, the most a service processor's set-poll request "
         "carries",
     ""},
    {"MtmsWithAnEscape",
     [](const TempRoot& root) {
         root.write("/opt/qorv/data/tolmconfig.def", "TOLM_MTMS=7042\x1b[2J\n");
     },
     "ignored in @/opt/qorv/data/tolmconfig.def: \"TOLM_MTMS=7042\\x1b[2J\": holds a control or "
     "non-ASCII byte: an MTMS is type-model*serial in printable ASCII",
     ""},
    {"DevNullNamedAsALine",
     [](const TempRoot& root) {
         root.makeDirectory("/dev");
         std::filesystem::create_symlink("/dev/null", root.file("/dev/null"));
         root.write("/opt/qorv/data/korvan.lines", "/dev/null\n");
     },
     "ignored in @/opt/qorv/data/korvan.lines: \"/dev/null\": not a terminal: a line is a "
     "character device named tty and a letter (/dev/ttyUSB0) or a pseudo-terminal, links "
     "followed; it is not opened",
     ""},
    {"TwentyThousandLines",
     [](const TempRoot& root) { root.write("/opt/qorv/data/korvan.lines", manyLines(20000)); },
     // The two built-in lines come first: the file's 510th path is the first left out.
     "ignored in @/opt/qorv/data/korvan.lines: \"/dev/ttyUSB509\": the table of serial lines is "
     "full (511 lines): this line and 19490 more of this file are not monitored",
     "QKRVKVMD: KvMain the list of serial ports is full (511 lines), /dev/ttyUSB509 and any "
     "further line are not added."},
};

class ConfigurationFaults : public OperatorStartup,
                            public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ConfigurationFaults, AreToldByTheCheckWhichFailsAndAtStartUp) {
    const FaultCase& c = GetParam();
    c.make(root);
    const std::string expected = rooted(c.line, root.path());
    const ProgramRun check = korvan({"--check-config"});
    EXPECT_EQ(check.status, 1) << check.out.substr(0, 2000);
    EXPECT_NE(check.out.find(expected + "\n"), std::string::npos) << check.out.substr(0, 2000);
    DaemonProcess& started = startAndWaitForStartupLines();
    EXPECT_NE(started.standardError().find("korvan: " + expected + "\n"), std::string::npos)
        << started.standardError().substr(0, 2000);
    if (!c.trace.empty()) {
        EXPECT_TRUE(started.waitForTrace(rooted(c.trace, root.path())))
            << rooted(c.trace, root.path());
    }
    started.signal(SIGTERM);
    EXPECT_EQ(started.waitExit(), 15);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationFaults, ::testing::ValuesIn(FAULT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigurationFaults, TheCheckMarksLinesWithoutANodeAbsentAsStartUpDoesAndPasses) {
    const ProgramRun check = korvan({"--check-config"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("serial lines: 1 /dev/ttyS0 (absent, tried again every 2 s), 2 "
                             "/dev/ttyS1 (absent, tried again every 2 s)\n"),
              std::string::npos)
        << check.out;
}

// The service runs as its own user, and a file that user may not read is not missing. Run as
// root, the check says which files that user cannot read.
class ReadAsAnotherUser : public OperatorStartup {
  protected:
    void SetUp() override {
        OperatorStartup::SetUp();
        if (IsSkipped()) return;
        if (access(SETPRIV, X_OK) != 0)
            GTEST_SKIP() << SETPRIV << " is needed to run as another uid";
        // The other uid may walk the tree and write the log folder, nothing more.
        chmod(root.path().c_str(), 0755);
        ASSERT_EQ(chown(root.file("/var/qorv/log").c_str(), OTHER_UID, OTHER_UID), 0);
        root.write("/opt/qorv/data/korvan.lines", "/dev/ttyUSB0\n");
        chmod(root.file("/opt/qorv/data/TolmNetConfig").c_str(), 0600);
    }

    DaemonProcess& startAsOtherUser() {
        const std::string uid = std::to_string(OTHER_UID);
        daemon = std::make_unique<DaemonProcess>(
            root.path(), std::vector<std::string>{}, "",
            std::vector<std::string>{SETPRIV, "--reuid=" + uid, "--regid=" + uid,
                                     "--clear-groups"});
        EXPECT_TRUE(waitForStandardError(*daemon, "korvan: trace ")) << daemon->standardError();
        return *daemon;
    }
};

TEST_F(ReadAsAnotherUser, AnUnreadableFileIsToldWithTheSystemsWords) {
    DaemonProcess& started = startAsOtherUser();
    const std::string file = path("/opt/qorv/data/TolmNetConfig");
    EXPECT_NE(started.standardError().find("korvan: " + file +
                                           ": cannot be read: Permission denied; no peer "
                                           "consoles\n"),
              std::string::npos)
        << started.standardError();
    EXPECT_TRUE(started.waitForTrace("QKRVKVMF: " + file + " cannot be read: Permission denied\n"));

    ScopedEnvironment other_user({{"KORVAN_UNIT_USER", std::to_string(OTHER_UID)}});
    const ProgramRun check = korvan({"--check-config"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find(file + ": read; consoles 127.0.0.1"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("as user 54321 (uid 54321, the unit's user): " + file +
                             " cannot be read: Permission denied; the service will not see it\n"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("1 file(s) the unit's user cannot read\n"), std::string::npos)
        << check.out;
}

// The line's node comes, but not for this user: the reason changes, is traced once, and the
// snapshot and korvanctl status show it.
TEST_F(ReadAsAnotherUser, AnAbsentLinesReasonFollowsItsNode) {
    DaemonProcess& started = startAsOtherUser();
    const std::string told = "QKRVKVMF: KvMain serial port /dev/ttyUSB0 cannot be used: ";
    EXPECT_TRUE(started.waitForTrace(told + "No such file or directory.\n"));
    Pty terminal;
    std::filesystem::create_symlink(terminal.slaveName(), root.file("/dev/ttyUSB0"));
    EXPECT_TRUE(started.waitForTrace(told + "Permission denied.\n", 10000));
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
        shown = root.read("/var/qorv/log/korvan.status.json")
                    .find("\"reason\": \"Permission denied\"") != std::string::npos;
        if (!shown) usleep(50000);
    }
    EXPECT_TRUE(shown) << root.read("/var/qorv/log/korvan.status.json");
    root.activate();
    CtlProcess status({"status"});
    EXPECT_EQ(status.wait(), 0) << status.err;
    EXPECT_NE(status.out.find("absent: Permission denied"), std::string::npos) << status.out;
    // Later retries find the same reason and stay silent.
    const std::string trace = started.trace();
    size_t count = 0;
    for (size_t at = trace.find(told); at != std::string::npos; at = trace.find(told, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << trace;
}

}  // namespace
