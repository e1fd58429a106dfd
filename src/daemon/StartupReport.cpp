/*
 * Composes the start-up messages and sends them through say(), which drops them while reporting is
 * disabled and otherwise writes them to standard error with a common prefix. The other methods
 * only build text from their arguments, apart from portUnavailable(), which remembers a port, and
 * traceFile(), which looks at the disk. State is static and shared by the whole process, without
 * locking, so enable(true) has to come before the first message that should be seen.
 */
#include "daemon/StartupReport.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "core/CommandLine.h"
#include "core/LineRetry.h"
#include "core/RootPath.h"
#include "core/TerminalText.h"
#include "core/TraceLog.h"
#include "daemon/ConfigNotes.h"
#include "global/GlobalConfig.h"

bool StartupReport::enabled = false;
// Holds the last port reported as unavailable; 0 means none so far.
int StartupReport::reported_port = 0;

void StartupReport::enable(bool on) {
    enabled = on;
}

void StartupReport::say(const std::string& line) {
    if (!enabled) return;
    // Each report is one line; a word from outside in it can never make another.
    std::fprintf(stderr, "korvan: %s\n",
                 TerminalText::escape(line, TerminalText::ONE_LINE).c_str());
    std::fflush(stderr);
}

void StartupReport::listening(int lced_port, int kv_port, int global_port) {
    say("listening on " + std::to_string(kv_port) + " (console applications), " +
        std::to_string(lced_port) + " (CIM side), " + std::to_string(global_port) +
        " (peer consoles)");
}

void StartupReport::portUnavailable(int port, int error, int retries_left, int sleep_seconds) {
    // Repeated failures of one port stay silent after the first. A single port is remembered, so a
    // failure on another port is reported and takes its place.
    if (port == reported_port) return;
    reported_port = port;
    // The remaining wait in seconds, split below into minutes and seconds: 10 retries of 15 s make
    // 150, shown as "2 min 30 s".
    const int total = retries_left * sleep_seconds;
    say("cannot listen on port " + std::to_string(port) + ": " + std::strerror(error) +
        "; trying again every " + std::to_string(sleep_seconds) + " s, " +
        std::to_string(retries_left) + " more times (about " + std::to_string(total / 60) +
        " min " + std::to_string(total % 60) + " s), then exiting with status 255");
}

void StartupReport::portGivenUp(int port, int error, int attempts) {
    say("giving up: port " + std::to_string(port) + " still unavailable (" + std::strerror(error) +
        ") after " + std::to_string(attempts) + " attempts");
}

void StartupReport::configuration(const ConfigNotes& notes) {
    for (const std::string& line : notes.fileLines()) say(line);
    for (const std::string& line : notes.noteLines()) say(line);
}

void StartupReport::vportCollisions(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) say(line);
}

void StartupReport::environment(const std::vector<std::string>& refused) {
    for (const std::string& line : refused) {
        // The trace call does not depend on enabled, so a refusal is traced even when say() prints
        // nothing. The text goes in as an argument, so a percent sign in it is not read as a
        // format.
        xtr_trace("QKRVKVMF: %s", line.c_str());
        say(line);
    }
}

std::string StartupReport::lineTable(const std::list<KvMain::SerialPortRecord>& before,
                                     const std::list<KvMain::SerialPortRecord>* after) {
    if (before.empty()) return "none";
    std::string text;
    // Walks the second list in step with the first. Records are paired by position, not by name,
    // so both lists must keep the same order. Without a second list this iterator is just a
    // placeholder and is not dereferenced.
    auto now = after != nullptr ? after->begin() : before.end();
    for (const KvMain::SerialPortRecord& record : before) {
        if (!text.empty()) text += ", ";
        text += std::to_string(record.vport & GlobalConfig::GLOBAL_MASK) + " " + record.name;
        // The earlier status is tested first: a line already ignored there was excluded by
        // configuration, while one ignored only in the later list was lost during detection.
        if (record.status == KvMain::TARVIK) {
            text += " (reserved for Tarvik)";
        } else if (record.status == KvMain::IGNORE_PORT) {
            text += " (excluded)";
        } else if (after != nullptr && now != after->end() && now->status == KvMain::IGNORE_PORT) {
            text += " (absent, tried again every " + std::to_string(LineRetry::current().seconds) +
                    " s)";
        }
        // Advances for reserved and excluded records too, otherwise the pairs would drift apart.
        if (after != nullptr && now != after->end()) ++now;
    }
    return text;
}

void StartupReport::serialLines(const std::list<KvMain::SerialPortRecord>& before,
                                const std::list<KvMain::SerialPortRecord>& after) {
    say("serial lines: " + lineTable(before, &after));
}

void StartupReport::traceFile() {
    const std::string path = RootPath::map(TraceLog::TRACE_FILE_PATH);
    // The first trace line of the process created the file, unless its directory is missing.
    struct stat file = {};
    // The file's existence stands for that of its folder, so this has to run after the first trace
    // line was written.
    if (stat(path.c_str(), &file) != 0) {
        // The trace's own line has said that it goes on untraced; the snapshot goes with it.
        say("no status snapshot either: " + path.substr(0, path.rfind('/')) +
            " is missing, so korvanctl status will not find this daemon; make the folder and "
            "start the daemon again");
        return;
    }
    if (!TRACE_ON) {
        say("trace off (--trace-off): " + path + " holds only its first line");
        return;
    }
    say("trace file " + path + " (the previous run's is kept as korvan.trace.old)");
}
