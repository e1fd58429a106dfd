#pragma once

#include <chrono>
#include <thread>

// True once `condition` holds, looked at every 50 ms; false when it did not within
// `timeout_ms`.
template <typename Condition>
bool eventually(Condition condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
