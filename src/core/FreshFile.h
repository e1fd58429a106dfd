#pragma once

#include <sys/types.h>

#include <string>

// Creates the daemon's files in a folder that others may be able to write to: a name is never
// followed when it is a symbolic link and never reused when someone else made the file. The
// file that stands at a name is removed (the entry, never what it points at) and a new one is
// created in its place, exclusively.
class FreshFile {
  public:
    // Read and write for the owner, read for the group: what the installed unit's UMask (0027)
    // leaves, so that a daemon started by hand (as root, umask 0022) makes no wider files.
    static constexpr mode_t MODE = 0640;

    // Opens `path` for writing as a new empty file of this process. `replaced_link` tells
    // whether a symbolic link stood at the name. -1, with errno set, when the name cannot be
    // had (a folder stands there, or someone keeps making the name again).
    static int create(const std::string& path, bool& replaced_link);
    static bool isLink(const std::string& path);
    // Removes a symbolic link at `path`; true when there was one.
    static bool removeLink(const std::string& path);
};
