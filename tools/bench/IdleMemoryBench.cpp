/*
 * Measures what a console connection costs the daemon in resident memory. After one warm-up query
 * it takes a baseline of descriptors and memory, opens the connections in groups, reads the memory
 * while they are silent, sends one query on each and reads it again. Both figures are growth over
 * the same baseline divided by the number of connections, so the second includes the first. The
 * descriptor baseline must hold still from then on, as each later wait counts from it.
 */
#include "bench/IdleMemoryBench.h"

#include <poll.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/ConsoleQuery.h"
#include "bench/Interrupt.h"
#include "bench/KorvanDaemon.h"
#include "bench/ProcStatus.h"
#include "bench/TcpLink.h"
#include "bench/TempTree.h"
#include "sim/UniqueFd.h"

namespace {

// The daemon accepts one connection per pass from a backlog of 20: connections are opened in
// groups and each group waits until the daemon holds it, so none waits for a retransmission.
constexpr int GROUP = 10;

// Polls every 2 ms until the count matches exactly, for at most 10 seconds. A signal ends the wait
// early through Interrupt::check(). The count in the error text is read afresh.
void waitForDescriptors(pid_t daemon, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ProcStatus::descriptorCount(daemon) != count) {
        Interrupt::check();
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the daemon holds " +
                                     std::to_string(ProcStatus::descriptorCount(daemon)) +
                                     " descriptors, not " + std::to_string(count));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

void IdleMemoryBench::run(const BenchOptions& options, Report& report) {
    TempTree root;
    KorvanDaemon daemon(options.korvan, root, false);
    if (!daemon.waitReady()) throw std::runtime_error("the daemon did not start");
    const pid_t pid = daemon.pid();
    {
        // A first connection and query, so that what every connection shares is in place.
        UniqueFd first(TcpLink::open("127.0.0.1", 8877));
        if (!first || !ConsoleQuery::ask(first.get(), ConsoleQuery::QUERY_CSPS_REQUEST)) {
            throw std::runtime_error("the daemon does not answer");
        }
    }
    // The first connection has just been closed. If the daemon still held it when the baseline is
    // read, the later waits would expect one descriptor too many.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int descriptors = ProcStatus::descriptorCount(pid);
    const long before = ProcStatus::residentKib(pid);

    std::vector<UniqueFd> connections;
    while (static_cast<int>(connections.size()) < options.connections) {
        for (int i = 0; i < GROUP && static_cast<int>(connections.size()) < options.connections;
             ++i) {
            connections.emplace_back(TcpLink::open("127.0.0.1", 8877));
            if (!connections.back()) throw std::runtime_error("a connection was refused");
        }
        // With a baseline of 9 and 25 connections wanted, the groups are 10, 10 and 5 and the
        // waits are for 19, 29 and 34.
        waitForDescriptors(pid, descriptors + static_cast<int>(connections.size()));
    }
    const long idle = ProcStatus::residentKib(pid);
    for (UniqueFd& connection : connections) {
        if (!ConsoleQuery::ask(connection.get(), ConsoleQuery::QUERY_CSPS_REQUEST)) {
            throw std::runtime_error("an idle connection was not answered");
        }
    }
    const long used = ProcStatus::residentKib(pid);
    connections.clear();
    waitForDescriptors(pid, descriptors);

    const double count = options.connections;
    report.addMemory("resident memory per idle connection",
                     static_cast<double>(idle - before) / count, LIMIT_KIB);
    report.addMemory("the same after one query on each", static_cast<double>(used - before) / count,
                     LIMIT_KIB);
}
