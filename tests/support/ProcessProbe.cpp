/*
 * Samples a process through its /proc entries, reading them afresh on each call and keeping
 * nothing between calls. The two waits poll one of these samplers until it gives the wanted value
 * or a steady-clock deadline passes. Both TCP counts filter one list of connection states, which
 * is read from the table of the process's network namespace.
 */
#include "support/ProcessProbe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

std::string ProcessProbe::Descriptors::text() const {
    return std::to_string(sockets) + " sockets, " + std::to_string(terminals) + " terminals, " +
           std::to_string(others) + " others";
}

ProcessProbe::Descriptors ProcessProbe::descriptors(pid_t pid) {
    Descriptors found;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return found;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = {};
        // readlink writes no terminator, so the string is built from the returned length. A
        // descriptor closed since the directory was read gives -1, hence an empty target, and is
        // counted among the others.
        const ssize_t n =
            readlink((directory + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        const std::string what(target, n > 0 ? static_cast<size_t>(n) : 0);
        if (what.rfind("socket:", 0) == 0) {
            ++found.sockets;
        } else if (what.rfind("/dev/pts/", 0) == 0 || what == "/dev/ptmx") {
            ++found.terminals;
        } else {
            ++found.others;
        }
    }
    closedir(listing);
    return found;
}

long ProcessProbe::residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // From "VmRSS:    1234 kB" stol skips the blanks and stops at the unit, giving 1234. A
        // zombie has no such line and ends at -1 too.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

long ProcessProbe::cpuMilliseconds(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat_file, text)) return -1;
    // The fields after the command name, which may hold blanks, start behind its ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0;
    long system = 0;
    // Counting starts at 3 because the process number and the name are fields 1 and 2; user and
    // system time are 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) user = std::stol(field);
        if (number == 15) system = std::stol(field);
    }
    // Clock ticks become milliseconds; multiplying first keeps fractions of a second: at 100 ticks
    // a second, 7 ticks give 70, not 0.
    return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}

char ProcessProbe::state(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat_file, text)) return '?';
    // The last ')' is sought because the name may hold one itself; the state letter stands two
    // places behind it.
    const size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

bool ProcessProbe::waitUntilStopped(pid_t pid, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // A process that has gone reads as '?', so the wait then runs to its deadline.
    while (state(pid) != 'T') {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ProcessProbe::waitForSockets(pid_t pid, int sockets, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // A missing process counts as holding no sockets, so waiting for 0 succeeds at once for it.
    while (descriptors(pid).sockets != sockets) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ProcessProbe::alive(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled.
    if (kill(pid, 0) != 0) return false;
    // A zombie has ended: it only waits to be reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t after_name = line.rfind(')');
    return after_name != std::string::npos && line.size() > after_name + 2 &&
           line[after_name + 2] != 'Z';
}

namespace {

constexpr int TCP_ESTABLISHED = 1, TCP_TIME_WAIT = 6;

// The states of the TCP connections to `remote_address` in the process's network namespace.
std::vector<int> tcpStates(pid_t pid, uint32_t remote_address) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    std::vector<int> states;
    while (std::getline(table, line)) {
        // "sl local_address rem_address st ...", addresses as HHHHHHHH:PPPP, where the kernel
        // prints the address word as it lies in memory, that is in network byte order.
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (remote.size() < 8 || state.empty()) continue;
        const auto address = static_cast<uint32_t>(std::stoul(remote.substr(0, 8), nullptr, 16));
        if (address == htonl(remote_address)) states.push_back(std::stoi(state, nullptr, 16));
    }
    return states;
}

}  // namespace

int ProcessProbe::establishedTcp(pid_t pid, uint32_t remote_address) {
    int count = 0;
    for (int state : tcpStates(pid, remote_address)) count += state == TCP_ESTABLISHED ? 1 : 0;
    return count;
}

// Zero is also the result when the table cannot be opened.
int ProcessProbe::tcpConnections(pid_t pid, uint32_t remote_address) {
    int count = 0;
    for (int state : tcpStates(pid, remote_address)) count += state != TCP_TIME_WAIT ? 1 : 0;
    return count;
}
