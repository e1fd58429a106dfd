#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

// The capture file of the serial lines: pcapng records gathered in memory and written when the
// buffer fills and at every housekeeping pass, so that a line's read or write never waits on
// the disk longer than a trace line does. The file is made afresh as the trace file is (never
// through a link, the folder's group may read it); the file found at the start of a capture,
// and each file that reaches the size bound, moves to the ".old" name, one kept. A failed write
// is traced once and ends the capture; nothing of it reaches the daemon's service.
class CaptureFile {
  public:
    static constexpr const char* FILE_PATH = "/var/qorv/log/korvan.pcapng";
    static constexpr const char* OLD_FILE_PATH = "/var/qorv/log/korvan.pcapng.old";
    // What is gathered before it is written without waiting for the housekeeping.
    static constexpr size_t BUFFER_LIMIT = 256 * 1024;

    CaptureFile() = default;
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Starts a capture in a new file of at most `bound_bytes`; false, traced, when the file
    // cannot be made.
    bool open(uint64_t bound_bytes);
    void setBound(uint64_t bound_bytes) { bound = bound_bytes; }
    // One record of a line `index`, `name`, `kind` ("csp" or "bpa"); the line's interface is
    // described in the file before its first record there.
    void record(unsigned index, const std::string& name, const char* kind, uint32_t direction,
                const unsigned char* bytes, size_t length, bool unframed, uint64_t microseconds);
    // Writes what is gathered.
    void flush();
    // Writes what is gathered and ends the file, complete.
    void close();

    bool isOpen() const { return fd != -1; }
    // Why the capture stopped on its own; empty while it did not.
    const std::string& failure() const { return failed_because; }
    uint64_t records() const { return record_count; }
    // Bytes written to capture files since the capture started.
    uint64_t bytesWritten() const { return written_bytes; }

  private:
    // A new file at the name, the old one moved aside; false when it cannot be made.
    bool startFile();
    void fail(const char* what, int error);

    int fd = -1;
    uint64_t bound = 0;
    // The bytes of the current file, written and gathered.
    uint64_t file_bytes = 0;
    uint64_t record_count = 0;
    uint64_t written_bytes = 0;
    std::string buffer;
    std::string failed_because;
    // The interface number each line and kind has in the current file.
    std::map<std::pair<unsigned, std::string>, uint32_t> interfaces;
};
