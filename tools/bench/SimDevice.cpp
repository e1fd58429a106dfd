/*
 * Starts the simulator as a child process and blocks until it has printed the path of its line,
 * which is kept for later callers. A constructed object therefore has a line that is ready to
 * open.
 */
#include "bench/SimDevice.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "bench/Interrupt.h"

SimDevice::SimDevice(const std::string& binary, const std::string& link_path) {
    ChildProcess::Launch launch;
    launch.argv = {binary, "csp", "--log", "/dev/null"};
    if (!link_path.empty()) {
        launch.argv.push_back("--link");
        launch.argv.push_back(link_path);
    }
    launch.capture_output = true;
    process = std::make_unique<ChildProcess>(launch);
    // The simulator prints its line's path once the line and the link are in place.
    std::string printed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits in slices of 100 ms, so that an interrupt is noticed long before the 5 s are over. The
    // path may arrive in pieces, hence the search for the newline.
    while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        Interrupt::check();
        pollfd watched = {process->output(), POLLIN, 0};
        if (poll(&watched, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(process->output(), buffer, sizeof(buffer));
        // The output ended or failed, so no newline can follow.
        if (n <= 0) break;
        printed.append(buffer, static_cast<size_t>(n));
    }
    if (printed.find('\n') == std::string::npos) {
        throw std::runtime_error("the simulator did not announce its line");
    }
    slave_path = printed.substr(0, printed.find('\n'));
}
