// The lines file: which words name lines, and the lines a word gives as the devices come.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/ConfigNotes.h"
#include "daemon/LineSources.h"
#include "support/Pty.h"
#include "support/TempRoot.h"

namespace {

struct WordCase {
    const char* name;
    const char* word;
    bool taken;
};

class LinesFileWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(LinesFileWords, AreTakenOnlyAsPlainDevicePaths) {
    EXPECT_EQ(LineSources::wordProblem(GetParam().word).empty(), GetParam().taken)
        << LineSources::wordProblem(GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinesFileWords,
    ::testing::Values(WordCase{"stable_name", "/dev/serial/by-id/usb-FTDI_A1-if00-port0", true},
                      WordCase{"pattern", "/dev/serial/by-path/*-port0", true},
                      WordCase{"usb_node", "/dev/ttyUSB0", true},
                      WordCase{"relative", "ttyUSB0", false},
                      WordCase{"outside_dev", "/etc/passwd", false},
                      WordCase{"climbs_out_of_dev", "/dev/../etc/shadow", false},
                      WordCase{"ends_in_dot_dot", "/dev/serial/..", false},
                      WordCase{"folder", "/dev/serial/", false},
                      WordCase{"empty_step", "/dev//ttyS0", false},
                      WordCase{"control_byte", "/dev/tty\x1b[2J", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The root holds pattern characters, which must not widen the file's patterns.
class LineSourcesTest : public ::testing::Test {
  protected:
    LineSourcesTest() {
        std::filesystem::create_directories(root.file("/[x]*"));
        setenv("KORVAN_ROOT", root.file("/[x]*").c_str(), 1);
        for (const char* folder : {"/dev/serial/by-id", "/opt/qorv/data"}) {
            std::filesystem::create_directories(mapped(folder));
        }
    }
    ~LineSourcesTest() override { unsetenv("KORVAN_ROOT"); }

    std::string mapped(const std::string& path) const { return root.file("/[x]*" + path); }
    // A link to a terminal, as udev makes them.
    void link(const std::string& path) const {
        std::filesystem::create_symlink(terminal.slaveName(), mapped(path));
    }
    void writeLinesFile(const std::string& text) const {
        root.write("/[x]*/opt/qorv/data/korvan.lines", text);
    }

    TempRoot root;
    Pty terminal;
    ConfigNotes notes;
    LineSources sources;
};

TEST_F(LineSourcesTest, PatternsGiveTheMatchesOfTheMomentAndPathsStandAsWritten) {
    writeLinesFile(
        "# USB adapters by their serial numbers\n"
        "/dev/serial/by-id/usb-*\n/dev/ttyUSB7 /dev/serial/by-id/usb-B\n"
        "/etc/passwd /dev/ttyUSB7\n");
    sources.readLinesFile(notes);
    EXPECT_EQ(sources.listedLines(),
              (std::vector<std::string>{"/dev/ttyUSB7", "/dev/serial/by-id/usb-B"}));

    link("/dev/serial/by-id/usb-B");
    link("/dev/serial/by-id/usb-A");
    link("/dev/serial/by-id/other");
    // A pattern takes terminals only, not files or other devices that happen to match.
    root.write("/[x]*/dev/serial/by-id/usb-notes", "not a line\n");
    std::filesystem::create_symlink("/dev/null", mapped("/dev/serial/by-id/usb-null"));
    EXPECT_EQ(sources.listedLines(),
              (std::vector<std::string>{"/dev/serial/by-id/usb-A", "/dev/serial/by-id/usb-B",
                                        "/dev/ttyUSB7"}));
    EXPECT_EQ(notes.value(LineSources::LINES_FILE_NAME, "lines"),
              "/dev/serial/by-id/usb-* /dev/ttyUSB7 /dev/serial/by-id/usb-B");
    ASSERT_EQ(notes.notes().size(), 1u);
    EXPECT_EQ(notes.notes().front().word, "/etc/passwd");
}

// The virtual consoles tty0 to tty63 are terminals too, but no serial line: a pattern as wide
// as /dev/tty* takes the serial nodes only.
TEST_F(LineSourcesTest, APatternNeverTakesTheVirtualConsoles) {
    std::vector<std::string> expected;
    for (const char* name : {"tty0", "tty1", "tty9", "tty10", "tty63", "ttyS0", "ttyUSB0"}) {
        // A character node of its own name (the numbers of /dev/null: nothing opens it here).
        if (mknod(mapped(std::string("/dev/") + name).c_str(), S_IFCHR | 0600, makedev(1, 3)) !=
            0) {
            GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
        }
    }
    writeLinesFile("/dev/tty*\n");
    sources.readLinesFile(notes);
    EXPECT_EQ(sources.listedLines(), (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"}));
}

TEST_F(LineSourcesTest, WithoutTheFileNothingIsListedOrNoted) {
    sources.readLinesFile(notes);
    EXPECT_TRUE(sources.empty());
    EXPECT_TRUE(sources.listedLines().empty());
    EXPECT_TRUE(notes.fileLines().empty());
}

}  // namespace
