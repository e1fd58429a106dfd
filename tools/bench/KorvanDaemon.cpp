/*
 * Starts the daemon as a child process on its private root and finds out whether it is ready by
 * trying its console port every 20 ms. The probe connection is closed at once, so the daemon may
 * still be letting it go when waitReady() returns.
 */
#include "bench/KorvanDaemon.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "bench/InNamespace.h"
#include "bench/Interrupt.h"
#include "bench/TcpLink.h"

KorvanDaemon::KorvanDaemon(const std::string& binary, const TempTree& root, bool trace,
                           const std::string& ns_path)
    : ns_path(ns_path) {
    ChildProcess::Launch launch;
    launch.argv = {binary};
    if (!trace) launch.argv.push_back("--trace-off");
    launch.environment = {"KORVAN_ROOT=" + root.path()};
    launch.ns_path = ns_path;
    launch.output_path = root.file("/daemon.stderr");
    process = std::make_unique<ChildProcess>(launch);
}

bool KorvanDaemon::waitReady(int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        Interrupt::check();
        int fd = -1;
        {
            // Entered anew for each attempt, so that the bench sleeps and returns in its own
            // namespace.
            InNamespace inside(ns_path);
            if (inside.entered()) fd = TcpLink::open("127.0.0.1", 8877, 200);
        }
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
