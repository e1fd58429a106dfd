#pragma once

#include <chrono>

// How long the stress tests run: KORVAN_STRESS_SECONDS seconds for each timed phase. Unset,
// the stress tests are skipped, so that the default test run stays short.
class StressSettings {
  public:
    static bool enabled();
    static int seconds();
    static std::chrono::steady_clock::time_point deadline() {
        return std::chrono::steady_clock::now() + std::chrono::seconds(seconds());
    }
};
