#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <string>

// The daemon's only log: one plain-text file with a time stamp on every line, and one
// previous file kept by renaming. The file is created by the first trace call of the process.
class TraceLog {
public:
    static constexpr const char* TRACE_FILE_PATH = "/var/qorv/log/korvan.trace";
    static constexpr const char* OLD_TRACE_FILE_PATH = "/var/qorv/log/korvan.trace.old";
    static constexpr int TRACE_MAX_LINES = 1000000;
    static constexpr unsigned int MAX_DUMP_BYTES = 10000;

    static void vtrace(const char* format, va_list args);
    static void dumpBytes(const char* prefix, const void* addr, unsigned int n);

    // Closes the file and forgets it was opened, so the next line starts a new file (tests).
    static void resetForTest();
    static int entryCount() { return trace_entry_count; }

private:
    static bool ensureOpen();
    static void openFresh();
    static void writeTimeStamp();
    static void countLinesAndRotate(int lines);
    static void reportFailureOnce(const char* what);

    static int trace_entry_count;
    static bool trace_file_opened;
    static FILE* trace_file_ptr;
    static timeval trace_time_stamp;
    static bool failure_reported;
};

// printf-style: `format` begins with the nine-character message prefix.
void xtr_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The `n` bytes at `addr` as lines of at most 32 bytes; nothing unless 1 <= n <= 10000.
void xtr_dump_bytes(const char* prefix, const void* addr, unsigned int n);
