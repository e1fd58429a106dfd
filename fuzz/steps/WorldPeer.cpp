// The peer console: its link, what it sends, and what it makes of what it reads.

#include <sys/socket.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "World.h"
#include "core/KvException.h"
#include "global/GlobalPeer.h"
#include "messages/CspMessage.h"

namespace steps {

void World::peerConnect() {
    if (peer.far >= 0) return;
    const std::array<int, 2> fds = socketPair();
    peer = PeerEnd{};
    peer.far = fds[1];
    auto link = std::make_unique<GlobalPeer>(manager, global, sys_event, fds[0]);
    link->setStatus(CLIENT_ACTIVE);
    peer.id = manager.addClient(std::move(link));
    try {
        global.globalPeerUp(peer.id, PEER_IP, GlobalConfig::INBOUND_CONNECTION);
        io_watch.addReadFd(fds[0]);
    } catch (IoException&) {
        manager.deleteClient(peer.id);  // refused: its vports are this console's
    }
}

void World::peerClose() {
    if (peer.far < 0) return;
    close(peer.far);
    peer.far = -1;
    // Its requests are nobody's to answer any more.
    for (Request& r : requests) r.from_peer = false;
}

void World::peerAsync(int what, uint8_t arg) {
    if (peer.far < 0) return;
    uint8_t minor = 0x74;
    Bytes payload;
    switch (what % 5) {
        case 0:
            minor = 0x74;  // its service processor is up
            break;
        case 1:
            minor = 0x75;
            break;
        case 2:
        case 3:  // a registration of one of its applications comes or goes
            minor = what % 5 == 2 ? 0x78 : 0x79;
            // The link learns no address from a socket pair: the records it takes for the
            // peer's own name none, and one that names the peer's address is dropped.
            putWord(payload, arg & 0x40 ? PEER_IP : 0);
            putWord(payload, 40 + arg % 4);
            putWord(payload, PEER_IP);
            putWord(payload, 100);
            putWord(payload, arg % 4);
            putWord(payload, arg | 0x8u);
            break;
        default:  // an event of its device
            minor = 0x70;
            payload = {0x80, 0, 0, 0, ASYNC_STATUS, 0, 0, 0, 0, 1, arg};
            break;
    }
    const uint32_t vport = minor == 0x74 || minor == 0x75 || minor == 0x70 ? PEER_VPORT : 0;
    sendTo(peer.far, peer.outbox,
           peerMessage(0xA0, minor, vport, 0, 0, payload, {0x13, 0, 0, 0, 0x02, 0, 0, 0}));
}

void World::peerRequest(int kind, int vport_choice, const Bytes& extra) {
    if (peer.far < 0 || requests.size() >= MAX_REQUESTS) return;
    Request record;
    record.from_peer = true;
    record.peer_seq = peer.next_seq++;
    Bytes wire = consoleRequest(record, kind % 10 == 5 ? 6 : kind, vport_choice, extra, PEER_MARK);
    requests.push_back(record);
    wire[13] = 1;  // a trailer follows
    const Bytes trailer = {0x11, 0, 0, 0};
    wire.insert(wire.end(), trailer.begin(), trailer.end());
    putWord(wire, record.peer_seq);
    putWord(wire, 0x77);  // its application's client id there
    wire.resize(wire.size() + 12, 0);
    sendTo(peer.far, peer.outbox, wire);
}

void World::peerAnswer(size_t index, int how) {
    if (peer.far < 0 || peer.waiting.empty()) return;
    index %= peer.waiting.size();
    Bytes answer = peer.waiting[index];
    const size_t length = answer[6] | size_t(answer[7]) << 8;
    say("the peer answers %02x/%02x, correlator %08x", answer[4], answer[5], getWord(&answer[14]));
    answer[5] = answer[4] == 0x80 ? 0x55 : 0x58;
    answer[30 + length] = 0x12;
    if (how % 2 == 0) {
        peer.waiting.erase(peer.waiting.begin() + static_cast<long>(index));
    } else {
        putWordAt(answer, 30 + length + 4, 0x0FFFFFFF);
    }
    sendTo(peer.far, peer.outbox, answer);
}

void World::peerAnswerAll() {
    while (peer.far >= 0 && !peer.waiting.empty()) peerAnswer(0, 0);
}

void World::peerGarbage(const Bytes& bytes) {
    if (peer.far < 0 || bytes.empty()) return;
    peer.garbled = true;
    peer_sent_garbage = true;
    sendTo(peer.far, peer.outbox, bytes);
}

bool World::readPeer() {
    return readFarEnd(
        peer.far, peer.reading, peer.id, peer.received,
        [&] {
            Bytes& in = peer.received;
            if (in.size() < 30) return false;
            const size_t length = in[6] | size_t(in[7]) << 8;
            const size_t whole = 30 + length + (in[13] == 1 ? 24 : 0);
            if (in.size() < whole) return false;
            const Bytes message(in.begin(), in.begin() + static_cast<long>(whole));
            in.erase(in.begin(), in.begin() + static_cast<long>(whole));
            takePeerMessage(message, length);
            return true;
        },
        [&] { peerClose(); });
}

void World::takePeerMessage(const Bytes& m, size_t length) {
    if (m.size() != 30 + length + 24)
        invariantBroken("a message reached the peer without its trailer");
    const uint8_t type = m[30 + length];
    say("the peer reads %x/%x, trailer type %x", m[4], m[5], type);
    if (type == 0x13) return;  // asynchronous
    const uint32_t number = getWord(&m[14]);
    const uint32_t mark = getWord(&m[18]);
    if (type == 0x11) {
        // A request forwarded to the peer: an application's, for a vport of the peer's
        // (the peer says whether it has the device).
        if ((mark & 0xFFFFFF00u) != APP_MARK || number == 0 || number > requests.size() ||
            requests[number - 1].vport != PEER_VPORT)
            invariantBroken("a request reached the peer that was not sent to its vport");
        peer.waiting.push_back(m);
        return;
    }
    if (type != 0x12) invariantBroken("the peer was sent a message of no kind");
    // Garbage from the peer may carry any correlator, and the daemon answers with it.
    if (peer.garbled) return;
    if (mark != PEER_MARK || number == 0 || number > requests.size() ||
        getWord(&m[22]) != (number ^ 0xFFFFFFFFu) || !requests[number - 1].from_peer)
        invariantBroken("the peer got an answer with a correlator none of its requests carried");
    Request& r = requests[number - 1];
    if (getWord(&m[30 + length + 4]) != r.peer_seq)
        invariantBroken("the peer got an answer under another request's number");
    if (getWord(&m[8]) != r.vport) invariantBroken("an answer came with another vport");
    if (m[4] == 0x40 && m[5] == 0x58 && length >= 12 && getWord(&m[30 + 8]) != number)
        invariantBroken("a response carries the answer to another request");
    say("the peer gets the answer to request %u", number);
    if (++r.answers > 1) invariantBroken("a request was answered twice");
}

Bytes World::peerMessage(uint8_t major, uint8_t minor, uint32_t vport, uint32_t number,
                         uint32_t mark, const Bytes& payload, const Bytes& trailer) {
    Bytes wire = {0xAB, 0xAB, 0xAB, 0xAB, major, minor};
    wire.push_back(static_cast<uint8_t>(payload.size()));
    wire.push_back(static_cast<uint8_t>(payload.size() >> 8));
    putWord(wire, vport);
    wire.push_back(0);
    wire.push_back(1);  // a trailer follows
    putWord(wire, number);
    putWord(wire, mark);
    putWord(wire, number ^ 0xFFFFFFFFu);
    putWord(wire, 0);
    wire.insert(wire.end(), payload.begin(), payload.end());
    wire.insert(wire.end(), trailer.begin(), trailer.end());
    wire.resize(30 + payload.size() + 24, 0);
    return wire;
}

}  // namespace steps
