#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "support/TempRoot.h"
#include "tools/JsonReader.h"

// The status snapshot and metrics file a daemon keeps in the log folder under its root, read as
// an operator's tools read them.
class StatusFiles {
  public:
    using Json = JsonReader::Value;
    using Wanted = std::function<bool(const Json&)>;

    static constexpr const char* STATUS_FILE = "/var/qorv/log/korvan.status.json";
    static constexpr const char* METRICS_FILE = "/var/qorv/log/korvan.prom";

    // The snapshot, read until `wanted` holds of it; the last one read when it never did.
    static std::optional<Json> waitForSnapshot(const TempRoot& root, const Wanted& wanted,
                                               int timeout_ms);
    static bool reaches(const TempRoot& root, const Wanted& wanted, int timeout_ms);
    static const Json* lineNamed(const Json& snapshot, const std::string& name);
    static Wanted lineIs(const std::string& name, const std::string& state,
                         const std::string& kind);
    // Runs a program to its end: its exit status and standard output.
    static std::pair<int, std::string> runProgram(const std::string& command);
};
