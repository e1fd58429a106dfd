#pragma once

#include <string>

// The one place where the daemon's absolute paths are built. The environment variable
// KORVAN_ROOT, when set, prefixes every one of them, so a test or a demo can run the daemon
// on a private tree; unset, the paths are used exactly as written.
class RootPath {
  public:
    static std::string map(const std::string& absolute_path);
    // A relative KORVAN_ROOT is made absolute against the working directory, once at start-up:
    // a detached daemon changes to "/" and would otherwise look in the wrong place.
    static void makeAbsolute();
};
