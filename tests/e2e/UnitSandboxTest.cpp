#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/DeviceFixture.h"

namespace {

constexpr uid_t UNPRIVILEGED = 65534;
constexpr const char* SETPRIV = "/usr/bin/setpriv";

std::string unitTemplate() {
    std::ifstream in(std::string(KORVAN_SOURCE_DIR) + "/cmake/korvan.service.in");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool unitSays(const std::string& unit, const std::string& setting) {
    return std::regex_search(unit, std::regex("\n" + setting + "\n"));
}

// The daemon as the unit runs it, as far as a test without systemd can: a user that is not
// root, with the serial lines' group as its only other group, no capabilities (bounding set
// and inherited ones emptied) and no way to gain privileges. The rest of the unit's limits
// (file system, devices, system calls) are systemd's own and rated by systemd-analyze.
class UnitSandbox : public DeviceFixture {};

TEST_F(UnitSandbox, DaemonWithTheUnitsUserAndLimitsDetectsADeviceAndTraces) {
    const std::string unit = unitTemplate();
    ASSERT_TRUE(unitSays(unit, "User=korvan")) << unit;
    ASSERT_TRUE(unitSays(unit, "SupplementaryGroups=dialout"));
    ASSERT_TRUE(unitSays(unit, "NoNewPrivileges=yes"));
    ASSERT_TRUE(unitSays(unit, "CapabilityBoundingSet="));
    if (access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed (util-linux)";
    const group* dialout = getgrnam("dialout");
    if (dialout == nullptr) GTEST_SKIP() << "this system has no group dialout";
    const gid_t lines_group = dialout->gr_gid;

    SimProcess& sim = addSim("csp", {"--mtms", "9999-AB1*SN123"}, 0);
    // A serial line as the system has it: the lines' group may read and write, others not.
    for (const std::string& line : sim.lines()) {
        ASSERT_EQ(chown(line.c_str(), 0, lines_group), 0) << line;
        ASSERT_EQ(chmod(line.c_str(), 0660), 0) << line;
    }
    // The root stands in for the system tree: readable by all, the log folder the daemon's.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        if (entry.is_directory() && !entry.is_symlink()) chmod(entry.path().c_str(), 0755);
    }
    chmod(root.path().c_str(), 0755);
    ASSERT_EQ(chown(root.file("/var/qorv/log").c_str(), UNPRIVILEGED, UNPRIVILEGED), 0);
    ASSERT_EQ(chmod(root.file("/var/qorv/log").c_str(), 0750), 0);

    daemon = std::make_unique<DaemonProcess>(
        root.path(), std::vector<std::string>{}, "",
        std::vector<std::string>{SETPRIV, "--reuid=65534", "--regid=65534",
                                 "--groups=" + std::to_string(lines_group), "--no-new-privs",
                                 "--inh-caps=-all", "--bounding-set=-all", "--"});
    ASSERT_TRUE(daemon->waitReady()) << daemon->standardError();
    auto app = application();
    EXPECT_EQ(waitForCsps(*app, 1), words({GLOBAL_PART | 1}));
    EXPECT_TRUE(daemon->waitForTrace("KvMain added new CspClient"));
    EXPECT_TRUE(
        daemon->waitForTrace("CspClient got a CEC MTMS response, cec_mtms = 9999-AB1*SN123"));

    struct stat trace = {};
    ASSERT_EQ(stat(root.file("/var/qorv/log/korvan.trace").c_str(), &trace), 0);
    EXPECT_EQ(trace.st_uid, UNPRIVILEGED);
    std::ifstream status("/proc/" + std::to_string(daemon->pid()) + "/status");
    std::string line;
    std::string effective_caps;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) effective_caps = line;
    }
    EXPECT_EQ(effective_caps, "CapEff:\t0000000000000000");
}

}  // namespace
