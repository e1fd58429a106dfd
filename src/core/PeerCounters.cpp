/*
 * Keeps one failure record per peer address in a table shared by the whole process; each kind of
 * failure finds its record through of and stamps it through remember.
 */
#include "core/PeerCounters.h"

#include <map>

#include "core/Clock.h"

namespace {

std::map<unsigned int, PeerCounters>& peers() {
    static std::map<unsigned int, PeerCounters> table;
    return table;
}

void remember(PeerCounters& peer, const std::string& why) {
    peer.last_failure = why;
    peer.last_failure_time = Clock::now().tv_sec;
}

}  // namespace

PeerCounters& PeerCounters::of(unsigned int ip_address) {
    // The first request for an address creates a zeroed record, even when the caller only reads.
    // References survive later insertions, but not resetAllForTest.
    return peers()[ip_address];
}

void PeerCounters::connectFailed(unsigned int ip_address, const std::string& why) {
    PeerCounters& peer = of(ip_address);
    ++peer.failed_connects;
    remember(peer, why);
}

void PeerCounters::linkRefused(unsigned int ip_address, const std::string& why) {
    PeerCounters& peer = of(ip_address);
    ++peer.links_refused;
    remember(peer, why);
}

// Only the last failure and its time change; neither counter rises.
void PeerCounters::connectionLost(unsigned int ip_address) {
    remember(of(ip_address), "connection lost");
}

void PeerCounters::resetAllForTest() {
    peers().clear();
}
