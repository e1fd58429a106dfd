#include "bench/QueryBench.h"

#include <stdexcept>

#include "bench/EchoServer.h"
#include "bench/KorvanDaemon.h"
#include "bench/RoundTripMeter.h"
#include "bench/TcpLink.h"
#include "bench/TempTree.h"
#include "bench/Traffic.h"
#include "sim/UniqueFd.h"

namespace {

constexpr uint16_t ECHO_PORT = 7877;
constexpr double TRACE_OFF_TARGET = 0.7;

Throughput measure(uint16_t port, pid_t server, double seconds) {
    UniqueFd connection(TcpLink::open("127.0.0.1", port));
    if (!connection) throw std::runtime_error("cannot connect to port " + std::to_string(port));
    RoundTripMeter meter(connection.get(), Traffic::query(), Traffic::KV_QUERY,
                         Traffic::QUERY_CSPS_RESPONSE, 1);
    return meter.run(seconds, {server});
}

}  // namespace

Throughput QueryBench::throughDaemon(const BenchOptions& options, bool trace, double seconds) {
    TempTree root;
    KorvanDaemon daemon(options.korvan, root, trace);
    if (!daemon.waitReady()) throw std::runtime_error("the daemon did not start");
    return measure(8877, daemon.pid(), seconds);
}

void QueryBench::run(const BenchOptions& options, Report& report) {
    EchoServer echo(ECHO_PORT);
    const double turn = options.seconds / options.rounds;
    Throughput echoed, trace_off, trace_on;
    for (int round = 0; round < options.rounds; ++round) {
        echoed += measure(ECHO_PORT, echo.pid(), turn);
        trace_off += throughDaemon(options, false, turn);
        trace_on += throughDaemon(options, true, turn);
    }
    report.addRate("console query round trips, trace off", trace_off, "echo server", echoed,
                   TRACE_OFF_TARGET);
    report.addRate("console query round trips, trace on", trace_on, "echo server", echoed, 0);
}
