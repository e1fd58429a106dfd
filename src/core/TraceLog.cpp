#include "core/TraceLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Clock.h"
#include "core/CommandLine.h"
#include "core/FreshFile.h"
#include "core/RootPath.h"
#include "core/TerminalText.h"

int TraceLog::trace_entry_count = 0;
bool TraceLog::trace_file_opened = false;
int TraceLog::trace_fd = -1;
timeval TraceLog::trace_time_stamp = {0, 0};
bool TraceLog::failure_reported = false;
bool TraceLog::exit_flush_registered = false;
bool TraceLog::exiting = false;
TraceBuffer TraceLog::buffer;
TimeStampText TraceLog::time_stamp_text;
const char* TraceLog::replaced_links[MAX_REPLACED_LINKS] = {};
int TraceLog::replaced_link_count = 0;

void TraceLog::reportFailureOnce(const char* what, int error) {
    if (failure_reported) return;
    failure_reported = true;
    // The path holds KORVAN_ROOT, which comes from the environment.
    std::fprintf(
        stderr, "korvan: %s %s: %s; going on without trace output\n", what,
        TerminalText::escape(RootPath::map(TRACE_FILE_PATH), TerminalText::ONE_LINE).c_str(),
        std::strerror(error));
}

void TraceLog::reportWriteError() {
    const int error = buffer.takeWriteError();
    if (error != 0) reportFailureOnce("cannot write the trace file", error);
}

void TraceLog::openFresh() {
    const std::string path = RootPath::map(TRACE_FILE_PATH);
    const std::string old_path = RootPath::map(OLD_TRACE_FILE_PATH);
    // A link at either name is removed, never renamed into place or written through.
    if (FreshFile::removeLink(old_path)) noteReplacedLink(OLD_TRACE_FILE_PATH);
    if (FreshFile::removeLink(path)) noteReplacedLink(TRACE_FILE_PATH);
    // The previous file goes first, so that the rename replaces nothing: a file system may
    // write a file that is renamed over another out at once (ext4 does), in the daemon's time
    // and twice a second at full trace, where otherwise the trace of a busy daemon is often
    // gone before it was ever written to disk. Without a current file the previous one stays.
    struct stat current {};
    if (::lstat(path.c_str(), &current) == 0) ::unlink(old_path.c_str());
    std::rename(path.c_str(), old_path.c_str());
    bool replaced_link = false;
    trace_fd = FreshFile::create(path, replaced_link);
    if (trace_fd < 0) reportFailureOnce("cannot create the trace file", errno);
    if (replaced_link) noteReplacedLink(TRACE_FILE_PATH);
    buffer.attach(trace_fd);
}

void TraceLog::noteReplacedLink(const char* path) {
    if (replaced_link_count < MAX_REPLACED_LINKS) replaced_links[replaced_link_count++] = path;
}

// Written after the line that opened the file, so that a start's first line stays the first.
void TraceLog::traceReplacedLinks() {
    const int count = replaced_link_count;
    replaced_link_count = 0;
    for (int i = 0; i < count; ++i) {
        xtr_trace("QKRVMANF: %s was a symbolic link, replaced by a file of the daemon's own",
                  RootPath::map(replaced_links[i]).c_str());
    }
}

// A file that cannot be created leaves no descriptor: the daemon runs on untraced.
bool TraceLog::ensureOpen() {
    if (!trace_file_opened) {
        trace_file_opened = true;
        if (!exit_flush_registered) {
            exit_flush_registered = true;
            std::atexit(&TraceLog::flushAtExit);
        }
        openFresh();
    }
    return trace_fd >= 0;
}

// "%li.%06li " written by hand: every line starts with it, and the stdio call cost more than
// the rest of most lines.
void TraceLog::appendTimeStamp() {
    const std::string_view text = time_stamp_text.of(trace_time_stamp);
    buffer.append(text.data(), text.size());
}

void TraceLog::countLinesAndRotate(int lines) {
    trace_entry_count += lines;
    if (trace_entry_count >= TRACE_MAX_LINES) {
        close(buffer.detach());
        reportWriteError();
        openFresh();
        trace_entry_count = 0;
    } else if (exiting) {
        flush();
    }
    if (replaced_link_count > 0) traceReplacedLinks();
}

void TraceLog::flush() {
    buffer.writeOut();
    reportWriteError();
}

void TraceLog::flushAtExit() {
    exiting = true;
    flush();
}

void TraceLog::writeOutFromSignal() {
    buffer.writeOutFromSignal();
}

namespace {

bool isPlainConversion(char conversion) {
    return conversion == 'd' || conversion == 'u' || conversion == 'x' || conversion == 's' ||
           conversion == '%';
}

// `value` in `base`, written backwards to end at `end`; the first character.
char* writeNumber(unsigned long value, unsigned int base, char* end) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    do {
        *--end = DIGITS[value % base];
        value /= base;
    } while (value != 0);
    return end;
}

}  // namespace

bool TraceLog::appendPlainFormat(const char* format, const char* first_percent, va_list args) {
    // Every conversion is checked before anything is written, so that a format with any other
    // conversion goes to stdio whole.
    for (const char* at = first_percent; *at != '\0'; at = strchrnul(at + 2, '%')) {
        if (!isPlainConversion(at[1])) return false;
    }
    va_list values;
    va_copy(values, args);
    const char* text = format;
    const char* at = first_percent;
    for (; *at != '\0'; at = strchrnul(text, '%')) {
        buffer.append(text, static_cast<size_t>(at - text));
        char number[24];
        char* const end = number + sizeof(number);
        switch (at[1]) {
            case 'd': {
                const int value = va_arg(values, int);
                const unsigned long magnitude =
                    value < 0 ? 0UL - static_cast<unsigned long>(static_cast<long>(value))
                              : static_cast<unsigned long>(value);
                char* first = writeNumber(magnitude, 10, end);
                if (value < 0) *--first = '-';
                buffer.append(first, static_cast<size_t>(end - first));
                break;
            }
            case 'u':
            case 'x': {
                const unsigned int value = va_arg(values, unsigned int);
                char* first = writeNumber(value, at[1] == 'u' ? 10 : 16, end);
                buffer.append(first, static_cast<size_t>(end - first));
                break;
            }
            case 's': {
                const char* name = va_arg(values, const char*);
                if (name == nullptr) name = "(null)";
                buffer.append(name, std::strlen(name));
                break;
            }
            default:
                buffer.append("%", 1);
        }
        text = at + 2;
    }
    buffer.append(text, static_cast<size_t>(at - text));
    va_end(values);
    return true;
}

void TraceLog::vtrace(const char* format, va_list args) {
    if (!TRACE_ON) return;
    if (!ensureOpen()) return;
    trace_time_stamp = Clock::now();
    appendTimeStamp();
    // Most lines are fixed texts, which print as they stand (the scan that finds no
    // conversion also measures them), or carry plain numbers and names, which are cheaper to
    // write by hand than through stdio.
    const char* const first_percent = strchrnul(format, '%');
    if (*first_percent == '\0') {
        buffer.append(format, static_cast<size_t>(first_percent - format));
    } else if (!appendPlainFormat(format, first_percent, args)) {
        buffer.appendFormatted(format, args);
    }
    buffer.endLine();
    countLinesAndRotate(1);
}

namespace {

// "00" to "FF": a byte's two upper-case digits in one copy.
constexpr std::array<char, 512> HEX_PAIRS = [] {
    constexpr char DIGITS[] = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (int value = 0; value < 256; ++value) {
        pairs[2 * value] = DIGITS[value >> 4];
        pairs[2 * value + 1] = DIGITS[value & 0x0F];
    }
    return pairs;
}();

}  // namespace

void TraceLog::dumpBytes(const char* prefix, const void* addr, unsigned int n) {
    if (!TRACE_ON || n == 0 || n > MAX_DUMP_BYTES) return;
    if (!ensureOpen()) return;
    const auto* bytes = static_cast<const unsigned char*>(addr);
    const size_t prefix_length = std::strlen(prefix);
    int lines = 0;
    // Each line holds up to 32 bytes as two digits each, with a blank after every fourth.
    for (unsigned int start = 0; start < n; start += 32) {
        char hex[32 * 2 + 32 / 4];
        size_t length = 0;
        for (unsigned int i = start; i < n && i < start + 32; ++i) {
            std::memcpy(hex + length, HEX_PAIRS.data() + 2 * bytes[i], 2);
            length += 2;
            if (i % 4 == 3) hex[length++] = ' ';
        }
        appendTimeStamp();
        buffer.append(prefix, prefix_length);
        buffer.append(hex, length);
        buffer.endLine();
        ++lines;
    }
    countLinesAndRotate(lines);
}

void TraceLog::resetForTest() {
    if (trace_fd >= 0) close(buffer.detach());
    reportWriteError();
    trace_fd = -1;
    trace_file_opened = false;
    trace_entry_count = 0;
    failure_reported = false;
    replaced_link_count = 0;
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
