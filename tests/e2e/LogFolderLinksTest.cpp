/*
 * Plants a symbolic link under each name the daemon uses in its log folder, lets the daemon start
 * and write over them, stops it, and then looks at both ends of the links. The targets must still
 * hold their old text, three of the names must have become files of the daemon's own, and the old
 * and temporary names must be gone. The trace must tell of each planted link.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/E2eFixture.h"

namespace {

namespace fs = std::filesystem;

// Every name the daemon writes in its log folder, temporary names included.
constexpr const char* LOG_FOLDER_NAMES[] = {
    "korvan.trace",           "korvan.trace.old", "korvan.status.json",
    "korvan.status.json.tmp", "korvan.prom",      "korvan.prom.tmp",
};

class LogFolderLinks : public E2eFixture {
  protected:
    std::string logFile(const std::string& name) const {
        return root.file("/var/qorv/log/" + name);
    }
    // lstat looks at the name itself, so a link to a regular file fails S_ISREG. A link count of 1
    // also rules out a second hard link to a file kept elsewhere.
    bool isOwnFile(const std::string& name) const {
        struct stat found {};
        return lstat(logFile(name).c_str(), &found) == 0 && S_ISREG(found.st_mode) &&
               found.st_nlink == 1;
    }
};

TEST_F(LogFolderLinks, PlantedLinksAreReplacedAndWhatTheyPointAtStaysUntouched) {
    for (const char* name : LOG_FOLDER_NAMES) {
        root.write(std::string("/precious/") + name, std::string("precious ") + name);
        fs::create_symlink(root.file(std::string("/precious/") + name), logFile(name));
    }
    DaemonProcess& korvan = startDaemon();
    ASSERT_TRUE(korvan.waitReady());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(isOwnFile("korvan.status.json") && isOwnFile("korvan.prom")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(
        korvan.waitForTrace(logFile("korvan.status.json") +
                            " was a symbolic link, replaced by a file of the daemon's own"));
    korvan.signal(SIGTERM);
    EXPECT_EQ(korvan.waitExit(), 15);

    for (const char* name : LOG_FOLDER_NAMES) {
        EXPECT_EQ(root.read(std::string("/precious/") + name), std::string("precious ") + name);
    }
    for (const char* name : {"korvan.trace", "korvan.status.json", "korvan.prom"}) {
        EXPECT_TRUE(isOwnFile(name)) << name;
        struct stat own {};
        // Mode 0640 or 0600 leaves 0 here, while 0644 leaves 0004 and fails.
        ASSERT_EQ(lstat(logFile(name).c_str(), &own), 0);
        // No wider than the installed unit's UMask allows, whatever this shell's umask.
        EXPECT_EQ(own.st_mode & 0777 & ~0640u, 0u) << name;
    }
    // symlink_status does not follow links, so a planted link still in place would count as
    // existing, whatever its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(logFile("korvan.trace.old"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(logFile("korvan.status.json.tmp"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(logFile("korvan.prom.tmp"))));
    EXPECT_NE(root.read("/var/qorv/log/korvan.status.json").find("\"daemon\""), std::string::npos);
    const std::string trace = korvan.trace();
    for (const char* name : LOG_FOLDER_NAMES) {
        EXPECT_NE(trace.find(logFile(name) + " was a symbolic link"), std::string::npos) << name;
    }
}

}  // namespace
