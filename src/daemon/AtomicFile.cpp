/*
 * Writes the text to a temporary file beside the target, with the rename as the last step that can
 * fail. A failure after the create ends in one branch, which unlinks the temporary file and
 * reports false.
 */
#include "daemon/AtomicFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/FreshFile.h"
#include "core/TraceLog.h"

namespace {

void traceReplacedLink(const std::string& path) {
    xtr_trace("QKRVKVMF: %s was a symbolic link, replaced by a file of the daemon's own",
              path.c_str());
}

}  // namespace

bool AtomicFile::write(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    bool replaced_link = false;
    const int fd = FreshFile::create(temporary, replaced_link);
    if (replaced_link) traceReplacedLink(temporary);
    if (fd == -1) return false;
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // The result of close counts too, since some file systems report a failed write only here.
    const bool closed = close(fd) == 0;
    // The rename replaces a link at the name itself; it never writes where the link points.
    const bool link_at_path = FreshFile::isLink(path);
    // The order matters: rename runs only when all bytes were written and the close succeeded.
    if (written != text.size() || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    if (link_at_path) traceReplacedLink(path);
    return true;
}
