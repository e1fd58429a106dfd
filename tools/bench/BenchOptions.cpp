/*
 * Turns the benchmark's command line into a BenchOptions and works out how long the whole run may
 * take. parse() takes the arguments as pairs of option and value, with --help standing alone, and
 * small helpers check ranges, lists and part names. A value out of range matches no branch and so
 * ends in the same error as an unknown option. timeLimit() uses the durations and lists that
 * parse() stores, so it is called after it.
 */
#include "bench/BenchOptions.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace {

// Starts from the running program, not the working directory: for /a/bench/korvan-bench,
// "../korvan" becomes /a/korvan. If the link cannot be read, the relative path is returned as it
// is.
std::string besideSelf(const std::string& relative) {
    std::error_code ignored;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    return (self.parent_path() / relative).lexically_normal().string();
}

bool number(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    // `end` refuses text without a number at its start or with something after it, such as "5x".
    // `value` is written even when the result is false.
    return end != text && *end == '\0' && value >= low && value <= high;
}

// A comma-separated list of whole numbers from `low` to `high`, in rising order.
bool numberList(const std::string& text, int low, int high, std::vector<int>& values) {
    values.clear();
    size_t at = 0;
    // With <= the empty piece after a trailing comma is still looked at and refused, as is an
    // empty text. For "8,32" the pieces start at 0 and 2; then `at` becomes 5, past the size of 4,
    // and the loop ends.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        double value = 0;
        if (!number(text.substr(at, comma - at).c_str(), low, high, value) ||
            value != static_cast<int>(value) ||
            (!values.empty() && static_cast<int>(value) <= values.back())) {
            return false;
        }
        values.push_back(static_cast<int>(value));
        at = comma + 1;
    }
    return !values.empty();
}

bool isPart(const std::string& name) {
    for (const char* part : {"queries", "pass-through", "peer", "memory", "lines", "mesh"}) {
        if (name == part) return true;
    }
    return false;
}

}  // namespace

// The limits named in this text are enforced in parse() and the part names in isPart(), so a
// change has to be made in both places.
const char* BenchOptions::usage() {
    return "usage: korvan-bench [--seconds S] [--rounds N] [--connections N] [--korvan PATH]\n"
           "                    [--only queries|pass-through|peer|memory|lines|mesh]\n"
           "                    [--lines L,L,...] [--consoles C,C,...] [--plot DIR]\n"
           "Measures the daemon beside what the system itself costs; run as root. Each figure\n"
           "is measured for S seconds (default 3, at most 60) in N turns (default 3) that\n"
           "alternate with its reference; the memory figure uses N connections (default 500,\n"
           "at most 500). The line scale run serves 8, 32 and 64 serial lines (--lines, 1 to\n"
           "128), the mesh run networks of 2, 4, 8, 16 and 32 consoles (--consoles, 2 to 64);\n"
           "lists in rising order. --plot draws their curves as SVG files in DIR (with gnuplot).\n"
           "Exit status: 0 all targets met, 1 a target missed, 2 a failure.\n";
}

bool BenchOptions::parse(int argc, char** argv, BenchOptions& options, std::string& error) {
    options.korvan = besideSelf("../korvan");
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            options.help = true;
            continue;
        }
        if (i + 1 >= argc) {
            error = "missing value after " + option;
            return false;
        }
        const char* value = argv[++i];
        double figure = 0;
        if (option == "--seconds" && number(value, 0.3, 60, figure)) {
            options.seconds = figure;
        } else if (option == "--rounds" && number(value, 1, 20, figure)) {
            options.rounds = static_cast<int>(figure);
        } else if (option == "--connections" && number(value, 1, 500, figure)) {
            options.connections = static_cast<int>(figure);
        } else if (option == "--korvan") {
            options.korvan = value;
        } else if (option == "--only" && isPart(value)) {
            options.only = value;
        } else if (option == "--lines" || option == "--consoles") {
            const bool lines = option == "--lines";
            if (!numberList(value, lines ? 1 : 2, lines ? 128 : 64,
                            lines ? options.lines : options.consoles)) {
                error = "bad list for " + option + ": " + value;
                return false;
            }
        } else if (option == "--plot" && value[0] != '\0') {
            options.plot_dir = value;
        } else {
            error = "bad option or value: " + option + " " + value;
            return false;
        }
    }
    // Checked after the loop, because --korvan may come anywhere and replace the default path.
    if (access(options.korvan.c_str(), X_OK) != 0) {
        error = "cannot run " + options.korvan;
        return false;
    }
    return true;
}

// With the defaults named in usage(), 3 seconds and 3 turns give 120 + 58.5 + 36 = 214.5, three
// line counts add 78 and five network sizes 450 + 93. That makes 835.5, cut to 835 seconds.
unsigned int BenchOptions::timeLimit() const {
    // Thirteen figures are measured (nine of them console queries); on top come two daemon
    // starts per connection count and turn, the peer connection and the memory figure. Each
    // line count adds one figure and a start; each network size waits for its consoles to
    // meet (twice, and once more for the new device) and for a killed one to be seen gone,
    // which are housekeeping periods of six seconds, and a start per console.
    double limit = 120 + 13 * seconds * 1.5 + 6 * rounds * 2;
    for (size_t i = 0; i < lines.size(); ++i) limit += 20 + seconds * 2;
    for (int count : consoles) limit += 90 + count * 1.5;
    return static_cast<unsigned int>(limit);
}
