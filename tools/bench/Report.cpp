/*
 * Turns measurements into finished text rows and keeps two counters beside them, one for missed
 * targets and one for failed measurements. Targets are judged when a row is added, so the counters
 * are right whether or not the report has been printed. Printing writes the main table first and
 * the scale tables after it.
 */
#include "bench/Report.h"

#include <cmath>

namespace {

// `pattern` must hold exactly one conversion for a double; text beyond 63 characters is cut off.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), pattern, value);
    return text;
}

}  // namespace

void Report::addRate(const std::string& measurement, const Throughput& korvan,
                     const std::string& reference_name, const Throughput& reference,
                     double min_ratio) {
    const double ratio = korvan.perSecond() / reference.perSecond();
    std::string target = "-";
    if (min_ratio > 0) {
        // Judged on the unrounded ratio: 0.896 against a target of 0.9 is printed as 0.90 and
        // still counts as missed.
        const bool met = ratio >= min_ratio;
        if (!met) ++missed;
        target = format(">= %.2f", min_ratio) + (met ? " met" : " MISSED");
    }
    std::string cpu = "-";
    if (korvan.server_watched) {
        cpu = format("%.1f", korvan.cpuMicrosecondsPerExchange());
        // The reference's figure is appended only if its server was watched too, so a cell holds
        // one number or two.
        if (reference.server_watched) {
            cpu += format(" / %.1f", reference.cpuMicrosecondsPerExchange());
        }
    }
    rows.push_back({measurement, format("%.0f /s", korvan.perSecond()),
                    reference_name + format(" %.0f /s", reference.perSecond()),
                    format("%.2f", ratio), target, cpu});
}

void Report::addMemory(const std::string& measurement, double kib_per_connection,
                       double limit_kib) {
    // Here less is better, the reverse of a rate: 12 KiB against a limit of 16 gives 0.75 and is
    // met.
    const bool met = kib_per_connection <= limit_kib;
    if (!met) ++missed;
    rows.push_back({measurement, format("%.1f KiB", kib_per_connection),
                    format("limit %.0f KiB", limit_kib),
                    format("%.2f", kib_per_connection / limit_kib),
                    format("<= %.0f KiB", limit_kib) + (met ? " met" : " MISSED"), "-"});
}

void Report::addFailure(const std::string& measurement, const std::string& why) {
    // Kept apart from `missed`, so that a caller can tell a measurement that broke off from one
    // that was too slow.
    ++failures;
    rows.push_back({measurement, "FAILED", why, "-", "-", "-"});
}

void Report::print(FILE* out) const {
    if (!rows.empty()) printRows(out);
    for (const ScaleTable& table : tables) table.print(out);
}

void Report::printRows(FILE* out) const {
    std::fprintf(out,
                 "| measurement | korvan | reference | ratio | target | CPU us per exchange, "
                 "korvan / reference server |\n");
    std::fprintf(out, "|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        std::fprintf(out, "| %s | %s | %s | %s | %s | %s |\n", row.measurement.c_str(),
                     row.korvan.c_str(), row.reference.c_str(), row.ratio.c_str(),
                     row.target.c_str(), row.cpu.c_str());
    }
}
