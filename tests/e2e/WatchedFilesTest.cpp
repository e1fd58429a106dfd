#include <filesystem>
#include <optional>

#include "support/DeviceFixture.h"

namespace {

constexpr uint8_t CSP_UP_ASYNC = 0x74, CSP_DOWN_ASYNC = 0x75;
constexpr uint32_t KV_SERVER = 0x10;

struct WatchedFile {
    const char* name;
    const char* path;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; failures then show the name instead of raw bytes.
void PrintTo(const WatchedFile& file, std::ostream* out) {
    *out << file.name;
}

class WatchedFiles : public DeviceFixture, public ::testing::WithParamInterface<WatchedFile> {};

// Naming the line takes it from its device within a housekeeping period; removing the file
// gives it back to detection.
TEST_P(WatchedFiles, NamingALineTakesItFromItsDeviceAndDeletingTheFileGivesItBack) {
    addSim("csp", {"--mtms", "9999-AB1*SN123"});
    ASSERT_TRUE(startDaemon().waitReady());
    auto app = application();
    ASSERT_EQ(waitForCsps(*app, 1), words({GLOBAL_PART | 1}));
    registerMask(*app, KV_SERVER);

    root.write(GetParam().path, "/dev/dg/epca/ttyD0\n");
    auto down = nextAsync(*app, CSP_DOWN_ASYNC, FILE_CHANGE_SEEN_MS);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->vport, GLOBAL_PART | 1);
    // The list's own answer, whatever announcement comes before it.
    ASSERT_TRUE(app->send(request(0x10, 0x14, 0)));
    std::optional<ConsoleMessage> none;
    do {
        none = app->receive(5000);
    } while (none && none->minor != 0x15);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->payload.empty());

    // Seen at the next housekeeping, then detected as any line that comes back.
    std::filesystem::remove(root.file(GetParam().path));
    auto up = nextAsync(*app, CSP_UP_ASYNC, FILE_CHANGE_SEEN_MS + LINE_BACK_MS);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->vport, GLOBAL_PART | 1);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(ReservationAndExclusion, WatchedFiles,
                         ::testing::Values(WatchedFile{"Tarvik", "/opt/qorv/data/TarvikTTYConfig"},
                                           WatchedFile{"Exclusion",
                                                       "/opt/qorv/data/TolmTTYConfig"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
