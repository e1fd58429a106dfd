/*
 * Builds the test network from shell commands, each judged by its exit status. The constructor
 * enters a private namespace and makes the bridge there, which addConsole then needs. Each
 * console's namespace is held by a forked child that sleeps until the destructor kills and reaps
 * it.
 */
#include "support/ConsoleNetwork.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/NetNamespace.h"

namespace {

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

ConsoleNetwork::ConsoleNetwork() {
    if (!NetNamespace::enterPrivate()) {
        why_not = NetNamespace::failure();
        return;
    }
    ok = run("ip link add kvbr0 type bridge") && run("ip link set kvbr0 up");
    if (!ok)
        why_not =
            "cannot make the bridge of the test network (ip link add kvbr0 type bridge; package "
            "iproute2)";
}

ConsoleNetwork::~ConsoleNetwork() {
    for (pid_t holder : holders) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

bool ConsoleNetwork::runIn(const std::string& ns_path, const std::string& command) {
    return run("nsenter --net=" + ns_path + " " + command);
}

std::string ConsoleNetwork::addConsole(const std::string& address) {
    int ready_pipe[2];
    if (pipe(ready_pipe) != 0) return "";
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready_pipe[0]);
        // The child answers only after the switch, so the parent doesn't use its /proc path while
        // that still names the old namespace.
        const char answer = NetNamespace::enterPrivate() ? 'y' : 'n';
        (void)write(ready_pipe[1], &answer, 1);
        close(ready_pipe[1]);
        while (true) pause();
    }
    // With the parent's write end closed, a child that dies before answering gives end of file,
    // and the answer stays 'n'.
    close(ready_pipe[1]);
    char answer = 'n';
    (void)read(ready_pipe[0], &answer, 1);
    close(ready_pipe[0]);
    holders.push_back(holder);
    if (answer != 'y') return "";
    const std::string ns_path = "/proc/" + std::to_string(holder) + "/ns/net";
    // The new holder is already counted, so the first console gets kvh1 and kvc1.
    const std::string hub_end = "kvh" + std::to_string(holders.size());
    const std::string console_end = "kvc" + std::to_string(holders.size());
    // The console end moves before it gets its address, because changing namespace drops
    // addresses.
    const bool wired = run("ip link add " + hub_end + " type veth peer name " + console_end) &&
                       run("ip link set " + console_end + " netns " + std::to_string(holder)) &&
                       run("ip link set " + hub_end + " master kvbr0 up") &&
                       runIn(ns_path, "ip addr add " + address + "/24 dev " + console_end) &&
                       runIn(ns_path, "ip link set " + console_end + " up");
    return wired ? ns_path : "";
}
