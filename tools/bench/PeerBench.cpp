/*
 * Starts two daemons in joined namespaces with a device on the second only, and learns that
 * device's vport from its own console. It then polls the first console until the same vport
 * appears there, which shows that the peers are connected. Only after that are the remote and the
 * local path measured, in alternating turns with the same request.
 */
#include "bench/PeerBench.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "bench/ConsoleQuery.h"
#include "bench/InNamespace.h"
#include "bench/Interrupt.h"
#include "bench/KorvanDaemon.h"
#include "bench/MinimalDevice.h"
#include "bench/NetLab.h"
#include "bench/PassThroughBench.h"
#include "bench/RoundTripMeter.h"
#include "bench/TcpLink.h"
#include "bench/TempTree.h"
#include "bench/Traffic.h"
#include "sim/UniqueFd.h"

namespace {

// Both addresses lie in the /24 that addPair configures, so the consoles reach each other without
// a route.
constexpr const char* ADDRESS_A = "192.0.2.1";
constexpr const char* ADDRESS_B = "192.0.2.2";
// The console with the higher address connects at its first housekeeping pass, six seconds
// after its start.
constexpr int PEER_UP_TIMEOUT_MS = 20000;

UniqueFd applicationOn(const KorvanDaemon& daemon) {
    InNamespace inside(daemon.namespacePath());
    if (!inside.entered()) throw std::runtime_error("cannot enter a console namespace");
    UniqueFd connection(TcpLink::open("127.0.0.1", 8877));
    if (!connection) throw std::runtime_error("cannot connect to a console's daemon");
    return connection;
}

}  // namespace

void PeerBench::run(const BenchOptions& options, Report& report) {
    // Declared first and therefore destroyed last: the connections and daemons are gone before the
    // namespaces they use.
    NetLab lab;
    std::string ns_a, ns_b, error;
    if (!lab.addPair(ADDRESS_A, ADDRESS_B, ns_a, ns_b, error)) throw std::runtime_error(error);
    // Both consoles get the same list, each finding its own address and its peer's in it.
    const std::string consoles = std::string(ADDRESS_A) + "\n" + ADDRESS_B + "\n";
    TempTree root_a, root_b;
    root_a.write("/opt/qorv/data/TolmNetConfig", consoles);
    root_b.write("/opt/qorv/data/TolmNetConfig", consoles);
    // The device's link exists only in the second console's tree, so the first can learn of it
    // only through its peer.
    MinimalDevice device(root_b.file("/dev/dg/epca/ttyD0"));
    KorvanDaemon console_a(options.korvan, root_a, false, ns_a);
    KorvanDaemon console_b(options.korvan, root_b, false, ns_b);
    if (!console_a.waitReady() || !console_b.waitReady()) {
        throw std::runtime_error("a console's daemon did not start");
    }
    UniqueFd on_b = applicationOn(console_b);
    const std::vector<uint32_t> local =
        ConsoleQuery::waitForVports(on_b.get(), ConsoleQuery::QUERY_CSPS_REQUEST, 10000);
    if (local.empty()) throw std::runtime_error("the daemon did not bring the device up");
    const uint32_t vport = local.front();
    UniqueFd on_a = applicationOn(console_a);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_UP_TIMEOUT_MS);
    std::vector<uint32_t> seen;
    // seen starts empty, so the first console is asked at least once, then about every 100 ms
    // until it lists the vport. The deadline counts from here, after both daemons are ready, and
    // passing it ends the run with an exception.
    while (std::find(seen.begin(), seen.end(), vport) == seen.end()) {
        Interrupt::check();
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the peer's device never reached the other console");
        }
        ConsoleQuery::ask(on_a.get(), ConsoleQuery::QUERY_GLOBAL_CSPS_REQUEST, &seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // One request serves both meters, because the device is addressed by the same vport on either
    // console.
    const ConsoleMessage request = Traffic::passThrough(vport);
    RoundTripMeter direct({on_b.get()}, request, Traffic::KV_CSP_PASS_THROUGH,
                          Traffic::CSP_RESPONSE, PassThroughBench::APPLICATION_WINDOW);
    RoundTripMeter through_peer({on_a.get()}, request, Traffic::KV_CSP_PASS_THROUGH,
                                Traffic::CSP_RESPONSE, PassThroughBench::APPLICATION_WINDOW);
    const double turn = options.seconds / options.rounds;
    Throughput remote, at_home;
    for (int round = 0; round < options.rounds; ++round) {
        // The remote turn names both daemons, since both carry its requests; the local turn
        // involves only the second.
        remote += through_peer.run(turn, {console_a.pid(), console_b.pid()});
        at_home += direct.run(turn, {console_b.pid()});
    }
    report.addRate("pass-through through a peer console", remote, "on the device's console",
                   at_home, 0);
}
