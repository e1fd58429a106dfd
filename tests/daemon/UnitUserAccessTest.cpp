// Whether the unit's user may read a file, asked as that user would open it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "daemon/UnitUserAccess.h"
#include "support/TempRoot.h"

namespace {

// A uid without an entry in the passwd database, so that the test depends on no account of
// the machine.
constexpr const char* NO_ACCOUNT = "54321";

TEST(UnitUserAccessTest, FolderAndFileModesDecideAsForTheService) {
    TempRoot root;
    chmod(root.path().c_str(), 0755);
    root.write("/opt/qorv/data/korvan.allow", "10.0.0.5\n");
    root.write("/opt/qorv/data/TolmNetConfig", "10.0.0.1\n");
    chmod(root.file("/opt/qorv/data/TolmNetConfig").c_str(), 0600);
    root.write("/closed/tolmconfig.def", "\n");
    chmod(root.file("/closed").c_str(), 0700);

    setenv("KORVAN_UNIT_USER", NO_ACCOUNT, 1);
    const auto user = UnitUserAccess::find();
    unsetenv("KORVAN_UNIT_USER");
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->uid, 54321u);
    const std::vector<int> errors = UnitUserAccess::openErrors(
        *user, {root.file("/opt/qorv/data/korvan.allow"), root.file("/opt/qorv/data/TolmNetConfig"),
                root.file("/closed/tolmconfig.def"), root.file("/opt/qorv/data/missing")});
    EXPECT_EQ(errors, (std::vector<int>{0, EACCES, EACCES, ENOENT}));
}

TEST(UnitUserAccessTest, AUserNameNotInThePasswdDatabaseIsNoUser) {
    setenv("KORVAN_UNIT_USER", "no-such-user-of-korvan", 1);
    EXPECT_FALSE(UnitUserAccess::find().has_value());
    unsetenv("KORVAN_UNIT_USER");
}

}  // namespace
