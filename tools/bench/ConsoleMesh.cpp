/*
 * Lays out the files, namespaces and devices of all consoles in the constructor, but starts no
 * daemon: start() does that console by console. The vectors share one index, the console's number.
 * listedDevices() keeps one query connection per console between calls and opens it again after a
 * failure or a kill().
 */
#include "bench/ConsoleMesh.h"

#include <fstream>
#include <stdexcept>

#include "bench/ConsoleQuery.h"
#include "bench/InNamespace.h"
#include "bench/TcpLink.h"

namespace {

constexpr const char* SPARE_LINE = "/dev/dg/epca/ttyD2";
constexpr const char* EXCLUSIONS = "/opt/qorv/data/TolmTTYConfig";

std::string addressOf(int console) {
    return "192.0.2." + std::to_string(console + 1);
}

}  // namespace

ConsoleMesh::ConsoleMesh(const std::string& korvan, int console_count)
    : korvan(korvan),
      daemons(static_cast<size_t>(console_count)),
      queries(static_cast<size_t>(console_count)) {
    std::string network;
    // Complete before the first root is made, since each root gets the same list.
    for (int i = 0; i < console_count; ++i) network += addressOf(i) + "\n";
    std::vector<std::string> links;
    for (int i = 0; i < console_count; ++i) {
        std::string error;
        namespaces.push_back(lab.addOnBridge(addressOf(i), error));
        if (namespaces.back().empty()) throw std::runtime_error(error);
        roots.push_back(std::make_unique<TempTree>());
        roots.back()->write("/opt/qorv/data/TolmNetConfig", network);
        for (int line = 0; line < DEVICES_PER_CONSOLE; ++line) {
            links.push_back(roots.back()->file("/dev/dg/epca/ttyD" + std::to_string(line)));
        }
    }
    // Written before any daemon can start, so the last console's daemon finds the exclusion in
    // place. Needs a console_count of at least 1. Two consoles make 2 * 2 + 1 = 5 links.
    roots.back()->write(EXCLUSIONS, std::string(SPARE_LINE) + "\n");
    links.push_back(roots.back()->file(SPARE_LINE));
    devices = std::make_unique<PacedDevice>(links);
}

void ConsoleMesh::start(int console) {
    const size_t at = static_cast<size_t>(console);
    daemons[at] = std::make_unique<KorvanDaemon>(korvan, *roots[at], true, namespaces[at]);
}

void ConsoleMesh::kill(int console) {
    daemons.at(static_cast<size_t>(console))->kill();
    // The connection ended with the daemon; without the reset the next listedDevices() would ask
    // on a dead socket.
    queries.at(static_cast<size_t>(console)).reset();
}

int ConsoleMesh::listedDevices(int console) {
    UniqueFd& query = queries.at(static_cast<size_t>(console));
    if (!query) {
        // A socket belongs to the namespace it was created in, so only connecting needs the
        // switch; later queries on the kept connection do not.
        InNamespace inside(namespaces[static_cast<size_t>(console)]);
        if (!inside.entered()) return -1;
        query = UniqueFd(TcpLink::open("127.0.0.1", 8877, 200));
        if (!query) return -1;
    }
    std::vector<uint32_t> vports;
    if (!ConsoleQuery::ask(query.get(), ConsoleQuery::QUERY_GLOBAL_CSPS_REQUEST, &vports)) {
        // Dropped so that an answer arriving late cannot be taken for that of the next query.
        query.reset();
        return -1;
    }
    return static_cast<int>(vports.size());
}

long ConsoleMesh::peerMessagesSent(int console) const {
    std::ifstream trace(roots.at(static_cast<size_t>(console))->file("/var/qorv/log/korvan.trace"));
    long count = 0;
    std::string line;
    while (std::getline(trace, line)) {
        if (line.find("QKRVPINT: -> PeerInterface::sendMessage()") != std::string::npos) ++count;
    }
    return count;
}

void ConsoleMesh::releaseSpareLine() {
    roots.back()->write(EXCLUSIONS, "");
}
