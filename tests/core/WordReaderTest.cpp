// How a configuration file is read: what is there but cannot be read says why, and a word that
// a NUL byte cuts is refused whole.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/WordReader.h"
#include "support/TempRoot.h"

namespace {

constexpr const char* FILE_NAME = "/opt/qorv/data/tolmconfig.def";

// One state of the file system at FILE_NAME and the reading it must give. The problem text is
// empty both for a file that was read and for a missing one, so the outcome alone tells those two
// apart.
struct FileCase {
    const char* name;
    // Puts what the case needs at FILE_NAME under the root.
    std::function<void(const TempRoot&)> make;
    WordReader::Outcome outcome;
    const char* problem;
    std::vector<std::string> words;
};

// The root is chosen through an environment variable of the whole process. The destructor clears
// it so that a later test does not look under a tree that is gone.
class WordReaderFiles : public ::testing::TestWithParam<FileCase> {
  protected:
    WordReaderFiles() { root.activate(); }
    ~WordReaderFiles() override { unsetenv("KORVAN_ROOT"); }
    TempRoot root;
};

TEST_P(WordReaderFiles, SayWhatTheyAreAndWhyTheyWereNotRead) {
    const FileCase& c = GetParam();
    c.make(root);
    const WordReader::Reading reading = WordReader::read(FILE_NAME, WordReader::HASH_COMMENTS);
    EXPECT_EQ(reading.outcome, c.outcome);
    EXPECT_EQ(reading.problem, c.problem);
    EXPECT_EQ(reading.words, c.words);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WordReaderFiles,
    ::testing::Values(
        FileCase{"regular_file",
                 [](const TempRoot& root) { root.write(FILE_NAME, "A=1 # note\nB=2\n"); },
                 WordReader::READ,
                 "",
                 {"A=1", "B=2"}},
        FileCase{"missing", [](const TempRoot&) {}, WordReader::MISSING, "", {}},
        FileCase{"directory",
                 [](const TempRoot& root) { root.makeDirectory(FILE_NAME); },
                 WordReader::UNREADABLE,
                 "is a directory",
                 {}},
        // A FIFO would hold a blocking open until someone writes to it.
        FileCase{"fifo",
                 [](const TempRoot& root) { mkfifo(root.file(FILE_NAME).c_str(), 0644); },
                 WordReader::UNREADABLE,
                 "is not a regular file",
                 {}},
        FileCase{"folder_is_a_file",
                 [](const TempRoot& root) {
                     // The folder has to go before a plain file can take its name. Opening a path
                     // that leads through a plain file fails with ENOTDIR rather than ENOENT,
                     // which is why this case is unreadable and not missing.
                     std::filesystem::remove_all(root.file("/opt/qorv/data"));
                     root.write("/opt/qorv/data", "");
                 },
                 WordReader::UNREADABLE,
                 "cannot be read: Not a directory",
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WordReaderTest, AWordCutByANulByteIsRefusedWhole) {
    // The lengths 27 and 9 count the embedded NUL bytes; without them the literals would end at
    // the first NUL. The second word has its NUL as last byte, so nothing visible follows the cut
    // there.
    const std::string text = std::string("CSP_MESSAGE_TIMEOUT=30\0junk", 27) + " B=2\n" +
                             std::string("10.1.2.3\0", 9) + "\n";
    std::vector<std::string> cut;
    EXPECT_EQ(WordReader::split(text, WordReader::HASH_COMMENTS, nullptr, &cut),
              (std::vector<std::string>{"B=2"}));
    EXPECT_EQ(cut, (std::vector<std::string>{std::string("CSP_MESSAGE_TIMEOUT=30\0junk", 27),
                                             std::string("10.1.2.3\0", 9)}));
}

// Root reads every file; another user is refused by the file's mode, and told so.
TEST(WordReaderTest, AFileAnotherUserMayNotReadIsNoMissingFile) {
    TempRoot root;
    root.write(FILE_NAME, "A=1\n");
    // Opens the root folder to other users, so that the refusal comes from the file's own mode
    // 0600.
    chmod(root.path().c_str(), 0755);
    chmod(root.file(FILE_NAME).c_str(), 0600);
    root.activate();
    // A process that gives up root cannot take it back, so the user is changed in a child and the
    // parent goes on as it was.
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first, since after setuid the process no longer has the right to change
        // it. Status 2 means the user could not be changed, 1 a wrong reading and 0 the expected
        // one. _exit keeps the child from running the destructors and exit handlers it shares with
        // the parent.
        if (setgid(54321) != 0 || setuid(54321) != 0) _exit(2);
        const WordReader::Reading reading = WordReader::read(FILE_NAME, WordReader::NO_COMMENTS);
        _exit(reading.outcome == WordReader::UNREADABLE &&
                      reading.problem == "cannot be read: Permission denied"
                  ? 0
                  : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    unsetenv("KORVAN_ROOT");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
