/*
 * Measures how networks of consoles behave as they grow. For each size it starts all daemons,
 * waits until each lists every device, reads their processor time and memory, then causes two
 * events in the same network: a new device, and the kill and restart of the first console. Waiting
 * is done by polling the consoles' listings, and messages are counted as differences between
 * running totals, with a pause before each reading. Memory per peer is set against a console
 * measured alone beforehand, and messages per peer against the first size in the list.
 */
#include "bench/MeshBench.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "bench/ConsoleMesh.h"
#include "bench/Interrupt.h"
#include "bench/Plot.h"
#include "bench/ProcStatus.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int WAIT_LIMIT_MS = 90000;
// Time for the messages that follow an event to be written and reach the trace files.
constexpr int SETTLE_MS = 1000;

// The times run from the last start, from the release of the spare line and from the restart. The
// message counts are sums over all consoles; run() divides them by the number of peers.
struct MeshFigures {
    int consoles = 0;
    double complete_s = 0;
    double device_up_s = 0;
    long device_up_messages = 0;
    double rejoin_s = 0;
    long rejoin_messages = 0;
    double cpu_mean_ms = 0, cpu_max_ms = 0;
    double resident_mean_kib = 0;
    long resident_max_kib = 0;
    double kib_per_peer = 0;
};

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Waits until every console's listing passes `wanted` (console, devices listed); the seconds
// from `since`.
double waitForListings(ConsoleMesh& mesh, SteadyClock::time_point since,
                       const std::function<bool(int, int)>& wanted, const std::string& what) {
    // A console that has passed is not asked again, so each has to pass once, not all of them in
    // the same round.
    std::vector<bool> done(static_cast<size_t>(mesh.size()), false);
    while (true) {
        Interrupt::check();
        bool all = true;
        for (int console = 0; console < mesh.size(); ++console) {
            if (done[static_cast<size_t>(console)]) continue;
            done[static_cast<size_t>(console)] = wanted(console, mesh.listedDevices(console));
            // The loop goes on after a console that has not passed, so that the others can be
            // ticked off in the same round.
            all = all && done[static_cast<size_t>(console)];
        }
        // Looked at before the time limit, so a round that completes the set counts even when it
        // ends late. The result is coarse by the 50 ms pause and the time the queries take.
        if (all) return secondsSince(since);
        if (secondsSince(since) * 1000 > WAIT_LIMIT_MS) {
            throw std::runtime_error(what + ": not seen after " +
                                     std::to_string(WAIT_LIMIT_MS / 1000) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A running total, of use only as the difference between two calls; a console whose count starts
// again in between has to be taken out of the first.
long messagesSent(const ConsoleMesh& mesh) {
    long total = 0;
    for (int console = 0; console < mesh.size(); ++console) {
        total += mesh.peerMessagesSent(console);
    }
    return total;
}

void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
}

// Memory a console alone with its two devices has allocated (RssAnon), what every console has
// before it has any peer. The program's own pages are left out of the figure per peer: the
// code of the peer link is paged in with the first peer and is no one peer's.
long loneConsoleKib(const std::string& korvan) {
    ConsoleMesh lone(korvan, 1);
    lone.start(0);
    waitForListings(
        lone, SteadyClock::now(),
        [](int, int listed) { return listed == ConsoleMesh::DEVICES_PER_CONSOLE; },
        "a lone console's devices");
    // As long as the consoles of a network have run when they are measured: past their first
    // housekeeping pass.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int>(1000 * (MeshBench::HOUSEKEEPING_SECONDS + 1))));
    return ProcStatus::anonymousKib(lone.pid(0));
}

// Needs at least two consoles, as the memory per peer is divided by count - 1. The steps build on
// each other: the device released in the first event stays up and is part of the counts expected
// in the second.
MeshFigures measure(const std::string& korvan, int count, long lone_kib) {
    ConsoleMesh mesh(korvan, count);
    const int devices = count * ConsoleMesh::DEVICES_PER_CONSOLE;
    for (int console = 0; console < count; ++console) mesh.start(console);
    // Taken after the loop, so the time spent starting the earlier daemons is not part of
    // complete_s.
    const auto last_start = SteadyClock::now();
    MeshFigures figures;
    figures.consoles = count;
    figures.complete_s = waitForListings(
        mesh, last_start, [devices](int, int listed) { return listed == devices; },
        "every device on every console");

    // Read before the events below, so that these figures cover only the start and the first
    // exchange of lists.
    double cpu_total = 0, resident_total = 0, anonymous_total = 0;
    for (int console = 0; console < count; ++console) {
        const double cpu_ms = 1000 * ProcStatus::cpuSeconds({mesh.pid(console)});
        const long resident = ProcStatus::residentKib(mesh.pid(console));
        anonymous_total += static_cast<double>(ProcStatus::anonymousKib(mesh.pid(console)));
        cpu_total += cpu_ms;
        resident_total += static_cast<double>(resident);
        figures.cpu_max_ms = std::max(figures.cpu_max_ms, cpu_ms);
        figures.resident_max_kib = std::max(figures.resident_max_kib, resident);
    }
    figures.cpu_mean_ms = cpu_total / count;
    figures.resident_mean_kib = resident_total / count;
    // The growth of the mean over the lone console, shared among the peers: four consoles with a
    // mean of 1500 KiB against 1380 alone give 120 / 3 = 40 KiB.
    figures.kib_per_peer = (anonymous_total / count - static_cast<double>(lone_kib)) / (count - 1);

    // One device comes up on the last console.
    settle();
    // The pause before this lets late messages of the start reach the traces, so that they fall
    // into the baseline and not into the event.
    long before = messagesSent(mesh);
    mesh.releaseSpareLine();
    const auto released = SteadyClock::now();
    figures.device_up_s = waitForListings(
        mesh, released, [devices](int, int listed) { return listed == devices + 1; },
        "the new device everywhere");
    settle();
    // A complete listing does not mean that the last messages are in the trace files, hence the
    // pause before this reading too.
    figures.device_up_messages = messagesSent(mesh) - before;

    // The first console is killed; once the others have let its devices go, it starts again.
    mesh.kill(0);
    // The restart has to wait for this: while the others still listed the old devices, the wait
    // after it could pass before the console had rejoined.
    waitForListings(
        mesh, SteadyClock::now(),
        [devices](int console, int listed) {
            // The killed console passes unasked for a count. With four consoles of two devices
            // there were 8, the spare line made it 9, and the others must come down to 7.
            return console == 0 || listed == devices + 1 - ConsoleMesh::DEVICES_PER_CONSOLE;
        },
        "the killed console's devices withdrawn");
    settle();
    // The restarted daemon's trace file starts again from nothing.
    before = messagesSent(mesh) - mesh.peerMessagesSent(0);
    mesh.start(0);
    const auto restarted = SteadyClock::now();
    figures.rejoin_s = waitForListings(
        mesh, restarted, [devices](int, int listed) { return listed == devices + 1; },
        "the restarted console listed everywhere");
    settle();
    // Includes all that the first console has sent since its restart. If the total was 900, with
    // 100 of it from that console, the baseline is 800, and a new total of 850 means 50 messages
    // for the restart.
    figures.rejoin_messages = messagesSent(mesh) - before;
    return figures;
}

void draw(const std::vector<MeshFigures>& all, const std::string& directory, Report& report) {
    std::vector<std::pair<double, double>> complete, device_up, rejoin, per_peer;
    for (const MeshFigures& figures : all) {
        complete.emplace_back(figures.consoles, figures.complete_s);
        device_up.emplace_back(figures.consoles, figures.device_up_s);
        rejoin.emplace_back(figures.consoles, figures.rejoin_s);
        per_peer.emplace_back(figures.consoles, figures.kib_per_peer);
    }
    Plot convergence("mesh-convergence", "Time until every console lists every device", "consoles",
                     "seconds");
    convergence.addSeries("all started", complete);
    convergence.addSeries("a console restarted", rejoin);
    convergence.addSeries("a device came up", device_up);
    // Two periods of 6 seconds make the line at 12 seconds, the same limit that run() applies.
    convergence.addTarget("target: two housekeeping periods", 2 * MeshBench::HOUSEKEEPING_SECONDS);
    convergence.logScaleX();
    // The resident memory of a whole console (some 4.5 MiB, in the table) would flatten the
    // figure per peer to nothing on the same axis.
    Plot memory("mesh-memory", "Memory a console's daemon allocates per peer", "consoles", "KiB");
    memory.addSeries("RssAnon above a lone console, per peer", per_peer);
    memory.addTarget("target: 64 KiB per peer", MeshBench::MAX_KIB_PER_PEER);
    memory.logScaleX();
    // Each plot is written on its own, and a failure becomes an entry in the report instead of
    // ending the run.
    for (const Plot* plot : {&convergence, &memory}) {
        std::string error;
        if (!plot->write(directory, error)) report.addFailure("mesh plot", error);
    }
}

}  // namespace

void MeshBench::run(const BenchOptions& options, Report& report) {
    ScaleTable table(
        "Consoles in one network (two service processors each, every console configured "
        "with every other; daemon defaults: trace on, housekeeping every 6 s)",
        {"consoles", "all listed, after the last start (target <= 12 s)",
         "a restarted console listed again", "a new device listed everywhere",
         "peer messages for the new device (per peer)", "peer messages for the restart (per peer)",
         "CPU time per console, mean / max", "resident memory per console, mean / max",
         "memory allocated per peer (target <= 64 KiB)"});
    // Measured once, before the networks, and used as the baseline for every size.
    const long lone_kib = loneConsoleKib(options.korvan);
    std::vector<MeshFigures> all;
    double smallest_up_per_peer = 0, smallest_rejoin_per_peer = 0;
    for (int count : options.consoles) {
        Interrupt::check();
        const MeshFigures figures = measure(options.korvan, count, lone_kib);
        const double up_per_peer = static_cast<double>(figures.device_up_messages) / (count - 1);
        const double rejoin_per_peer = static_cast<double>(figures.rejoin_messages) / (count - 1);
        // The first size serves as the reference for the message targets and so always meets them
        // itself. The sizes have to come smallest first for the comparison to mean what the table
        // says.
        if (all.empty()) {
            smallest_up_per_peer = up_per_peer;
            smallest_rejoin_per_peer = rejoin_per_peer;
        }
        const bool complete_met = figures.complete_s <= 2 * HOUSEKEEPING_SECONDS;
        const bool memory_met = figures.kib_per_peer <= MAX_KIB_PER_PEER;
        // A message or two beyond the smallest network's rate is the noise of the moment.
        const bool up_linear = up_per_peer <= smallest_up_per_peer + 2.0 / (count - 1);
        // The allowance is two messages for the whole network, not for each peer: at a reference
        // rate of 4, nine consoles may send 8 * 4 + 2 = 34.
        const bool rejoin_linear = rejoin_per_peer <= smallest_rejoin_per_peer + 2.0 / (count - 1);
        // Every size counts as four separate targets in the report.
        for (bool met : {complete_met, memory_met, up_linear, rejoin_linear}) {
            report.countTarget(met);
        }
        const auto messages = [](long total, double per_peer, const char* target, bool linear) {
            return ScaleTable::against(
                std::to_string(total) + " (" + ScaleTable::number(per_peer, 2) + ")", target,
                linear);
        };
        table.addRow(
            {std::to_string(count),
             ScaleTable::against(ScaleTable::number(figures.complete_s, 1) + " s", "<= 12 s",
                                 complete_met),
             ScaleTable::number(figures.rejoin_s, 1) + " s",
             ScaleTable::number(figures.device_up_s, 1) + " s",
             messages(figures.device_up_messages, up_per_peer, "linear", up_linear),
             messages(figures.rejoin_messages, rejoin_per_peer, RESTART_TARGET, rejoin_linear),
             ScaleTable::number(figures.cpu_mean_ms, 0) + " / " +
                 ScaleTable::number(figures.cpu_max_ms, 0) + " ms",
             ScaleTable::number(figures.resident_mean_kib, 0) + " / " +
                 std::to_string(figures.resident_max_kib) + " KiB",
             ScaleTable::against(ScaleTable::number(figures.kib_per_peer, 1) + " KiB", "<= 64 KiB",
                                 memory_met)});
        all.push_back(figures);
    }
    report.addTable(table);
    if (!options.plot_dir.empty()) draw(all, options.plot_dir, report);
}
