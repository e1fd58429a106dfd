/*
 * Builds namespaces and their wiring by running ip and nsenter through the shell, while a child
 * process keeps each namespace in being. addPair and addOnBridge first call addNamespace, which
 * returns a /proc path, and then cut the child's pid back out of that path to move interface ends
 * into the namespace. Interface names are numbered from the size of holders, so they can be made
 * only after the holder has been added.
 */
#include "bench/NetLab.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

bool NetLab::loopbackUp() {
    const int control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0) return false;
    // The current flags are read first, so that setting IFF_UP leaves the interface's other flags
    // as they were.
    ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(control, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(control, SIOCSIFFLAGS, &request) == 0;
    close(control);
    return up;
}

bool NetLab::enterPrivate() {
    return unshare(CLONE_NEWNET) == 0 && loopbackUp();
}

// The child moves into a namespace of its own and reports 'y' or 'n' through the pipe. The parent
// waits for that byte, so the path it returns already leads to the new namespace and not to the
// one the child was started in.
std::string NetLab::addNamespace() {
    int ready[2];
    if (pipe(ready) != 0) return "";
    auto holder = std::make_unique<ChildProcess>([&ready] {
        close(ready[0]);
        const char answer = enterPrivate() ? 'y' : 'n';
        (void)write(ready[1], &answer, 1);
        close(ready[1]);
        while (true) pause();
        return 0;
    });
    // The parent gives up its write end before reading: if the child ends without answering, the
    // read then sees end of file and answer stays 'n' instead of blocking forever.
    close(ready[1]);
    char answer = 'n';
    (void)read(ready[0], &answer, 1);
    close(ready[0]);
    const pid_t pid = holder->pid();
    holders.push_back(std::move(holder));
    if (answer != 'y') return "";
    return "/proc/" + std::to_string(pid) + "/ns/net";
}

bool NetLab::addPair(const std::string& address_a, const std::string& address_b, std::string& ns_a,
                     std::string& ns_b, std::string& error) {
    ns_a = addNamespace();
    ns_b = addNamespace();
    if (ns_a.empty() || ns_b.empty()) {
        error = "cannot make the console namespaces";
        return false;
    }
    // Both holders are already counted: the first pair gets kvbench1 and kvbench2, the next
    // kvbench3 and kvbench4.
    const std::string end_a = "kvbench" + std::to_string(holders.size() - 1);
    const std::string end_b = "kvbench" + std::to_string(holders.size());
    auto pidOf = [](const std::string& ns_path) {
        // "/proc/" is six characters long: in "/proc/4321/ns/net" the "/ns/" is found at 10, so
        // four characters from 6 give "4321".
        return ns_path.substr(6, ns_path.find("/ns/") - 6);
    };
    auto inside = [](const std::string& ns_path, const std::string& command) {
        return run("nsenter --net=" + ns_path + " " + command);
    };
    // The ends are moved before they get addresses, because an interface loses its addresses and
    // goes down when it changes namespace. The first failing command stops the chain.
    const bool wired = run("ip link add " + end_a + " type veth peer name " + end_b) &&
                       run("ip link set " + end_a + " netns " + pidOf(ns_a)) &&
                       run("ip link set " + end_b + " netns " + pidOf(ns_b)) &&
                       inside(ns_a, "ip addr add " + address_a + "/24 dev " + end_a) &&
                       inside(ns_b, "ip addr add " + address_b + "/24 dev " + end_b) &&
                       inside(ns_a, "ip link set " + end_a + " up") &&
                       inside(ns_b, "ip link set " + end_b + " up");
    if (!wired) error = "cannot wire the veth pair (is iproute2 installed?)";
    return wired;
}

NetLab::~NetLab() {
    // Members are destroyed only after this body, so the explicit clear is what lets the holders
    // go before the bridge.
    holders.clear();
    if (bridged) run(std::string("ip link del ") + BRIDGE);
}

std::string NetLab::addOnBridge(const std::string& address, std::string& error) {
    if (!bridged) {
        bridged = run(std::string("ip link add ") + BRIDGE + " type bridge") &&
                  run(std::string("ip link set ") + BRIDGE + " up");
        if (!bridged) {
            error = "cannot make the bridge (is iproute2 installed?)";
            return "";
        }
    }
    const std::string ns_path = addNamespace();
    if (ns_path.empty()) {
        error = "cannot make a console namespace";
        return "";
    }
    const std::string pid = ns_path.substr(6, ns_path.find("/ns/") - 6);
    // The hub end stays in the bench's namespace as a port of the bridge; only the console end
    // moves.
    const std::string hub_end = "kvbh" + std::to_string(holders.size());
    const std::string console_end = "kvbc" + std::to_string(holders.size());
    const std::string inside = "nsenter --net=" + ns_path + " ";
    const bool wired = run("ip link add " + hub_end + " type veth peer name " + console_end) &&
                       run("ip link set " + console_end + " netns " + pid) &&
                       run("ip link set " + hub_end + " master " + BRIDGE + " up") &&
                       run(inside + "ip addr add " + address + "/24 dev " + console_end) &&
                       run(inside + "ip link set " + console_end + " up");
    if (!wired) {
        error = "cannot wire " + address + " to the bridge";
        return "";
    }
    return ns_path;
}
