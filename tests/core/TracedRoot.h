#pragma once

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/TraceLog.h"
#include "support/TempRoot.h"

// A private daemon root for one test: the trace file starts afresh under it and is closed
// again before the tree goes, so a test reads only the lines it caused.
class TracedRoot {
  public:
    TracedRoot() {
        root.activate();
        TraceLog::resetForTest();
    }
    ~TracedRoot() {
        TraceLog::resetForTest();
        unsetenv("KORVAN_ROOT");
    }
    TracedRoot(const TracedRoot&) = delete;
    TracedRoot& operator=(const TracedRoot&) = delete;

    const TempRoot& temp() const { return root; }
    // The trace file once the lines traced so far have been written out.
    std::string traceText() const {
        TraceLog::flush();
        return root.read(TraceLog::TRACE_FILE_PATH);
    }

    // The lines of the trace file with their time stamps cut off.
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        std::istringstream lines(traceText());
        std::string line;
        while (std::getline(lines, line)) {
            const size_t blank = line.find(' ');
            result.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
        }
        return result;
    }
    bool traced(const std::string& message) const {
        const std::vector<std::string> all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    // Lines beginning with `prefix`, in the order written.
    std::vector<std::string> messagesStartingWith(const std::string& prefix) const {
        std::vector<std::string> result;
        for (const std::string& message : messages()) {
            if (message.rfind(prefix, 0) == 0) result.push_back(message);
        }
        return result;
    }

  private:
    TempRoot root;
};
