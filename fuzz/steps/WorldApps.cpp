// The console applications: what they send, and what they make of what they read.

#include <sys/socket.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "World.h"
#include "local/KvClient.h"
#include "serial/CspClient.h"

namespace steps {

void World::connect(int a) {
    App& app = apps[a];
    if (app.far >= 0) return;
    const std::array<int, 2> fds = socketPair();
    app.far = fds[1];
    app.reading = true;
    app.received.clear();
    app.outbox.clear();
    app.reg_mask = 0;
    ++connects_over_mark;
    io_watch.addReadFd(fds[0]);
    app.id = manager.addClient(std::make_unique<KvClient>(manager, global, fds[0]));
}

void World::request(int a, int kind, int vport_choice, const Bytes& extra) {
    App& app = apps[a];
    if (app.far < 0 || requests.size() >= MAX_REQUESTS) return;
    Request record;
    record.app = a;
    record.asker_mask = app.reg_mask;
    const Bytes wire = consoleRequest(record, kind, vport_choice, extra, APP_MARK | a);
    // Registered from the moment the daemon reads it, whether or not its answer has been
    // read yet (a registration refused only makes the sharing allowed here wider).
    app.reg_mask |= record.reg_mask;
    requests.push_back(record);
    send(app, wire);
}

Bytes World::consoleRequest(Request& record, int kind, int vport_choice, const Bytes& extra,
                            uint32_t mark) {
    const uint32_t number = static_cast<uint32_t>(requests.size() + 1);
    const std::array<uint32_t, 6> vports = {lineVport(), lineVport() + 2, 0,
                                            PEER_VPORT,  local_ip << 9,   powerVport()};
    const uint32_t vport = vports[static_cast<size_t>(vport_choice) % vports.size()];
    uint8_t major = 0x10, minor = 0x14;
    Bytes payload;
    int line = 0;
    switch (kind % 10) {
        case 0:
            minor = 0x14;
            break;
        case 1:
            minor = 0x17;
            break;
        case 2:
            minor = 0x26;
            break;
        case 3:
            minor = 0x2F;
            putWord(payload, local_ip);
            break;
        case 4:
            minor = 0x29;
            putWord(payload, PEER_IP);
            break;
        case 5:  // a registration for some classes
            major = 0x20;
            minor = 0x40;
            putWord(payload, 0x0A000063);
            putWord(payload, 100);
            putWord(payload, number);
            record.reg_mask = extra.empty() ? 0x8 : extra[0] | 0x8u;
            putWord(payload, record.reg_mask);
            break;
        case 6:
            minor = 0x11;
            break;
        case 7:  // a pass-through to a power controller, with data or without
            major = 0x80;
            minor = extra.empty() ? 0x54 : 0x51;
            payload = {0x40, 0x00};
            putWord(payload, number);  // tells the request apart on the line
            line = vport == powerVport() && power.id != 0 ? 2 : 0;
            break;
        case 8:
            major = 0x90;
            minor = 0x01;
            break;
        default:
            major = 0x40;
            minor = 0x57;
            payload = {0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x23};
            putWord(payload, number);  // tells the request apart on the line
            payload.insert(payload.end(), extra.begin(), extra.end());
            line = vport == lineVport() && device.id != 0 ? 1 : 0;
            break;
    }
    record.vport = major == 0x40 || major == 0x80 ? vport : 0;
    record.power = major == 0x80;
    record.data = minor == 0x54;
    record.line = line;
    record.to_line = line != 0;
    record.bytes = payload.size();
    record.address = address_changes;
    Bytes wire = {0xAB, 0xAB, 0xAB, 0xAB, major, minor};
    wire.push_back(static_cast<uint8_t>(payload.size()));
    wire.push_back(static_cast<uint8_t>(payload.size() >> 8));
    putWord(wire, record.vport);
    wire.push_back(0);
    wire.push_back(0);
    putWord(wire, number);
    putWord(wire, mark);
    putWord(wire, number ^ 0xFFFFFFFFu);
    putWord(wire, 0);
    wire.insert(wire.end(), payload.begin(), payload.end());
    return wire;
}

void World::garbage(int a, const Bytes& bytes) {
    App& app = apps[a];
    if (app.far < 0 || bytes.empty()) return;
    // A header whose correlator is all zero: whatever the daemon makes of it, an answer
    // with that correlator is no answer to a request of this target.
    Bytes wire = {0xAB, 0xAB,     0xAB,
                  0xAB, bytes[0], static_cast<uint8_t>(bytes.size() > 1 ? bytes[1] : 0)};
    const size_t length = bytes.size() > 2 ? bytes.size() - 2 : 0;
    wire.push_back(static_cast<uint8_t>(length));
    wire.push_back(0);
    putWord(wire, lineVport() + 2);  // no device: the lines see only the target's requests
    wire.resize(30, 0);
    if (length > 0) wire.insert(wire.end(), bytes.begin() + 2, bytes.end());
    garbage_answers_allowed[a] = true;
    if (bytes[0] == 0x20) app.reg_mask |= 0x1FF;  // garbage may register any class
    send(app, wire);
}

void World::closeApp(int a) {
    App& app = apps[a];
    if (app.far < 0) return;
    close(app.far);
    app.far = -1;
    forget(a);
}

void World::forget(int a) {
    for (Request& r : requests) {
        if (r.app != a) continue;
        r.app = -1;
        r.asker_mask |= apps[a].reg_mask;
    }
}

bool World::sharedWith(uint32_t master, uint32_t other) {
    return ((master & 0x20) != 0 && (other & 0x60) != 0) ||
           ((master & 0x80) != 0 && (other & 0x180) != 0);
}

bool World::readApp(int a) {
    App& app = apps[a];
    return readFarEnd(
        app.far, app.reading, app.id, app.received,
        [&] {
            Bytes& in = app.received;
            if (in.size() < 30) return false;
            const size_t length = in[6] | size_t(in[7]) << 8;
            if (in.size() < 30 + length) return false;
            takeAnswer(a, in.data(), length);
            in.erase(in.begin(), in.begin() + 30 + static_cast<long>(length));
            return true;
        },
        [&] { closeApp(a); });
}

void World::takeAnswer(int a, const uint8_t* header, size_t length) {
    const uint8_t major = header[4];
    say("app %d reads %02x/%02x, correlator %08x", a, major, header[5], getWord(header + 14));
    if (major == 0xA0) return;  // asynchronous
    // A master-class registration's candidate list goes to every candidate of the class
    // under the registering request's header: a distribution, not an answer.
    if (major == 0x20 && (header[5] == 0x32 || header[5] == 0x38)) return;
    const uint32_t number = getWord(header + 14);
    const uint32_t mark = getWord(header + 18);
    if (number == 0 && mark == 0) {
        if (!garbage_answers_allowed[a]) invariantBroken("an answer came without a request");
        // Garbage that the daemon took for a registration may hold any class.
        if (major == 0x20 && header[5] == 0x41) apps[a].reg_mask |= 0x1FF;
        return;
    }
    if ((mark & 0xFFFFFF00u) != 0x5EC0DE00u || number == 0 || number > requests.size() ||
        getWord(header + 22) != (number ^ 0xFFFFFFFFu)) {
        // What the peer's garbage made is shared with the classes its trailer names, as any
        // message a peer shares, whatever its correlator.
        if (peer_sent_garbage) return;
        invariantBroken("an answer came with a correlator no request carried");
    }
    Request& r = requests[number - 1];
    if (static_cast<int>(mark & 0xFF) != a || r.app != a) {
        // What reaches a master application is shared with the masters and listeners of
        // its class: such a copy is no answer of this connection's.
        const uint32_t asker = r.asker_mask | (r.app >= 0 ? apps[r.app].reg_mask : 0);
        if (sharedWith(asker, apps[a].reg_mask)) return;
        say("answer %x/%x to request %u", major, header[5], number);
        say("on connection %u holding classes %x, asked by a connection holding %x",
            static_cast<unsigned>(a), apps[a].reg_mask, asker);
        invariantBroken("an answer went to a connection that did not ask");
    }
    if (getWord(header + 8) != r.vport) invariantBroken("an answer came with another vport");
    // The device echoes the request's number: a response carries the packet it answers
    // (a short packet the device sent carries too little to tell).
    if (major == 0x40 && header[5] == 0x58 && length >= 12 && getWord(header + 30 + 8) != number)
        invariantBroken("a response carries the answer to another request");
    if (major == 0x80 && header[5] == 0x55 && length >= 6 && header[30] == 0 &&
        getWord(header + 30 + 2) != number)
        invariantBroken("a response carries the answer to another request");
    (void)length;
    ++r.answers;
    if (major == 0x20 && header[5] == 0x41) apps[a].reg_mask |= r.reg_mask;
    say("answer %x/%x to request %u", major, header[5], number);
    if (r.answers > 1) invariantBroken("a request was answered twice");
}

}  // namespace steps
