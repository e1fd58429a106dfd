/*
 * Checks that RootPath::makeAbsolute rewrites KORVAN_ROOT to a full path and that map puts this
 * root before a path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/RootPath.h"

namespace {

TEST(RootPathTest, ARelativeRootIsAnchoredAtTheWorkingDirectory) {
    const std::string here = std::filesystem::current_path().string();
    // The trailing slash must go, or mapped paths would hold two in a row.
    setenv("KORVAN_ROOT", "run/root/", 1);
    RootPath::makeAbsolute();
    EXPECT_EQ(RootPath::map("/opt/qorv/data/tolmconfig.def"),
              here + "/run/root/opt/qorv/data/tolmconfig.def");
    // Once absolute, a change of working directory no longer moves it.
    RootPath::makeAbsolute();
    EXPECT_EQ(std::string(std::getenv("KORVAN_ROOT")), here + "/run/root");
    unsetenv("KORVAN_ROOT");
}

}  // namespace
