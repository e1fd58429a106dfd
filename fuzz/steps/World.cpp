// The world as a whole: its making and unmaking, the loop's passes, the invariants and the
// end of an input, and the console's address.

#include "World.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "core/Clock.h"
#include "core/KvException.h"
#include "core/LineDevice.h"
#include "core/SocketConnection.h"
#include "global/GlobalPeer.h"
#include "serial/BpaClient.h"
#include "serial/CspClient.h"
#include "support/FrozenClock.h"

namespace steps {

World::World() {
    LineDevice::resetAllForTest();
    FrozenClock::set({1000000, 0});
    io_watch.setTimeout(0);
    configureConsoles();
    CspClient::setTolmMtms("7315-C03*10ABCDE");
    lineBack();
    powerBack();
}

World::~World() {
    manager.deleteAllClients();
    closeGoneLine();
    closeGonePower();
    for (App& app : apps)
        if (app.far >= 0) close(app.far);
    for (Cim& cim : cims)
        if (cim.far >= 0) close(cim.far);
    if (peer.far >= 0) close(peer.far);
    if (device.far >= 0) close(device.far);
    if (power.far >= 0) close(power.far);
    FrozenClock::release();
}

void World::addressChange() {
    const size_t next = (address_index + 1) % LOCAL_IPS.size();
    address_index = next;
    local_ip = LOCAL_IPS[next];
    ++address_changes;
    configureConsoles();
}

void World::configureConsoles() {
    GlobalConfig::GlobalList_t consoles;
    for (unsigned int address : {LOCAL_IPS[0], LOCAL_IPS[1], LOCAL_IPS[2], PEER_IP}) {
        in_addr text_address = {htonl(address)};
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &text_address, text, sizeof text);
        GlobalConfig::GlobalPeerRecord record;
        record.ip_address = address;
        record.string_address = text;
        if (address == local_ip) {
            record.status = GlobalConfig::LOCAL_PEER;
            local_name = text;
        }
        consoles.push_back(record);
    }
    global.removeDefunctPeers(consoles);
    global.localAddressUpdate(local_ip, local_name);
    global.addNewPeers(consoles);
}

void World::advance(long hundredths) {
    FrozenClock::advance(hundredths);
    now_hundredths += hundredths;
    powerTimers();
}

// The loop's passes until nothing moves: poll, input, timers, and both far ends read.
void World::run() {
    for (int pass = 0; pass < 64; ++pass) {
        io_watch.doSelect();
        manager.checkFds();
        manager.checkTimers(Clock::now());
        bool moved = false;
        for (int a = 0; a < APPS; ++a) {
            const bool wrote = flushTo(apps[a].far, apps[a].outbox);
            moved = readApp(a) || wrote || moved;
        }
        for (int c = 0; c < CIMS; ++c) {
            const bool wrote = flushTo(cims[c].far, cims[c].outbox);
            moved = readCim(c) || wrote || moved;
        }
        moved |= flushTo(peer.far, peer.outbox);
        moved |= readPeer();
        moved |= readLine();
        moved |= readPower();
        if (!moved && !manager.hasPendingInput()) break;
    }
    closeGoneLine();
    closeGonePower();
}

void World::check() {
    for (size_t n = 0; n < requests.size(); ++n) {
        const Request& r = requests[n];
        if (r.answers > 1) invariantBroken("a request was answered twice");
        if (r.answers == 0 && seesItsAnswers(r) && r.on_line_since >= 0 &&
            now_hundredths - r.on_line_since >
                static_cast<long>(CspClient::MSG_TIME_OUT) * CspClient::MAX_MSGS_OUTSTANDING) {
            say("request %u on the line since %u, now %u", static_cast<unsigned>(n + 1),
                static_cast<unsigned>(r.on_line_since), static_cast<unsigned>(now_hundredths));
            invariantBroken("a request on the line outlived its time-out unanswered");
        }
    }
    // The window: at most two requests, of fewer than 1500 bytes together, on the line
    // that neither the device nor the time-out has answered (counted for applications that
    // read, whose answers are seen at once).
    int in_flight = 0;
    size_t in_flight_bytes = 0;
    for (const Request& r : requests) {
        if (r.line != 1 || r.on_line_since < 0 || r.answers != 0 || r.device_answered) continue;
        // A CIM connection's request times out unanswered: it is on the line no longer
        // than its shortest time-out.
        const bool cim_waits =
            r.cim >= 0 && manager.isClientAlive(cims[r.cim].id) &&
            r.line_instance == device.instance && manager.isClientAlive(device.id) &&
            now_hundredths - r.on_line_since < static_cast<long>(CspClient::MSG_TIME_OUT);
        if (!seesItsAnswers(r) && !cim_waits) continue;
        ++in_flight;
        in_flight_bytes += r.bytes;
    }
    if (in_flight > CspClient::MAX_MSGS_OUTSTANDING ||
        in_flight_bytes >= static_cast<size_t>(CspClient::CSP_BYTE_WINDOW))
        invariantBroken("the line holds more requests than its window");
    // A pass-through refused for the fifth time is answered with that refusal.
    if (power.refused != 0) {
        const Request& r = requests[power.refused - 1];
        if (seesItsAnswers(r) && r.answers == 0)
            invariantBroken("a request refused past the retry limit was not answered");
        power.refused = 0;
    }
    // A queue may pass its high mark by what its senders had sent before they were held: a
    // message each, for the connections there when it went over and each one made since, and
    // never past its hard limit.
    bool over_mark = false;
    for (ClientId line : {device.id, power.id}) {
        if (line == 0 || !manager.isClientAlive(line)) continue;
        auto* client = static_cast<DeviceClient*>(manager.getClientPtr(line));
        const size_t queued = client->queuedRequests();
        over_mark |= queued >= DeviceClient::REQUESTS_HIGH_MARK;
        const size_t bound = DeviceClient::REQUESTS_HIGH_MARK + APPS + CIMS + connects_over_mark;
        if (queued > bound || queued > DeviceClient::REQUESTS_HARD_LIMIT)
            invariantBroken("the line's request queue is past its bound");
    }
    if (!over_mark) connects_over_mark = 0;
    if (peer.id != 0 && manager.isClientAlive(peer.id) &&
        static_cast<GlobalPeer*>(manager.getClientPtr(peer.id))->waitingRequests() >
            GlobalPeer::WAITING_LIMIT)
        invariantBroken("the peer link keeps more requests than its bound");
    for (const auto& [id, client] : manager.clients()) {
        const ClientType type = client->getClientType();
        if ((type == KV_CLIENT || type == LCED_CLIENT || type == GLOBAL_PEER) &&
            client->heldOutputBytes() > SocketConnection::OUTPUT_LIMIT_BYTES)
            invariantBroken("a connection's queued output is past its bound");
        const ClientId holder = manager.holderOf(id);
        if (holder == 0) continue;
        Client* holding = manager.getClientPtr(holder);
        if (holding == nullptr) invariantBroken("a connection is held by a client gone");
        if (holding->belowLowMark()) invariantBroken("a connection is held below the low mark");
    }
    for (const auto& record : global.getVportTable()) {
        if (record.client_number != 0 && !manager.isClientAlive(record.client_number))
            invariantBroken("the vport table holds a client the registry does not know");
    }
    for (const auto& record : global.getLocalPeer().vport_list) {
        if (!manager.isClientAlive(record.client_number))
            invariantBroken("this console's vport list holds a client the registry does not know");
    }
    for (const auto& console : global.getGlobalList()) {
        bool gone = console.client_number != 0 && !manager.isClientAlive(console.client_number);
        for (const auto& record : console.vport_list)
            gone |= record.client_number != 0 && !manager.isClientAlive(record.client_number);
        if (gone) invariantBroken("the peer table holds a client the registry does not know");
    }
    const auto& path = lced.cspRecord(lineVport());
    bool gone = path.csp_client != 0 && !manager.isClientAlive(path.csp_client);
    for (unsigned int id : path.event_handler) gone |= id != 0 && !manager.isClientAlive(id);
    for (unsigned int id : path.cim_provider) gone |= id != 0 && !manager.isClientAlive(id);
    for (unsigned int id : path.vcon_session) gone |= id != 0 && !manager.isClientAlive(id);
    if (gone) invariantBroken("the LCED table holds a client the registry does not know");
}

bool World::seesItsAnswers(const Request& r) const {
    if (r.app >= 0)
        return apps[r.app].reading && apps[r.app].far >= 0 && manager.isClientAlive(apps[r.app].id);
    return r.from_peer && peer.reading && peer.far >= 0 && manager.isClientAlive(peer.id);
}

// The end of the input: every connection reads, the device is silent, the peer answers
// what it was forwarded, and the clock passes the line's time-outs; every request of an
// application or the peer still connected is then answered, and every command of a CIM
// connection. A CIM connection's pass-through may stay unanswered: the daemon drops one
// that times out, or that is longer than the line takes, without an answer.
void World::settle() {
    for (App& app : apps) app.reading = true;
    for (Cim& cim : cims) cim.reading = true;
    peer.reading = true;
    // A peer that sent garbage may have left its link inside a message, which would take
    // its answers: it goes, and what waits on it is answered as the link ends.
    if (peer.garbled) peerClose();
    run();
    const long rounds = CspClient::CONN_TIME_OUT / CspClient::MSG_TIME_OUT + 4;
    for (long i = 0; i < rounds; ++i) {
        peerAnswerAll();
        run();
        advance(CspClient::MSG_TIME_OUT + 1);
        run();
        check();
    }
    for (int c = 0; c < CIMS; ++c) {
        if (cims[c].far >= 0 && !cims[c].garbled && !cims[c].awaited.empty())
            invariantBroken("a CIM connection's command was left unanswered");
    }
    for (size_t n = 0; n < requests.size(); ++n) {
        const Request& r = requests[n];
        if ((r.app >= 0 || (r.from_peer && seesItsAnswers(r))) && r.answers != 1) {
            say("request %u of app %u unanswered, line alive %u", static_cast<unsigned>(n + 1),
                static_cast<unsigned>(r.app), manager.isClientAlive(device.id) ? 1u : 0u);
            invariantBroken("a request was left unanswered after every time-out");
        }
    }
}

void World::sendTo(int far, Bytes& outbox, const Bytes& wire) {
    outbox.insert(outbox.end(), wire.begin(), wire.end());
    flushTo(far, outbox);
}

bool World::flushTo(int far, Bytes& outbox) {
    if (far < 0 || outbox.empty()) return false;
    const ssize_t n = write(far, outbox.data(), outbox.size());
    if (n <= 0) return false;
    outbox.erase(outbox.begin(), outbox.begin() + n);
    return true;
}

}  // namespace steps
