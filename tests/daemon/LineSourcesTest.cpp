// The lines file: which words name lines, and the lines a word gives as the devices come.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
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
    // Also the suffix of the test's name, which is why it holds just letters, digits and
    // underscores.
    const char* name;
    const char* word;
    bool taken;
};

class LinesFileWords : public ::testing::TestWithParam<WordCase> {};

// wordProblem answers with a text that is empty when the word can name lines, so emptiness is
// compared with taken, and the text itself is printed when they differ.
TEST_P(LinesFileWords, AreTakenOnlyAsPlainDevicePaths) {
    EXPECT_EQ(LineSources::wordProblem(GetParam().word).empty(), GetParam().taken)
        << LineSources::wordProblem(GetParam().word);
}

// "/dev/../etc/shadow" starts with "/dev/", so a test of the beginning alone would take it.
// "/dev/serial/.." has no slash after the dots, so a search for "/../" would miss it.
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
        // Read as a pattern, "[x]*" means names that begin with x, and this folder begins with a
        // bracket. If the root were not escaped before matching, usb-* below it would find
        // nothing.
        std::filesystem::create_directories(root.file("/[x]*"));
        setenv("KORVAN_ROOT", root.file("/[x]*").c_str(), 1);
        for (const char* folder : {"/dev/serial/by-id", "/opt/qorv/data"}) {
            std::filesystem::create_directories(mapped(folder));
        }
    }
    // The variable belongs to the whole process, so a later test would otherwise look below a root
    // that is gone.
    ~LineSourcesTest() override { unsetenv("KORVAN_ROOT"); }

    std::string mapped(const std::string& path) const { return root.file("/[x]*" + path); }
    // A link to a terminal, as udev makes them.
    void link(const std::string& path) const {
        std::filesystem::create_symlink(terminal.slaveName(), mapped(path));
    }
    void writeLinesFile(const std::string& text) const {
        root.write("/[x]*/opt/qorv/data/korvan.lines", text);
    }

    // Declared first and so destroyed last, after the terminal that the links in it point to.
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
    // The pattern has no match yet and adds nothing. The two plain paths are listed although
    // neither exists, and /dev/ttyUSB7, written twice, comes once.
    EXPECT_EQ(sources.listedLines(),
              (std::vector<std::string>{"/dev/ttyUSB7", "/dev/serial/by-id/usb-B"}));

    // The file is not read again: the patterns are matched anew when listedLines is called.
    link("/dev/serial/by-id/usb-B");
    link("/dev/serial/by-id/usb-A");
    link("/dev/serial/by-id/other");
    // A pattern takes terminals only, not files or other devices that happen to match.
    root.write("/[x]*/dev/serial/by-id/usb-notes", "not a line\n");
    // /dev/null is a character device but no terminal, so a look at the file type alone would let
    // it in.
    std::filesystem::create_symlink("/dev/null", mapped("/dev/serial/by-id/usb-null"));
    // usb-B is both a match and a written path. It comes once, at the pattern's place, ahead of
    // /dev/ttyUSB7.
    EXPECT_EQ(sources.listedLines(),
              (std::vector<std::string>{"/dev/serial/by-id/usb-A", "/dev/serial/by-id/usb-B",
                                        "/dev/ttyUSB7"}));
    // The notes keep the words as written, the pattern unexpanded, without the repeated and the
    // refused word.
    EXPECT_EQ(notes.value(LineSources::LINES_FILE_NAME, "lines"),
              "/dev/serial/by-id/usb-* /dev/ttyUSB7 /dev/serial/by-id/usb-B");
    ASSERT_EQ(notes.notes().size(), 1u);
    EXPECT_EQ(notes.notes().front().word, "/etc/passwd");
}

// A path named outright is taken while its node is missing (absent until it comes), and left
// out, with the path told, while its node is there but is no terminal.
TEST_F(LineSourcesTest, APathWhoseNodeIsNoTerminalIsLeftOut) {
    writeLinesFile("/dev/null /dev/ttyUSB3 /dev/serial/by-id/usb-A\n");
    std::filesystem::create_symlink("/dev/null", mapped("/dev/null"));
    link("/dev/serial/by-id/usb-A");
    sources.readLinesFile(notes);
    std::vector<std::string> not_terminals;
    EXPECT_EQ(sources.listedLines(&not_terminals),
              (std::vector<std::string>{"/dev/ttyUSB3", "/dev/serial/by-id/usb-A"}));
    EXPECT_EQ(not_terminals, (std::vector<std::string>{"/dev/null"}));
}

TEST_F(LineSourcesTest, ALongFileIsListedUpToTheTablesSize) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "/dev/ttyUSB" + std::to_string(i) + "\n";
    writeLinesFile(text);
    sources.readLinesFile(notes);
    EXPECT_EQ(sources.listedLines().size(), 20000u);
    const std::string listed = notes.value(LineSources::LINES_FILE_NAME, "lines");
    EXPECT_TRUE(listed.ends_with(" /dev/ttyUSB510 and 19489 more")) << listed.substr(0, 100);
}

// The pseudo-terminals' folder holds "ptmx" beside the numbered terminals; opening it makes a
// new pseudo-terminal, so a pattern never takes it, nor a link that leads to it.
TEST_F(LineSourcesTest, PseudoTerminalPatternsTakeNumberedNamesOnly) {
    std::filesystem::create_symlink("/dev/pts", mapped("/dev/pts"));
    std::filesystem::create_symlink("/dev/pts/ptmx", mapped("/dev/serial/by-id/usb-ptmx"));
    link("/dev/serial/by-id/usb-A");
    writeLinesFile("/dev/pts/* /dev/serial/by-id/usb-*\n");
    sources.readLinesFile(notes);

    const std::vector<std::string> lines = sources.listedLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), terminal.slaveName()), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "/dev/serial/by-id/usb-A"), lines.end());
    for (const std::string& line : lines) {
        if (line.starts_with("/dev/serial/")) {
            EXPECT_EQ(line, "/dev/serial/by-id/usb-A");
            continue;
        }
        ASSERT_TRUE(line.starts_with("/dev/pts/")) << line;
        EXPECT_EQ(line.find_first_not_of("0123456789", 9), std::string::npos) << line;
    }
}

// Under a root the folder may be one of links: a name in it that is no number is passed over
// whatever it leads to.
TEST_F(LineSourcesTest, ALinkNamedOtherThanANumberInThePseudoTerminalsFolderIsPassedOver) {
    std::filesystem::create_directories(mapped("/dev/pts"));
    link("/dev/pts/ptmx");
    link("/dev/pts/7");
    writeLinesFile("/dev/pts/*\n");
    sources.readLinesFile(notes);
    EXPECT_EQ(sources.listedLines(), std::vector<std::string>{"/dev/pts/7"});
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
    // A missing file is a normal case and gives no lines, not an error.
    EXPECT_TRUE(sources.empty());
    EXPECT_TRUE(sources.listedLines().empty());
    EXPECT_TRUE(notes.fileLines().empty());
}

}  // namespace
