/*
 * Makes a symbolic link on construction and takes it away on destruction, if it still points to
 * the same target.
 */
#include "sim/SymLink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

SymLink::SymLink(const std::string& link_path, const std::string& target)
    : link_path(link_path), target(target) {
    struct stat found;
    // lstat looks at the link itself, so a dangling one is replaced too. Any other kind of file is
    // kept, and symlink then fails.
    if (lstat(link_path.c_str(), &found) == 0 && S_ISLNK(found.st_mode)) {
        unlink(link_path.c_str());
    }
    if (symlink(target.c_str(), link_path.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make the link " + link_path);
    }
}

SymLink::~SymLink() {
    char current[4096];
    ssize_t size = readlink(link_path.c_str(), current, sizeof current);
    if (size >= 0 && std::string(current, static_cast<std::size_t>(size)) == target) {
        unlink(link_path.c_str());
    }
}
