#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/KorvanDaemon.h"
#include "bench/NetLab.h"
#include "bench/PacedDevice.h"
#include "bench/TempTree.h"
#include "sim/UniqueFd.h"

// A network of consoles for the mesh run: console i (from 0) has the address 192.0.2.(i+1) in
// a namespace of its own on the lab's bridge, a root of its own whose TolmNetConfig lists every
// console, and two service processors (one PacedDevice process serves them all). The last
// console has a third line that its exclusion file keeps the daemon off until
// releaseSpareLine(), so that one device comes up in a running network. The daemons run with
// their defaults (trace on, six-second housekeeping).
class ConsoleMesh {
  public:
    static constexpr int DEVICES_PER_CONSOLE = 2;

    // Throws when the network or the devices cannot be made.
    ConsoleMesh(const std::string& korvan, int console_count);

    int size() const { return static_cast<int>(roots.size()); }
    void start(int console);
    void kill(int console);
    pid_t pid(int console) const { return daemons.at(console)->pid(); }
    // Devices the console's global device query lists; -1 when it cannot be asked.
    int listedDevices(int console);
    // Lines "QKRVPINT: -> PeerInterface::sendMessage()" in the console's current trace file:
    // one per message the daemon has sent to a peer since it started.
    long peerMessagesSent(int console) const;
    // Lets the daemon of the last console use its third line (the exclusion file emptied).
    void releaseSpareLine();

  private:
    std::string korvan;
    NetLab lab;
    std::vector<std::string> namespaces;
    std::vector<std::unique_ptr<TempTree>> roots;
    std::unique_ptr<PacedDevice> devices;
    std::vector<std::unique_ptr<KorvanDaemon>> daemons;
    std::vector<UniqueFd> queries;
};
