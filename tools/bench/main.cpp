/*
 * Runs the chosen parts of the bench in a fixed order and prints one report at the end. Options
 * are parsed before anything is set up, and the private network namespace is entered before the
 * first part starts its servers. All parts write to the same report, whose counters decide the
 * exit status.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/BenchOptions.h"
#include "bench/IdleMemoryBench.h"
#include "bench/Interrupt.h"
#include "bench/LineScaleBench.h"
#include "bench/MeshBench.h"
#include "bench/NetLab.h"
#include "bench/PassThroughBench.h"
#include "bench/PeerBench.h"
#include "bench/QueryBench.h"
#include "bench/Report.h"

namespace {

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

// korvan-bench: the daemon's costs measured side by side with what the system itself costs,
// in a network namespace of the bench's own. See doc/bench.md.
int main(int argc, char** argv) {
    BenchOptions options;
    std::string error;
    if (!BenchOptions::parse(argc, argv, options, error)) {
        std::fprintf(stderr, "korvan-bench: %s\n%s", error.c_str(), BenchOptions::usage());
        return 2;
    }
    if (options.help) {
        std::fputs(BenchOptions::usage(), stdout);
        return 0;
    }
    Interrupt::install(options.timeLimit());
    if (!NetLab::enterPrivate()) {
        std::fprintf(stderr, "korvan-bench: cannot make a network namespace (run it as root)\n");
        return 2;
    }
    std::printf("korvan-bench: %.1f s per figure in %d turns, %ld cores, load average %s\n\n",
                options.seconds, options.rounds, sysconf(_SC_NPROCESSORS_ONLN),
                loadAverage().c_str());
    // Shows the heading before the long measurements start, even when stdout is a pipe or a file
    // and therefore fully buffered.
    std::fflush(stdout);
    Report report;
    // `key` is what the option is compared with, `name` what a failure row shows. The order here
    // is the order of running.
    const struct {
        const char* key;
        const char* name;
        void (*run)(const BenchOptions&, Report&);
    } parts[] = {
        {"queries", "console queries", QueryBench::run},
        {"pass-through", "pass-through", PassThroughBench::run},
        {"peer", "pass-through through a peer console", PeerBench::run},
        {"memory", "memory per idle connection", IdleMemoryBench::run},
        {"lines", "serial lines on one console", LineScaleBench::run},
        {"mesh", "consoles in one network", MeshBench::run},
    };
    for (const auto& part : parts) {
        // Only the remaining parts are skipped; the report still prints what has been gathered.
        if (Interrupt::pending()) break;
        // With no part chosen, all of them run.
        if (!options.only.empty() && options.only != part.key) continue;
        try {
            part.run(options, report);
        } catch (const std::exception& failure) {
            // A part that throws becomes a row of the report, and the next part still runs.
            report.addFailure(part.name, failure.what());
        }
    }
    report.print(stdout);
    std::printf("\nload average at the end: %s\n", loadAverage().c_str());
    // 2 when a part failed, else 1 when a target was missed, else 0. A failure outranks a missed
    // target, as its figures are incomplete.
    return report.anyFailure() ? 2 : report.targetsMet() ? 0 : 1;
}
