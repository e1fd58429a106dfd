/*
 * Creates files by exclusive open only: a taken name is examined without following links, unlinked
 * and tried again, while a folder is left alone.
 */
#include "core/FreshFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A name taken again at once by someone else is given up after this many removals.
constexpr int MAX_ATTEMPTS = 3;

}  // namespace

int FreshFile::create(const std::string& path, bool& replaced_link) {
    replaced_link = false;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, MODE);
        // O_EXCL reports EEXIST for a symbolic link too, even a dangling one; any other error goes
        // straight to the caller.
        if (fd >= 0 || errno != EEXIST) return fd;
        struct stat found {};
        // The entry may have vanished since the open; trying again uses up an attempt.
        if (::lstat(path.c_str(), &found) != 0) continue;
        if (S_ISDIR(found.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        if (S_ISLNK(found.st_mode)) replaced_link = true;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    }
    // The calls above may have left another errno.
    errno = EEXIST;
    return -1;
}

bool FreshFile::isLink(const std::string& path) {
    struct stat found {};
    return ::lstat(path.c_str(), &found) == 0 && S_ISLNK(found.st_mode);
}

bool FreshFile::removeLink(const std::string& path) {
    return isLink(path) && ::unlink(path.c_str()) == 0;
}
