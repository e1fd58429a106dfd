/*
 * Prepares one device behind the daemon and one driven directly, waits until the daemon lists a
 * vport, and then measures the two paths in alternating turns. A setup step that fails throws, so
 * the report gets a rate only from a complete run.
 */
#include "bench/PassThroughBench.h"

#include <stdexcept>

#include "bench/ConsoleQuery.h"
#include "bench/DirectLine.h"
#include "bench/KorvanDaemon.h"
#include "bench/MinimalDevice.h"
#include "bench/RoundTripMeter.h"
#include "bench/TcpLink.h"
#include "bench/TempTree.h"
#include "bench/Traffic.h"
#include "sim/UniqueFd.h"

namespace {

// Through the daemon three processes share the two cores of the development machine, driven
// directly two.
constexpr double TRACE_OFF_TARGET = 0.75;

}  // namespace

void PassThroughBench::run(const BenchOptions& options, Report& report) {
    // Locals are destroyed in reverse order, so the connection and the daemon go before the
    // devices and the file tree they use.
    TempTree root;
    root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n");
    MinimalDevice linked(root.file("/dev/dg/epca/ttyD0"));
    MinimalDevice direct("");
    KorvanDaemon daemon(options.korvan, root, false);
    if (!daemon.waitReady()) throw std::runtime_error("the daemon did not start");
    UniqueFd connection(TcpLink::open("127.0.0.1", 8877));
    if (!connection) throw std::runtime_error("cannot connect to the daemon");
    const std::vector<uint32_t> vports =
        ConsoleQuery::waitForVports(connection.get(), ConsoleQuery::QUERY_CSPS_REQUEST, 10000);
    if (vports.empty()) throw std::runtime_error("the daemon did not bring the device up");

    RoundTripMeter through({connection.get()}, Traffic::passThrough(vports.front()),
                           Traffic::KV_CSP_PASS_THROUGH, Traffic::CSP_RESPONSE, APPLICATION_WINDOW);
    DirectLine line(direct.line());
    // Each path gets options.seconds in total: 10 seconds in 5 rounds make turns of 2 seconds, and
    // about 20 seconds for both paths together.
    const double turn = options.seconds / options.rounds;
    Throughput via_daemon, driven;
    // Taking turns lets a slow spell of the machine fall on both sums rather than on one.
    for (int round = 0; round < options.rounds; ++round) {
        via_daemon += through.run(turn, {daemon.pid()});
        driven += line.run(Traffic::devicePacket(), LINE_WINDOW, turn);
    }
    report.addRate("pass-through round trips, trace off", via_daemon, "device driven directly",
                   driven, TRACE_OFF_TARGET);
}
