/*
 * Gathers capture records in a buffer and writes them to one file at a time, starting another when
 * the bound would be passed. The descriptor doubles as the state of the capture: at -1, recording,
 * flushing and closing do nothing. Since a failed write sets it to -1 inside the flush, callers
 * that go on after a flush look at it again. The byte count of the current file includes what is
 * still in the buffer, so the bound is judged before anything is written.
 */
#include "daemon/CaptureFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/FreshFile.h"
#include "core/RootPath.h"
#include "core/TraceLog.h"
#include "daemon/PcapngBlocks.h"

CaptureFile::~CaptureFile() {
    close();
}

bool CaptureFile::open(uint64_t bound_bytes) {
    close();
    bound = bound_bytes;
    record_count = 0;
    written_bytes = 0;
    // Cleared after the close above, which may itself have failed and left a reason belonging to
    // the previous capture.
    failed_because.clear();
    if (!startFile()) return false;
    xtr_trace("QKRVKVMF: Capture of serial lines started in %s", RootPath::map(FILE_PATH).c_str());
    return true;
}

bool CaptureFile::startFile() {
    const std::string path = RootPath::map(FILE_PATH);
    const std::string old_path = RootPath::map(OLD_FILE_PATH);
    // A link planted at the name is removed, never moved aside to be followed later.
    if (FreshFile::removeLink(path)) {
        xtr_trace("QKRVKVMF: %s was a symbolic link, replaced by a file of the daemon's own",
                  path.c_str());
    }
    // ENOENT is the ordinary case of a first capture with nothing to move aside.
    if (std::rename(path.c_str(), old_path.c_str()) != 0 && errno != ENOENT) {
        fail("cannot move aside", errno);
        return false;
    }
    bool replaced_link = false;
    fd = FreshFile::create(path, replaced_link);
    if (fd == -1) {
        fail("cannot create", errno);
        return false;
    }
    // Interface numbers hold within one file only, so a new file describes its lines again,
    // counting from 0.
    interfaces.clear();
    buffer.clear();
    PcapngBlocks::sectionHeader(buffer);
    file_bytes = buffer.size();
    return true;
}

void CaptureFile::record(unsigned index, const std::string& name, const char* kind,
                         uint32_t direction, const unsigned char* bytes, size_t length,
                         bool unframed, uint64_t microseconds) {
    if (fd == -1 || length == 0) return;
    const size_t packet_size = PcapngBlocks::enhancedPacketSize(length, unframed);
    // A file that holds records already and would pass its bound starts anew.
    if (file_bytes + packet_size > bound && !interfaces.empty()) {
        // The gathered bytes belong to the old file and must reach it before its descriptor is
        // closed. A fresh file has no interfaces yet, so a record larger than the whole bound is
        // still written there instead of rotating again.
        flush();
        if (fd == -1) return;
        ::close(fd);
        fd = -1;
        if (!startFile()) return;
    }
    const std::pair<unsigned, std::string> key{index, kind};
    // Looked up only after a possible rotation, which empties the map and would make an earlier
    // result invalid.
    auto found = interfaces.find(key);
    if (found == interfaces.end()) {
        const size_t before = buffer.size();
        PcapngBlocks::interfaceDescription(buffer, name,
                                           "line " + std::to_string(index) + " " + kind);
        file_bytes += buffer.size() - before;
        const auto id = static_cast<uint32_t>(interfaces.size());
        found = interfaces.emplace(key, id).first;
    }
    if (buffer.size() + packet_size > BUFFER_LIMIT) {
        // Emptied before the append, so the buffer passes its limit only when a single record is
        // larger than that.
        flush();
        if (fd == -1) return;
    }
    PcapngBlocks::enhancedPacket(buffer, found->second, microseconds, bytes, length, direction,
                                 unframed);
    file_bytes += packet_size;
    ++record_count;
}

void CaptureFile::flush() {
    if (fd == -1) return;
    size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so a full disk is given as the reason.
            fail("cannot write", n < 0 ? errno : ENOSPC);
            return;
        }
        done += static_cast<size_t>(n);
        written_bytes += static_cast<uint64_t>(n);
    }
    buffer.clear();
}

void CaptureFile::close() {
    if (fd == -1) return;
    flush();
    if (fd == -1) return;
    // The member is reset first, so that fail() does not close the same descriptor a second time.
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) fail("cannot close", errno);
}

void CaptureFile::fail(const char* what, int error) {
    failed_because =
        std::string(what) + " " + RootPath::map(FILE_PATH) + ": " + std::strerror(error);
    xtr_trace("QKRVKVMF: Capture of serial lines stopped: %s", failed_because.c_str());
    if (fd != -1) ::close(fd);
    fd = -1;
    buffer.clear();
}
