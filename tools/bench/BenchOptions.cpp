#include "bench/BenchOptions.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace {

std::string besideSelf(const std::string& relative) {
    std::error_code ignored;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    return (self.parent_path() / relative).lexically_normal().string();
}

bool number(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

const char* BenchOptions::usage() {
    return "usage: korvan-bench [--seconds S] [--rounds N] [--connections N] [--korvan PATH]\n"
           "                    [--only queries|pass-through|peer|memory]\n"
           "Measures the daemon beside what the system itself costs; run as root. Each figure\n"
           "is measured for S seconds (default 3, at most 60) in N turns (default 3) that\n"
           "alternate with its reference; the memory figure uses N connections (default 500,\n"
           "at most 500). Exit status: 0 all targets met, 1 a target missed, 2 a failure.\n";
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
        } else if (option == "--only" &&
                   (std::string(value) == "queries" || std::string(value) == "pass-through" ||
                    std::string(value) == "peer" || std::string(value) == "memory")) {
            options.only = value;
        } else {
            error = "bad option or value: " + option + " " + value;
            return false;
        }
    }
    if (access(options.korvan.c_str(), X_OK) != 0) {
        error = "cannot run " + options.korvan;
        return false;
    }
    return true;
}

unsigned int BenchOptions::timeLimit() const {
    // Thirteen figures are measured (nine of them console queries); on top come two daemon
    // starts per connection count and turn, the peer connection and the memory figure.
    return static_cast<unsigned int>(120 + 13 * seconds * 1.5 + 6 * rounds * 2);
}
