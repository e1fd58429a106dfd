#include "daemon/UnitUserAccess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// The most groups taken of a user; more are not asked for.
constexpr int MAX_GROUPS = 256;

bool allDigits(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Writes all of `length` bytes; false when the pipe failed.
bool writeAll(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<UnitUserAccess::User> UnitUserAccess::find() {
    const char* chosen = std::getenv("KORVAN_UNIT_USER");
    User user;
    user.name = chosen != nullptr && *chosen != '\0' ? chosen : UNIT_USER;
    const passwd* entry = nullptr;
    if (allDigits(user.name)) {
        user.uid = static_cast<uid_t>(std::strtoul(user.name.c_str(), nullptr, 10));
        entry = getpwuid(user.uid);
        if (entry == nullptr) {
            user.gid = static_cast<gid_t>(user.uid);
            return user;
        }
    } else {
        entry = getpwnam(user.name.c_str());
        if (entry == nullptr) return std::nullopt;
    }
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    // A user in more groups than first guessed is asked again with room for all of them, so
    // that a file readable through any of its groups is not reported unreadable.
    int count = MAX_GROUPS;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) < 0 &&
           static_cast<size_t>(count) > groups.size()) {
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(std::min(static_cast<size_t>(count), groups.size()));
    user.groups = groups;
    return user;
}

std::vector<int> UnitUserAccess::openErrors(const User& user,
                                            const std::vector<std::string>& paths) {
    std::vector<int> errors(paths.size(), -1);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return errors;
    const pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return errors;
    }
    if (child == 0) {
        close(ends[0]);
        // Groups first: once the uid is the user's, they can no longer be changed.
        if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 ||
            setuid(user.uid) != 0) {
            _exit(1);
        }
        for (const std::string& path : paths) {
            const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            const int error = fd >= 0 ? 0 : errno;
            if (fd >= 0) close(fd);
            if (!writeAll(ends[1], &error, sizeof(error))) _exit(1);
        }
        _exit(0);
    }
    close(ends[1]);
    std::vector<int> heard;
    int error = 0;
    while (heard.size() < paths.size()) {
        const ssize_t n = read(ends[0], &error, sizeof(error));
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof(error))) break;
        heard.push_back(error);
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (heard.size() == paths.size()) errors = heard;
    return errors;
}
