/*
 * Sets up the process that a fuzz target runs in, and gives the targets descriptors with the raw
 * reads and writes on them. Setup leaves its trace directory in a file-wide string that the exit
 * handler later removes. A failed system call in the descriptor helpers mostly ends in
 * invariantBroken, which aborts the run.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/CommandLine.h"
#include "core/TraceLog.h"

namespace {
std::string trace_root;

void removeTraceRoot() {
    TraceLog::resetForTest();
    std::error_code ignored;
    if (!trace_root.empty()) std::filesystem::remove_all(trace_root, ignored);
}

void makeNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}
}  // namespace

void setUpFuzzProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    const char* wanted = std::getenv("KORVAN_FUZZ_TRACE");
    if (wanted != nullptr && std::string(wanted) == "0") {
        TRACE_ON = false;
        return;
    }
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/korvan-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        TRACE_ON = false;
        return;
    }
    trace_root = pattern;
    std::filesystem::create_directories(trace_root + "/var/qorv/log");
    setenv("KORVAN_ROOT", trace_root.c_str(), 1);
    // Kept to read how the daemon saw a failing input.
    if (wanted != nullptr && std::string(wanted) == "keep") {
        std::fprintf(stderr, "trace kept under %s\n", trace_root.c_str());
        return;
    }
    std::atexit(removeTraceRoot);
}

FuzzSocketPair::FuzzSocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) invariantBroken("socketpair failed");
    near = fds[0];
    far = fds[1];
    makeNonBlocking(near);
}

FuzzSocketPair::~FuzzSocketPair() {
    if (near >= 0) close(near);
    if (far >= 0) close(far);
}

FuzzPipe::FuzzPipe() {
    int fds[2];
    if (pipe(fds) != 0) invariantBroken("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
    makeNonBlocking(read_end);
    makeNonBlocking(write_end);
}

FuzzPipe::~FuzzPipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
}

std::vector<uint8_t> nextRead(FuzzedDataProvider& input, size_t max_read) {
    // Two bytes at the end encode a length up to 600, so 10 bytes left yield at most 8 of data,
    // and 2 or fewer yield an empty piece.
    const size_t length = input.ConsumeIntegralInRange<size_t>(1, max_read);
    return input.ConsumeBytes<uint8_t>(length);
}

// The copy shares the open file description, so O_NONBLOCK set on the original holds for it too.
int duplicateOf(int fd) {
    const int copy = dup(fd);
    if (copy < 0) invariantBroken("dup failed");
    return copy;
}

void discardPending(int fd) {
    uint8_t sink[4096];
    // Ends at end of file or when read fails with EAGAIN; on a blocking descriptor it would hang
    // once drained.
    while (read(fd, sink, sizeof sink) > 0) {
    }
}

void writeAllTo(int fd, const uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // A full non-blocking pipe (EAGAIN) also ends here, so a piece must fit the room left.
        if (n <= 0) invariantBroken("the test stream did not take the bytes");
        done += static_cast<size_t>(n);
    }
}

void writeAllTo(int fd, const std::vector<uint8_t>& bytes) {
    writeAllTo(fd, bytes.data(), bytes.size());
}

int pendingBytes(int fd) {
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0) return 0;
    return count;
}

void invariantBroken(const char* what) {
    std::fprintf(stderr, "korvan fuzz: invariant broken: %s\n", what);
    TraceLog::flush();  // what the daemon traced up to the fault, for a kept trace
    // abort skips atexit handlers, so the trace directory survives a failure.
    std::abort();
}
