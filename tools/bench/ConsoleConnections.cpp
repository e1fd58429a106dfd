/*
 * Alternates between connecting a group of sockets and asking one query on each of them until the
 * count is reached; any failure ends it with an exception.
 */
#include "bench/ConsoleConnections.h"

#include <stdexcept>
#include <string>

#include "bench/ConsoleQuery.h"
#include "bench/Interrupt.h"
#include "bench/TcpLink.h"

std::vector<UniqueFd> ConsoleConnections::open(uint16_t port, int count) {
    std::vector<UniqueFd> connections;
    while (static_cast<int>(connections.size()) < count) {
        Interrupt::check();
        const size_t first = connections.size();
        // A count of 25 gives groups of 10, 10 and 5. The index first marks where the group
        // begins, so that connections of earlier groups are not asked again.
        while (static_cast<int>(connections.size()) < count && connections.size() - first < GROUP) {
            connections.emplace_back(TcpLink::open("127.0.0.1", port));
            if (!connections.back()) {
                throw std::runtime_error("cannot connect to port " + std::to_string(port));
            }
        }
        for (size_t i = first; i < connections.size(); ++i) {
            if (!ConsoleQuery::ask(connections[i].get(), ConsoleQuery::QUERY_CSPS_REQUEST)) {
                throw std::runtime_error("a new connection to port " + std::to_string(port) +
                                         " was not answered");
            }
        }
    }
    return connections;
}
