/*
 * Measures how one daemon's throughput, latency and processor use hold up as its serial lines grow
 * in number. For each size, run() calls measure() twice, without and then with capture, and each
 * call builds its own root, simulated devices, daemon and connections and drops them on return.
 * Within a call, turns through the daemon alternate with turns on one extra line driven directly,
 * so that both rates come from the same conditions. The resulting LineFigures become a table row,
 * and those of the runs without capture also feed the curves of draw().
 */
#include "bench/LineScaleBench.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "bench/ConsoleConnections.h"
#include "bench/ConsoleQuery.h"
#include "bench/DirectLine.h"
#include "bench/Interrupt.h"
#include "bench/KorvanDaemon.h"
#include "bench/PacedDevice.h"
#include "bench/PacedLoop.h"
#include "bench/PassThroughBench.h"
#include "bench/Plot.h"
#include "bench/ProcStatus.h"
#include "bench/RoundTripMeter.h"
#include "bench/TempTree.h"
#include "bench/Traffic.h"
#include "client/ConsoleClient.h"

namespace {

// Covers the detection of all lines together, not of each one.
constexpr int DETECTION_TIMEOUT_MS = 30000;

struct LineFigures {
    int lines = 0;
    double per_line_rate = 0;  // answers a second on a line through the daemon, the mean
    double direct_rate = 0;
    double lowest_use = 0;
    double mean_use = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double cpu_share = 0;
    long resident_kib = 0;
};

// Little-endian, whatever the host's byte order. The top byte is cast before its shift because a
// value of 128 or more would otherwise reach the sign bit of an int.
uint32_t wordAt(const uint8_t* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Reorders the caller's samples, which does no harm as long as they are used only as a set. With
// no samples the result is 0.
double percentile(std::vector<double>& samples, double fraction) {
    if (samples.empty()) return 0;
    // Ten samples at 0.50 give index 5, the sixth smallest; a fraction of 1.0 would give 10 and is
    // held to 9.
    const size_t rank = std::min(
        samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())));
    // Puts only the ranked element in its sorted place, which is cheaper than a full sort.
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(rank), samples.end());
    return samples[rank];
}

// Every line's vport, asked until the daemon has brought them all up.
std::vector<uint32_t> waitForLines(int fd, size_t count) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DETECTION_TIMEOUT_MS);
    std::vector<uint32_t> vports;
    while (std::chrono::steady_clock::now() < deadline) {
        // Lets a signal or the time limit end a wait that may otherwise last the full timeout.
        Interrupt::check();
        if (ConsoleQuery::ask(fd, ConsoleQuery::QUERY_CSPS_REQUEST, &vports) &&
            vports.size() == count) {
            return vports;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The count reported is that of the last query, which shows how far detection had come.
    throw std::runtime_error("the daemon brought up " + std::to_string(vports.size()) + " of " +
                             std::to_string(count) + " lines");
}

// With `capture`, every line is captured to the capture file from start-up.
LineFigures measure(const BenchOptions& options, int line_count, bool capture) {
    // Order of declaration matters here: root and devices exist before the daemon starts, and
    // destruction in reverse stops the daemon before its lines and files go.
    TempTree root;
    root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n");
    if (capture) root.write("/opt/qorv/data/korvan.capture", "all\n");
    std::vector<std::string> links;
    for (int i = 0; i < line_count; ++i) {
        links.push_back(root.file("/dev/dg/epca/ttyD" + std::to_string(i)));
    }
    // Being last, it has the index `line_count`, by which DirectLine gets it below; it has no name
    // under the root's device directory.
    links.push_back("");  // the line the bench drives itself
    PacedDevice device(links);
    KorvanDaemon daemon(options.korvan, root, false);
    if (!daemon.waitReady()) throw std::runtime_error("the daemon did not start");
    // These objects own the descriptors; the metered connections hold plain numbers, so this
    // vector has to outlive the measurement.
    std::vector<UniqueFd> connections = ConsoleConnections::open(8877, line_count);
    const std::vector<uint32_t> vports =
        waitForLines(connections.front().get(), static_cast<size_t>(line_count));

    // Time in the daemon: the request's wait from the answer that freed its place in the
    // window to the line, and the answer's from the line to the application.
    // The first answers of a turn on each line are left out: their requests took the places
    // in the window freed by the last answers of the turn before, long gone.
    std::vector<double> held_us;
    std::vector<int> to_skip(static_cast<size_t>(line_count), 0);
    auto stamps = [&held_us, &to_skip](size_t line, const uint8_t* answer, size_t size) {
        if (to_skip[line] > 0) {
            --to_skip[line];
            return;
        }
        const size_t stamp = ConsoleMessage::HEADER_SIZE + PacedLoop::STAMP_OFFSET;
        // An answer too short to hold both four-byte stamps gives no sample.
        if (size < stamp + 8) return;
        const uint32_t written = wordAt(answer + stamp);
        const uint32_t turnaround = wordAt(answer + stamp + 4);
        if (turnaround == 0) return;  // the first requests of a line had no answer to wait for
        // The subtraction is cut to 32 bits, so it survives a wrap of the stamp: written at
        // 4294967290 and read at 10 gives 16 µs, and with a turnaround of 300 the sample is 316
        // µs.
        held_us.push_back(static_cast<double>(turnaround) +
                          static_cast<uint32_t>(PacedLoop::nowMicros() - written));
    };
    std::vector<MeteredConnection> metered;
    for (int i = 0; i < line_count; ++i) {
        metered.emplace_back(connections[i].get(), Traffic::passThrough(vports[i]).encode(),
                             Traffic::KV_CSP_PASS_THROUGH, Traffic::CSP_RESPONSE,
                             PassThroughBench::APPLICATION_WINDOW);
        // The hook refers to `stamps`, and through it to `held_us` and `to_skip`, so all three
        // must be declared before the meter that calls it. `i` is copied, as it changes with the
        // loop.
        metered.back().onAnswer([&stamps, i](const uint8_t* answer, size_t size) {
            stamps(static_cast<size_t>(i), answer, size);
        });
    }
    RoundTripMeter through(std::move(metered));
    DirectLine direct(device.line(static_cast<size_t>(line_count)));

    // Each side gets a turn of this length per round: 3 seconds in 3 rounds make 1 second each.
    const double turn = options.seconds / options.rounds;
    Throughput via_daemon, driven;
    std::vector<long> answers(static_cast<size_t>(line_count), 0);
    for (int round = 0; round < options.rounds; ++round) {
        std::fill(to_skip.begin(), to_skip.end(), PassThroughBench::LINE_WINDOW);
        via_daemon += through.run(turn, {daemon.pid()});
        // Added up after every run, in the order of the connections and so of the lines, to find
        // the slowest line over all rounds.
        for (size_t i = 0; i < answers.size(); ++i) answers[i] += through.measuredAnswers()[i];
        // A warm-up of 20 instead of the default 200, which would take long on a line paced at
        // 19200 baud.
        driven += direct.run(Traffic::devicePacket(), PassThroughBench::LINE_WINDOW, turn, 20);
    }

    LineFigures figures;
    figures.lines = line_count;
    figures.direct_rate = driven.perSecond();
    figures.per_line_rate = via_daemon.perSecond() / line_count;
    const long fewest = *std::min_element(answers.begin(), answers.end());
    // With 300 answers on the slowest line in 3 seconds and 105 a second driven directly, this is
    // 100 / 105, about 0.952.
    figures.lowest_use = static_cast<double>(fewest) / via_daemon.seconds / figures.direct_rate;
    figures.mean_use = figures.per_line_rate / figures.direct_rate;
    figures.p50_ms = percentile(held_us, 0.50) / 1000;
    figures.p99_ms = percentile(held_us, 0.99) / 1000;
    figures.cpu_share = via_daemon.server_cpu_seconds / via_daemon.seconds;
    // Read while the daemon still runs with all its connections open.
    figures.resident_kib = ProcStatus::residentKib(daemon.pid());
    return figures;
}

void draw(const std::vector<LineFigures>& all, const std::string& directory, Report& report) {
    std::vector<std::pair<double, double>> lowest, mean, p50, p99;
    for (const LineFigures& figures : all) {
        lowest.emplace_back(figures.lines, figures.lowest_use);
        mean.emplace_back(figures.lines, figures.mean_use);
        p50.emplace_back(figures.lines, figures.p50_ms);
        p99.emplace_back(figures.lines, figures.p99_ms);
    }
    Plot use("lines-use", "Line use against the number of serial lines", "serial lines",
             "answers per second / line driven directly");
    use.addSeries("lowest line", lowest);
    use.addSeries("mean of the lines", mean);
    use.addTarget("target 0.95", LineScaleBench::MIN_LINE_USE);
    Plot latency("lines-latency", "Time an exchange spends in the daemon", "serial lines", "ms");
    latency.addSeries("p50", p50);
    latency.addSeries("p99", p99);
    for (const Plot* plot : {&use, &latency}) {
        std::string error;
        // A plot that cannot be written is reported as a failure, and the other is still tried.
        if (!plot->write(directory, error)) report.addFailure("line scale plot", error);
    }
}

}  // namespace

void LineScaleBench::run(const BenchOptions& options, Report& report) {
    ScaleTable table(
        "Serial lines on one console (service processors paced at 19200 baud, four requests "
        "waiting on each line, trace off)",
        {"lines", "answers/s per line through the daemon", "line driven directly",
         "line use, lowest line (target >= 0.95)", "line use, mean", "time in the daemon p50 / p99",
         "daemon CPU share", "CPU share with every line captured (target <= 1.3 times)",
         "daemon resident memory"});
    std::vector<LineFigures> all;
    for (int line_count : options.lines) {
        Interrupt::check();
        const LineFigures figures = measure(options, line_count, false);
        // Only the processor share of this run is used; all other columns come from the run
        // without capture.
        const LineFigures captured = measure(options, line_count, true);
        const bool met = figures.lowest_use >= MIN_LINE_USE;
        report.countTarget(met);
        // Shares of 0.20 and 0.25 give 1.25, within the limit. A share of zero without capture
        // would make the division meaningless, so the ratio is then 0 and counts as met.
        const double ratio = figures.cpu_share > 0 ? captured.cpu_share / figures.cpu_share : 0;
        const bool capture_met = ratio <= MAX_CAPTURE_RATIO;
        report.countTarget(capture_met);
        table.addRow(
            {std::to_string(line_count), ScaleTable::number(figures.per_line_rate, 1),
             ScaleTable::number(figures.direct_rate, 1),
             ScaleTable::against(ScaleTable::number(figures.lowest_use, 3), ">= 0.95", met),
             ScaleTable::number(figures.mean_use, 3),
             ScaleTable::number(figures.p50_ms, 2) + " / " + ScaleTable::number(figures.p99_ms, 2) +
                 " ms",
             ScaleTable::number(100 * figures.cpu_share, 1) + " %",
             ScaleTable::against(ScaleTable::number(100 * captured.cpu_share, 1) + " % (" +
                                     ScaleTable::number(ratio, 2) + "x)",
                                 "<= 1.3x", capture_met),
             std::to_string(figures.resident_kib) + " KiB"});
        all.push_back(figures);
    }
    // Added once all sizes are done, so an exception from any measure() call leaves the report
    // without this table.
    report.addTable(table);
    if (!options.plot_dir.empty()) draw(all, options.plot_dir, report);
}
