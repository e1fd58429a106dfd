#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "CtlProcess.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

bool directory(const std::string& path) {
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// An empty folder of the test's own, removed with everything in it.
class StageDir {
  public:
    StageDir() {
        char pattern[] = "/tmp/korvan-install-XXXXXX";
        if (mkdtemp(pattern) != nullptr) root = pattern;
    }
    ~StageDir() {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
    StageDir(const StageDir&) = delete;
    StageDir& operator=(const StageDir&) = delete;
    const std::string& path() const { return root; }

  private:
    std::string root;
};

// `cmake --install` of this build tree with the prefix /usr into a private DESTDIR.
class KorvanInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(stage.path().empty());
        setenv("DESTDIR", stage.path().c_str(), 1);
        CtlProcess install({"--install", KORVAN_BUILD_DIR, "--prefix", "/usr"}, KORVAN_CMAKE);
        const int status = install.wait(60000);
        unsetenv("DESTDIR");
        ASSERT_EQ(status, 0) << install.out << install.err;
    }

    std::string at(const std::string& path) const { return stage.path() + path; }

    StageDir stage;
};

TEST_F(KorvanInstall, EverythingInItsPlace) {
    for (const char* program : {"/usr/sbin/korvan", "/usr/bin/korvanctl", "/usr/bin/korvan-sim"}) {
        EXPECT_TRUE(executable(at(program))) << program;
    }
    for (const char* page :
         {"/usr/share/man/man8/korvan.8", "/usr/share/man/man1/korvanctl.1",
          "/usr/share/man/man1/korvan-sim.1", "/usr/share/korvan/wireshark/korvan.lua",
          "/usr/share/doc/korvan/operator.md", "/usr/share/doc/korvan/security.md",
          "/usr/share/doc/korvan/troubleshooting.md", "/usr/share/doc/korvan/system.svg",
          "/usr/share/doc/korvan/system.dot", "/usr/share/doc/korvan/korvan-sim.md",
          "/usr/share/doc/korvan/prometheus/korvan-alerts.yml",
          "/usr/share/doc/korvan/prometheus/korvan-alerts.test.yml",
          "/usr/share/doc/korvan/prometheus/series/running.prom",
          "/usr/share/doc/korvan/examples/tolmconfig.def",
          "/usr/share/doc/korvan/examples/korvan.allow",
          "/usr/share/doc/korvan/examples/TolmNetConfig",
          "/usr/share/doc/korvan/examples/TarvikTTYConfig",
          "/usr/share/doc/korvan/examples/TolmTTYConfig",
          "/usr/share/doc/korvan/examples/korvan.lines"}) {
        EXPECT_FALSE(slurp(at(page)).empty()) << page;
    }
    for (const char* file :
         {"/usr/lib/sysusers.d/korvan.conf", "/usr/lib/tmpfiles.d/korvan.conf"}) {
        EXPECT_FALSE(slurp(at(file)).empty()) << file;
    }
    for (const char* folder : {"/opt/qorv/data", "/var/qorv/log"}) {
        EXPECT_TRUE(directory(at(folder))) << folder;
    }
    // Supervised in the foreground, traced, started again after a fatal exit; it says when it
    // is ready, beats a watchdog and takes its listening sockets from the socket unit.
    const std::string unit = slurp(at("/usr/lib/systemd/system/korvan.service"));
    EXPECT_TRUE(std::regex_search(unit, std::regex("\nExecStart=/usr/sbin/korvan\n"))) << unit;
    EXPECT_TRUE(std::regex_search(unit, std::regex("\nType=notify\n")));
    EXPECT_TRUE(std::regex_search(unit, std::regex("\nNotifyAccess=main\n")));
    EXPECT_TRUE(std::regex_search(unit, std::regex("\nWatchdogSec=[1-9][0-9]*\n")));
    EXPECT_TRUE(std::regex_search(unit, std::regex("\nWants=korvan.socket\n")));
    const std::string sockets = slurp(at("/usr/lib/systemd/system/korvan.socket"));
    for (const char* port : {"8877", "9734", "8899"}) {
        EXPECT_TRUE(std::regex_search(
            sockets, std::regex("\nListenStream=0\\.0\\.0\\.0:" + std::string(port) + "\n")))
            << port << sockets;
    }
    EXPECT_TRUE(std::regex_search(unit, std::regex("\nRestart=(on-failure|always)\n")));
    EXPECT_TRUE(std::regex_search(unit, std::regex("\nRestartSec=[1-9]\n")));
    EXPECT_EQ(unit.find("--make-daemon"), std::string::npos);
    EXPECT_EQ(unit.find("--trace-off"), std::string::npos);
}

// The unit runs the daemon as a user of its own, made with its folders by the two files
// installed beside it.
TEST_F(KorvanInstall, UnitRunsAsItsOwnUserMadeBySysusersWithItsFolders) {
    const std::string unit = slurp(at("/usr/lib/systemd/system/korvan.service"));
    EXPECT_TRUE(std::regex_search(unit, std::regex("\nUser=korvan\n"))) << unit;
    EXPECT_TRUE(std::regex_search(unit, std::regex("\nSupplementaryGroups=dialout\n")));
    // The folder is optional to the sandbox: without it the daemon serves, untraced.
    EXPECT_TRUE(std::regex_search(unit, std::regex("\nReadWritePaths=-/var/qorv/log\n")));
    const std::string users = slurp(at("/usr/lib/sysusers.d/korvan.conf"));
    EXPECT_TRUE(std::regex_search(users, std::regex("\nu korvan "))) << users;
    EXPECT_TRUE(std::regex_search(users, std::regex("\nm korvan dialout\n"))) << users;
    const std::string folders = slurp(at("/usr/lib/tmpfiles.d/korvan.conf"));
    EXPECT_TRUE(std::regex_search(folders, std::regex("\nd /var/qorv/log 0750 korvan korvan")))
        << folders;
    EXPECT_TRUE(std::regex_search(folders, std::regex("\nd /opt/qorv/data ")));
}

// systemd-analyze rates what the unit leaves open; every opening that remains is explained in
// the unit. It rated 1.3 before the unit spoke to systemd (Type=notify, its local datagram
// socket) and took its sockets from it, and may not rise above that.
constexpr double UNIT_EXPOSURE_BEFORE_NOTIFY = 1.3;

TEST_F(KorvanInstall, UnitExposureStaysAtItsFigureBeforeNotify) {
    const char* analyze = "/usr/bin/systemd-analyze";
    if (!executable(analyze)) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    CtlProcess security(
        {"security", "--offline=yes", "--no-pager", at("/usr/lib/systemd/system/korvan.service")},
        analyze);
    security.wait(60000);
    std::smatch rating;
    const std::string report = security.out + security.err;
    ASSERT_TRUE(std::regex_search(report, rating,
                                  std::regex("Overall exposure level for korvan.service: "
                                             "([0-9]+\\.[0-9])")))
        << report;
    EXPECT_LE(std::stod(rating[1].str()), UNIT_EXPOSURE_BEFORE_NOTIFY) << report;
}

TEST_F(KorvanInstall, UnitsPassSystemdVerify) {
    const char* analyze = "/usr/bin/systemd-analyze";
    if (!executable(analyze)) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    // verify wants the command to exist where the unit names it: a copy of the unit points
    // at the staged daemon, and the staged manual pages answer its Documentation= check.
    const std::string unit = slurp(at("/usr/lib/systemd/system/korvan.service"));
    const std::string staged = std::regex_replace(unit, std::regex("\nExecStart=/usr/sbin/korvan"),
                                                  "\nExecStart=" + at("/usr/sbin/korvan"));
    ASSERT_NE(staged, unit);
    std::ofstream(at("/korvan.service")) << staged;
    // The socket unit beside it names the service by its own name.
    std::filesystem::copy_file(at("/usr/lib/systemd/system/korvan.socket"), at("/korvan.socket"));
    setenv("MANPATH", at("/usr/share/man").c_str(), 1);
    CtlProcess verify({"verify", at("/korvan.socket"), at("/korvan.service")}, analyze);
    const int status = verify.wait(60000);
    unsetenv("MANPATH");
    EXPECT_EQ(status, 0) << verify.err;
    EXPECT_EQ(verify.err, "");
}

}  // namespace
