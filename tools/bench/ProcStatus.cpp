/*
 * Reads figures about other processes from /proc, opening the entries afresh on each call and
 * keeping no state in between. Both memory figures come from one scan of the status file, the
 * descriptor count from a directory listing and the processor time from the stat line.
 */
#include "bench/ProcStatus.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

long statusKib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The name must start the line. stol skips the blanks after it and stops at the unit, so
        // "VmRSS:   1234 kB" gives 1234.
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}

}  // namespace

long ProcStatus::residentKib(pid_t pid) {
    return statusKib(pid, "VmRSS:");
}

long ProcStatus::anonymousKib(pid_t pid) {
    return statusKib(pid, "RssAnon:");
}

int ProcStatus::descriptorCount(pid_t pid) {
    DIR* directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (directory == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(directory)) {
        // readdir also lists "." and "..", which are not descriptors.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count;
}

double ProcStatus::cpuSeconds(const std::vector<pid_t>& pids) {
    double total = 0;
    for (pid_t pid : pids) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // Fields after the command name, which may hold blanks: state is field 3, utime 14.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        long user = 0, system = 0;
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number == 14) user = std::stol(field);
            if (number == 15) system = std::stol(field);
        }
        // Both times are in clock ticks: at 100 ticks a second, 150 user and 50 system add 2 s.
        total += static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}
