#include "core/TraceLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/Clock.h"
#include "core/CommandLine.h"
#include "core/RootPath.h"

int TraceLog::trace_entry_count = 0;
bool TraceLog::trace_file_opened = false;
FILE* TraceLog::trace_file_ptr = nullptr;
timeval TraceLog::trace_time_stamp = {0, 0};
bool TraceLog::failure_reported = false;

void TraceLog::reportFailureOnce(const char* what) {
    if (failure_reported) return;
    failure_reported = true;
    std::fprintf(stderr, "korvan: %s %s: %s; going on without trace output\n", what,
                 RootPath::map(TRACE_FILE_PATH).c_str(), std::strerror(errno));
}

void TraceLog::openFresh() {
    const std::string path = RootPath::map(TRACE_FILE_PATH);
    std::rename(path.c_str(), RootPath::map(OLD_TRACE_FILE_PATH).c_str());
    trace_file_ptr = std::fopen(path.c_str(), "w");
    if (trace_file_ptr == nullptr) reportFailureOnce("cannot create the trace file");
}

// A file that cannot be created leaves the stream null: the daemon runs on untraced.
bool TraceLog::ensureOpen() {
    if (!trace_file_opened) {
        trace_file_opened = true;
        openFresh();
    }
    return trace_file_ptr != nullptr;
}

void TraceLog::writeTimeStamp() {
    std::fprintf(trace_file_ptr, "%li.%06li ", static_cast<long>(trace_time_stamp.tv_sec),
                 static_cast<long>(trace_time_stamp.tv_usec));
}

void TraceLog::countLinesAndRotate(int lines) {
    if (std::fflush(trace_file_ptr) != 0 || std::ferror(trace_file_ptr)) {
        reportFailureOnce("cannot write the trace file");
        std::clearerr(trace_file_ptr);
    }
    trace_entry_count += lines;
    if (trace_entry_count >= TRACE_MAX_LINES) {
        std::fclose(trace_file_ptr);
        trace_file_ptr = nullptr;
        openFresh();
        trace_entry_count = 0;
    }
}

void TraceLog::vtrace(const char* format, va_list args) {
    if (!TRACE_ON) return;
    if (!ensureOpen()) return;
    trace_time_stamp = Clock::now();
    writeTimeStamp();
    std::vfprintf(trace_file_ptr, format, args);
    std::fputc('\n', trace_file_ptr);
    countLinesAndRotate(1);
}

void TraceLog::dumpBytes(const char* prefix, const void* addr, unsigned int n) {
    if (!TRACE_ON || n == 0 || n > MAX_DUMP_BYTES) return;
    if (!ensureOpen()) return;
    const auto* bytes = static_cast<const unsigned char*>(addr);
    int lines = 0;
    writeTimeStamp();
    std::fputs(prefix, trace_file_ptr);
    for (unsigned int i = 0; i < n; ++i) {
        std::fprintf(trace_file_ptr, "%.2X", bytes[i]);
        if (i % 4 == 3) std::fputc(' ', trace_file_ptr);
        const bool last = (i == n - 1);
        if (i % 32 == 31) {
            std::fputc('\n', trace_file_ptr);
            ++lines;
            if (!last) {
                writeTimeStamp();
                std::fputs(prefix, trace_file_ptr);
            }
        } else if (last) {
            std::fputc('\n', trace_file_ptr);
            ++lines;
        }
    }
    countLinesAndRotate(lines);
}

void TraceLog::resetForTest() {
    if (trace_file_ptr != nullptr) std::fclose(trace_file_ptr);
    trace_file_ptr = nullptr;
    trace_file_opened = false;
    trace_entry_count = 0;
    failure_reported = false;
}

void xtr_trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TraceLog::vtrace(format, args);
    va_end(args);
}

void xtr_dump_bytes(const char* prefix, const void* addr, unsigned int n) {
    TraceLog::dumpBytes(prefix, addr, n);
}
