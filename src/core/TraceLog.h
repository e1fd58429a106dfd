#pragma once

#include <sys/time.h>

#include <cstdarg>

#include "core/TimeStampText.h"
#include "core/TraceBuffer.h"

// The daemon's only log: one plain-text file with a time stamp on every line, and one
// previous file kept by renaming. The file is created by the first trace call of the process.
// Lines gather in a buffer and reach the file when the main loop is about to wait in poll, when
// the buffer is full, before a rotation, when the process exits and when it dies of a fault.
class TraceLog {
  public:
    static constexpr const char* TRACE_FILE_PATH = "/var/qorv/log/korvan.trace";
    static constexpr const char* OLD_TRACE_FILE_PATH = "/var/qorv/log/korvan.trace.old";
    static constexpr int TRACE_MAX_LINES = 1000000;
    static constexpr unsigned int MAX_DUMP_BYTES = 10000;

    static void vtrace(const char* format, va_list args);
    static void dumpBytes(const char* prefix, const void* addr, unsigned int n);

    // Writes the lines traced so far to the file.
    static void flush();
    // The same from the handler of a fatal signal: async-signal-safe.
    static void writeOutFromSignal();

    // Writes out and closes the file and forgets it was opened, so the next line starts a new
    // file (tests).
    static void resetForTest();
    static int entryCount() { return trace_entry_count; }

  private:
    static bool ensureOpen();
    static void openFresh();
    static void appendTimeStamp();
    // Writes a format whose conversions are all plain %d, %u, %x, %s or %% without stdio;
    // false, with nothing written, for any other format. `first_percent` is its first '%'.
    static bool appendPlainFormat(const char* format, const char* first_percent, va_list args);
    static void countLinesAndRotate(int lines);
    // A symbolic link found at a trace name is traced once the file is open.
    static void noteReplacedLink(const char* path);
    static void traceReplacedLinks();
    static void reportWriteError();
    static void reportFailureOnce(const char* what, int error);
    // Runs at process exit; from then on every line goes to the file as it is written, since
    // destructors of static objects may still trace.
    static void flushAtExit();

    static int trace_entry_count;
    static bool trace_file_opened;
    static int trace_fd;
    static timeval trace_time_stamp;
    static bool failure_reported;
    static bool exit_flush_registered;
    static bool exiting;
    static TraceBuffer buffer;
    static TimeStampText time_stamp_text;
    static constexpr int MAX_REPLACED_LINKS = 3;
    static const char* replaced_links[MAX_REPLACED_LINKS];
    static int replaced_link_count;
};

// printf-style: `format` begins with the nine-character message prefix.
void xtr_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The `n` bytes at `addr` as lines of at most 32 bytes; nothing unless 1 <= n <= 10000.
void xtr_dump_bytes(const char* prefix, const void* addr, unsigned int n);
