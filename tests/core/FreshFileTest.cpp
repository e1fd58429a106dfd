/*
 * Checks that FreshFile::create leaves a new, empty file at a name, whatever was planted there
 * first. Each case plants nothing, a symbolic link, a hard link or a leftover file; the test then
 * creates the file, writes three bytes and looks at the result, its mode and the planted target. A
 * separate test puts a folder at the name, which is refused with -1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/FreshFile.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;

struct FoundAtTheName {
    const char* name;
    // Puts something at `path`; `precious` is a file outside the folder.
    std::function<void(const std::string& path, const std::string& precious)> plant;
    // What create must report in replaced_link: true for a symbolic link, dangling or not, and
    // false for a hard link, which looks like an ordinary file.
    bool link;
};

const FoundAtTheName CASES[] = {
    {"nothing", [](const std::string&, const std::string&) {}, false},
    {"link to a file",
     [](const std::string& path, const std::string& precious) {
         fs::create_symlink(precious, path);
     },
     true},
    {"link to nowhere",
     [](const std::string& path, const std::string& precious) {
         fs::create_symlink(precious + ".missing", path);
     },
     true},
    {"hard link to a file",
     [](const std::string& path, const std::string& precious) {
         fs::create_hard_link(precious, path);
     },
     false},
    {"file left by someone else",
     [](const std::string& path, const std::string&) { std::ofstream(path) << "left over"; },
     false},
};

class FreshFileTest : public ::testing::TestWithParam<FoundAtTheName> {};

TEST_P(FreshFileTest, NewEmptyFileOfItsOwnAndThePlantedTargetUntouched) {
    TempRoot root;
    root.write("/precious", "precious");
    const std::string path = root.file("/var/qorv/log/korvan.status.json.tmp");
    GetParam().plant(path, root.file("/precious"));

    // With the mask cleared, the mode checked below is the one create itself gives; a mask such as
    // 022 would hide surplus write bits.
    const mode_t saved = umask(0);
    // Starts as true so that the cases expecting false fail if create never sets it.
    bool replaced_link = true;
    const int fd = FreshFile::create(path, replaced_link);
    umask(saved);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    close(fd);

    EXPECT_EQ(replaced_link, GetParam().link);
    EXPECT_EQ(root.read("/precious"), "precious");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(root.read("/var/qorv/log/korvan.status.json.tmp"), "new");
    struct stat created {};
    ASSERT_EQ(lstat(path.c_str(), &created), 0);
    EXPECT_EQ(created.st_mode & 0777, 0640u);
    // A hard link truncated in place would still count 2, so 1 shows that the old name was removed
    // and not reused.
    EXPECT_EQ(created.st_nlink, 1u);
}

INSTANTIATE_TEST_SUITE_P(AtTheName, FreshFileTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST(FreshFile, FolderAtTheNameIsLeftAndRefused) {
    TempRoot root;
    root.makeDirectory("/var/qorv/log/korvan.prom.tmp");
    bool replaced_link = true;
    EXPECT_EQ(FreshFile::create(root.file("/var/qorv/log/korvan.prom.tmp"), replaced_link), -1);
    EXPECT_FALSE(replaced_link);
    EXPECT_TRUE(fs::is_directory(root.file("/var/qorv/log/korvan.prom.tmp")));
}

}  // namespace
