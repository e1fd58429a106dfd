// The CIM connections: what they send, and what they make of what they read.

#include <sys/socket.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "World.h"
#include "local/LcedClient.h"
#include "messages/CspMessage.h"
#include "messages/LcedMessage.h"
#include "serial/CspClient.h"

namespace steps {

// Plays the far ends of the CIM connections: it sends commands, pass-throughs, console data and
// raw bytes, and checks what comes back. Each send notes in the connection or in the shared
// request list what may now arrive; readCim cuts the incoming bytes into packets and takeCimPacket
// holds each one against those notes. A connection must be opened before anything can be sent, and
// reopening it wipes its notes. Once a connection has sent garbage, its packets are still read but
// no longer judged.
void World::cimConnect(int c) {
    Cim& cim = cims[c];
    if (cim.far >= 0) return;
    const std::array<int, 2> fds = socketPair();
    // The reset drops the former connection's awaited answers, windows and flags. It has to come
    // before far is set, which it would overwrite.
    cim = Cim{};
    cim.far = fds[1];
    ++connects_over_mark;
    io_watch.addReadFd(fds[0]);
    auto client = std::make_unique<LcedClient>(manager, global, lced, fds[0]);
    client->setStatus(CLIENT_ACTIVE);  // as the main loop makes an accepted one
    cim.id = manager.addClient(std::move(client));
}

void World::cimClose(int c) {
    Cim& cim = cims[c];
    if (cim.far < 0) return;
    close(cim.far);
    cim.far = -1;
    // The next cimConnect uses the same number c, so a request left with it would let the new
    // connection pass as the asker of the old one's request.
    for (Request& r : requests)
        if (r.cim == c) r.cim = -1;
}

// Picks one of nine kinds by what % 9 and varies it by arg. The notes are made before the bytes go
// out, so takeCimPacket knows of a command before its answer can come.
void World::cimSend(int c, int what, uint8_t arg) {
    Cim& cim = cims[c];
    if (cim.far < 0) return;
    static const std::array<std::string, 3> names = {CEC_MTMS, "9999-999*0000000", ""};
    const std::string& mtms = names[arg % names.size()];
    Bytes wire;
    const auto text = [&wire](const std::string& name) {
        wire.insert(wire.end(), name.begin(), name.end());
        wire.push_back(0);
    };
    switch (what % 9) {
        case 0:
            wire = {0xFF, 0x01};
            cim.daemon = true;
            break;
        case 1:
            // The length byte counts the closing zero: the 16 characters of "9999-999*0000000"
            // give 17.
            wire = {0xFF, 0x03, static_cast<uint8_t>(mtms.size() + 1)};
            text(mtms);
            cim.events |= mtms == CEC_MTMS;
            // Answers are matched from the front of this queue, so each command that is answered
            // must add exactly one entry, in the order of sending.
            cim.awaited.emplace_back(Cim::REGISTRATION, mtms);
            break;
        case 2: {
            const uint8_t length = static_cast<uint8_t>(mtms.size() + 1);
            // Here the length itself is sent negated in one byte: 17 becomes 0x100 - 17 = 0xEF.
            wire = {0xFF, static_cast<uint8_t>(0x100 - length)};
            text(mtms);
            cim.awaited.emplace_back(Cim::REGISTRATION, mtms);
            break;
        }
        case 3: {
            // Since arg % 3 already chose the name, the quotient is used here to vary the
            // partition independently: 3 and 6 both pick the first name, but give 1 and 2 before
            // the reduction by WINDOWS.
            const uint8_t lpar = static_cast<uint8_t>((arg / 3) % WINDOWS);
            const uint8_t session = arg & 0x80 ? 2 : 1;
            wire = {0xFF, 0x02, static_cast<uint8_t>(mtms.size() + 3), lpar, session};
            text(mtms);
            // The window counts from the sending on, not from the answer, as output may be read
            // before the answer is. Only session 1 of the CEC on the line counts.
            if (session == 1 && mtms == CEC_MTMS) cim.windows[lpar] = true;
            cim.awaited.emplace_back(Cim::REGISTRATION, mtms);
            break;
        }
        case 4:
            wire = {0xFF, 0x00};
            cim.awaited.emplace_back(Cim::QUERY, "");
            break;
        case 5:
            wire = {0xFF, 0x04};
            break;
        case 6:
        case 7: {
            // A pass-through for the CEC, of a size the line takes or (7) one that it
            // does not: that one is dropped unanswered, as the daemon drops it.
            if (requests.size() >= MAX_REQUESTS) return;
            // Numbers start at 1, so 0 can mean no request, and request n is found at requests[n -
            // 1].
            const uint32_t number = static_cast<uint32_t>(requests.size() + 1);
            Bytes packet = {0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x23};
            putWord(packet, number);
            const size_t size =
                what % 9 == 7 ? CspClient::CSP_MTU_SIZE + 1 + arg : packet.size() + arg % 40;
            // The padding goes behind the number, which stays at byte 8, where the line and the
            // answer check look for it. In case 6 with arg 45, a 12-byte packet grows by 45 % 40 =
            // 5 to 17.
            packet.resize(size, 0x5A);
            Request record;
            record.cim = c;
            record.vport = lineVport();
            record.bytes = packet.size();
            // It goes to the CEC of the connection's last accepted registration, which may
            // be one whose answer has not been read yet.
            bool for_cec = cim.cec == CEC_MTMS;
            for (const auto& [kind, named] : cim.awaited) for_cec |= named == CEC_MTMS;
            record.line = for_cec && size <= CspClient::CSP_MTU_SIZE ? 1 : 0;
            record.to_line = record.line != 0;
            // sentToLine compares this count with the current one to tell whether addresses have
            // changed since the sending.
            record.address = address_changes;
            requests.push_back(record);
            // The length goes high byte first: 300 is sent as 01 2C.
            wire = {static_cast<uint8_t>(packet.size() >> 8), static_cast<uint8_t>(packet.size())};
            wire.insert(wire.end(), packet.begin(), packet.end());
            break;
        }
        default: {
            // Console data for a partition: written to the line as it comes, uncounted.
            const uint8_t lpar = static_cast<uint8_t>(arg % WINDOWS);
            const Bytes packet = {0x80, 0x00, 0x00, 0x00, 0x00, 0x02,
                                  0x06, 0x14, lpar, 1,    'l',  's'};
            wire = {0x00, static_cast<uint8_t>(packet.size())};
            wire.insert(wire.end(), packet.begin(), packet.end());
            break;
        }
    }
    sendTo(cim.far, cim.outbox, wire);
}

// Raw bytes may spell any command or request, so the checks are loosened rather than guessed at.
// The connection's own flags last until cimConnect resets them, but strays_on_line belongs to the
// whole world and outlives the connection.
void World::cimGarbage(int c, const Bytes& bytes) {
    Cim& cim = cims[c];
    if (cim.far < 0 || bytes.empty()) return;
    cim.garbled = true;
    // Its bytes may make pass-throughs of any content, which the line then carries.
    strays_on_line = true;
    cim.daemon = cim.events = true;
    cim.windows.fill(true);
    sendTo(cim.far, cim.outbox, bytes);
}

bool World::readCim(int c) {
    Cim& cim = cims[c];
    return readFarEnd(
        cim.far, cim.reading, cim.id, cim.received,
        [&] {
            Bytes& in = cim.received;
            if (in.size() < 2) return false;
            // A pass-through packet announces its length, a command answer its length
            // negated.
            const int header = static_cast<int16_t>(in[0] << 8 | in[1]);
            // -256 to -252 are FF 00 to FF 04, the heads of the commands cimSend writes, so they
            // cannot be lengths of answers. A proper header such as FF EF reads as -17, a command
            // answer of 17 bytes.
            if (header == 0 || (header >= -256 && header <= -252))
                invariantBroken("a CIM connection was sent a packet of no kind");
            const size_t length = static_cast<size_t>(header > 0 ? header : -header);
            // A packet that is not all there stays in the buffer, header included, until more
            // bytes have come.
            if (in.size() < 2 + length) return false;
            const Bytes packet(in.begin() + 2, in.begin() + 2 + static_cast<long>(length));
            in.erase(in.begin(), in.begin() + 2 + static_cast<long>(length));
            takeCimPacket(c, header < 0, packet);
            return true;
        },
        [&] { cimClose(c); });
}

// Command answers are matched by order, pass-through answers by the number they carry, and
// notifications, events and console output by what the connection has asked for.
void World::takeCimPacket(int c, bool command, const Bytes& p) {
    Cim& cim = cims[c];
    say("CIM %d reads a %s of %zu bytes, %02x .. %02x", c, command ? "command answer" : "packet",
        p.size(), p[0], p.size() > 4 ? p[4] : 0);
    if (cim.garbled) return;  // what it sent may have asked for anything
    if (command) {
        if (cim.awaited.empty())
            invariantBroken("a CIM connection got an answer it did not ask for");
        const auto [kind, mtms] = cim.awaited.front();
        cim.awaited.pop_front();
        // A refusal is a single byte, 0x00 for a query and 0xFF for a registration. Either that or
        // the expected name with its closing zero is accepted.
        const Bytes refusal = {static_cast<uint8_t>(kind == Cim::QUERY ? 0x00 : 0xFF)};
        Bytes named(mtms.begin(), mtms.end());
        if (kind == Cim::QUERY) named.assign(CEC_MTMS.begin(), CEC_MTMS.end());
        named.push_back(0);
        if (p != refusal && p != named)
            invariantBroken("a CIM command was answered with another CEC than it asked for");
        // A refused registration leaves the CEC of the earlier one in force, and later
        // pass-throughs are judged by it.
        if (kind == Cim::REGISTRATION && p == named) cim.cec = mtms;
        return;
    }
    switch (p[0]) {
        case LCED_NEW_CEC:
        case LCED_NEW_BPA:
        case LCED_BPA_VPORT_DOWN:
        case LCED_CLOSE_VCON:
            if (!cim.daemon)
                invariantBroken("a notification reached a connection that is no CIM client daemon");
            return;
        default:
            break;
    }
    if (p.size() < 5) return;  // too short to tell what it answers
    // Console output names its partition at byte 6, console data the device refused at 8.
    const bool refused_data = p[STATUS_BYTE] != TERMINAL_UPSTREAM_STATUS && p.size() >= 8 &&
                              p[5] == 2 && p[6] == 6 && p[7] == 0x14;
    const bool console_data = p[STATUS_BYTE] == TERMINAL_UPSTREAM_STATUS || refused_data;
    // LCED_NO_CONNECTION counts as an event only in a packet of exactly five bytes; a longer one
    // goes on to the checks below.
    if (p[STATUS_BYTE] == ASYNC_STATUS || (p.size() == 5 && p[STATUS_BYTE] == LCED_NO_CONNECTION)) {
        if (!cim.events)
            invariantBroken("an event of the CEC reached a connection that did not ask for them");
        return;
    }
    if (console_data) {
        const size_t partition = refused_data ? 8 : 6;
        // The size and range tests must come first, as they guard the two lookups after them.
        // Refused data of just 8 bytes passes the test above but has no byte 8, and fails here.
        if (p.size() <= partition || p[partition] >= WINDOWS || !cim.windows[p[partition]])
            invariantBroken(
                "console output reached a connection without a window for its partition");
        return;
    }
    if (p.size() < 12) return;
    const uint32_t number = getWord(p.data() + 8);
    // Zero is ruled out before number - 1 is used as an index. A request whose connection was
    // closed has cim -1 and so matches no connection.
    if (number == 0 || number > requests.size() || requests[number - 1].cim != c)
        invariantBroken("a CIM connection got the answer to a request it did not send");
    Request& r = requests[number - 1];
    say("CIM %u gets the answer to request %u", static_cast<unsigned>(c), number);
    if (++r.answers > 1) invariantBroken("a request was answered twice");
}

}  // namespace steps
