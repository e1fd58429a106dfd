#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Whether the user the installed unit runs as may read the configuration files. A check run
// as root reads everything; the service does not. Asked in a child process that takes the
// user's ids and groups and opens each file, so that folders, modes and access lists all count
// as they will for the service.
class UnitUserAccess {
  public:
    // The unit's User=; KORVAN_UNIT_USER names another (a drop-in may change it).
    static constexpr const char* UNIT_USER = "korvan";

    struct User {
        std::string name;
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;
    };

    // The unit's user as the passwd database has it (a number is taken as a uid even without
    // an entry); nothing when there is no such user.
    static std::optional<User> find();
    // For each path, 0 when the user may open it for reading, else the errno of the open; -1
    // for every path when the child could not take the user's ids.
    static std::vector<int> openErrors(const User& user, const std::vector<std::string>& paths);
};
