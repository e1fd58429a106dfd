#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/ChildProcess.h"

// The bench's private network: the bench moves into a network namespace of its own (loopback
// up), so the daemons it starts listen on their fixed ports without meeting anyone else's;
// console namespaces are added in pairs joined by a veth pair, or one by one on a bridge in the
// bench's namespace. Each console namespace is held open by a small child process and goes
// away with it, its veth pair included; the bridge goes with the object.
class NetLab {
  public:
    // False when the process may not make namespaces (it must run as root).
    static bool enterPrivate();
    // Brings the loopback interface of the calling process's namespace up.
    static bool loopbackUp();

    NetLab() = default;
    ~NetLab();
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    // Two consoles with `address_a` and `address_b` (/24) on the two ends of one veth pair;
    // their namespace paths go to `ns_a` and `ns_b`. False, with `error` set, on failure.
    bool addPair(const std::string& address_a, const std::string& address_b, std::string& ns_a,
                 std::string& ns_b, std::string& error);

    // A console with `address` (/24) on a veth pair whose other end is on the lab's bridge,
    // made with the first such console; its namespace path, or empty with `error` set.
    std::string addOnBridge(const std::string& address, std::string& error);

  private:
    static constexpr const char* BRIDGE = "kvbenchbr";

    std::string addNamespace();
    bool bridged = false;

    std::vector<std::unique_ptr<ChildProcess>> holders;
};
