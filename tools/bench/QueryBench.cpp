/*
 * Compares the daemon's query rate with that of a plain echo server. For each connection count,
 * every round measures the echo server, the daemon without trace and the daemon with it, one after
 * another, so that a change in the machine's load falls on all three alike. The turns are summed
 * per count, and only the sums go to the report.
 */
#include "bench/QueryBench.h"

#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ConsoleConnections.h"
#include "bench/EchoServer.h"
#include "bench/KorvanDaemon.h"
#include "bench/RoundTripMeter.h"
#include "bench/TempTree.h"
#include "bench/Traffic.h"

namespace {

constexpr uint16_t ECHO_PORT = 7877;
constexpr uint16_t CONSOLE_PORT = 8877;
// The least share of the echo server's rate that meets the target: against 10000 /s echoed, 9000
// /s with the trace off.
constexpr double TRACE_OFF_TARGET = 0.9;
constexpr double TRACE_ON_TARGET = 0.8;
constexpr size_t COUNTS = std::size(QueryBench::CONNECTION_COUNTS);

Throughput measure(uint16_t port, pid_t server, int count, double seconds) {
    const std::vector<UniqueFd> connections = ConsoleConnections::open(port, count);
    std::vector<int> fds;
    for (const UniqueFd& connection : connections) fds.push_back(connection.get());
    // The meter gets bare descriptor numbers, so `connections` must stay in scope until run()
    // returns. The window of 1 holds each connection to one outstanding request.
    RoundTripMeter meter(fds, Traffic::query(), Traffic::KV_QUERY, Traffic::QUERY_CSPS_RESPONSE, 1);
    return meter.run(seconds, {server});
}

std::string name(int count, const char* trace) {
    return "console query round trips, " + std::to_string(count) +
           (count == 1 ? " connection, trace " : " connections, trace ") + trace;
}

}  // namespace

Throughput QueryBench::throughDaemon(const BenchOptions& options, bool trace, int connections,
                                     double seconds) {
    // Declared before the daemon and so destroyed after it: the directory outlasts the process
    // that uses it.
    TempTree root;
    KorvanDaemon daemon(options.korvan, root, trace);
    if (!daemon.waitReady()) throw std::runtime_error("the daemon did not start");
    return measure(CONSOLE_PORT, daemon.pid(), connections, seconds);
}

void QueryBench::run(const BenchOptions& options, Report& report) {
    EchoServer echo(ECHO_PORT);
    // Splits the time of a figure over the rounds: 10 s in 5 rounds makes turns of 2 s.
    const double turn = options.seconds / options.rounds;
    Throughput echoed[COUNTS], trace_off[COUNTS], trace_on[COUNTS];
    for (int round = 0; round < options.rounds; ++round) {
        for (size_t i = 0; i < COUNTS; ++i) {
            const int count = CONNECTION_COUNTS[i];
            echoed[i] += measure(ECHO_PORT, echo.pid(), count, turn);
            trace_off[i] += throughDaemon(options, false, count, turn);
            trace_on[i] += throughDaemon(options, true, count, turn);
        }
    }
    for (size_t i = 0; i < COUNTS; ++i) {
        const int count = CONNECTION_COUNTS[i];
        report.addRate(name(count, "off"), trace_off[i], "echo server", echoed[i],
                       TRACE_OFF_TARGET);
        report.addRate(name(count, "on"), trace_on[i], "echo server", echoed[i], TRACE_ON_TARGET);
    }
}
