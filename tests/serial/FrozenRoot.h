#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/Clock.h"
#include "core/TraceLog.h"
#include "support/FrozenClock.h"
#include "support/TempRoot.h"

// The daemon's root in a private tree, with the trace file under it; the clock stands still
// for the whole test.
class FrozenRoot {
  public:
    FrozenRoot() {
        root.activate();
        TraceLog::resetForTest();
        FrozenClock::set({1000000, 0});
        root.makeDirectory("/dev");
    }
    ~FrozenRoot() {
        TraceLog::resetForTest();
        unsetenv("KORVAN_ROOT");
        FrozenClock::release();
    }
    FrozenRoot(const FrozenRoot&) = delete;
    FrozenRoot& operator=(const FrozenRoot&) = delete;

    // The daemon's device node `name` becomes the pseudo-terminal `target`.
    void linkDevice(const std::string& name, const std::string& target) const {
        std::filesystem::create_symlink(target, root.file(name));
    }
    std::string trace() const {
        TraceLog::flush();
        return root.read(TraceLog::TRACE_FILE_PATH);
    }
    bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }
    size_t tracedCount(const std::string& text) const {
        const std::string all = trace();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    const TempRoot& temp() const { return root; }

  private:
    TempRoot root;
};
