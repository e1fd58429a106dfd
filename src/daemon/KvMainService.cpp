// What the daemon tells the service manager that started it, and the listening sockets that
// manager handed over.

#include <string>

#include "core/Clock.h"
#include "core/TraceLog.h"
#include "daemon/KvMain.h"
#include "daemon/StatusReport.h"
#include "daemon/StatusSnapshot.h"

// Has to run before adoptHandedOverSockets, which takes its descriptors from the inherited_sockets
// stored here.
void KvMain::superviseWith(ServiceNotifier notifier, InheritedSockets sockets) {
    service_notifier = std::move(notifier);
    inherited_sockets = std::move(sockets);
}

void KvMain::adoptHandedOverSockets() {
    // The pairs hold pointers to the member sockets, so adoption changes the members themselves
    // and not copies.
    for (auto [server_socket, port] :
         {std::pair{&lced_socket, LCED_PORT}, std::pair{&kv_socket, KV_PORT},
          std::pair{&global_socket, GLOBAL_PORT}}) {
        // A socket that already has a descriptor keeps it, and nothing is taken from
        // inherited_sockets for its port.
        if (server_socket->getFd() != -1) continue;
        const int fd = inherited_sockets.take(port);
        if (fd == -1) continue;
        io_watch.addReadFd(server_socket->adoptSocket(fd, port));
    }
}

std::string KvMain::serviceStatusText() {
    // One report feeds all the counts, so the totals and the "up" figures describe the same
    // gathering.
    const StatusReport report = status_snapshot->gather(Clock::now());
    size_t lines_up = 0;
    for (const StatusReport::Line& line : report.lines) {
        // A line in any other state still counts in the total: states "up", "down", "up" give "2
        // of 3 lines up".
        if (line.state == "up") ++lines_up;
    }
    size_t peers_up = 0;
    for (const StatusReport::Peer& peer : report.peers) {
        if (peer.up) ++peers_up;
    }
    const StatusReport::Connections& connections = report.connections;
    // The total is the sum of the bracketed counts: 2 console, 1 CIM and 3 peer read "6
    // connections".
    return std::to_string(lines_up) + " of " + std::to_string(report.lines.size()) + " lines up, " +
           std::to_string(peers_up) + " of " + std::to_string(report.peers.size()) + " peers up, " +
           std::to_string(connections.console + connections.cim + connections.peer) +
           " connections (" + std::to_string(connections.console) + " console, " +
           std::to_string(connections.cim) + " CIM, " + std::to_string(connections.peer) + " peer)";
}
