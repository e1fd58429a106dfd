// Runs the daemon's own objects in one process (registry, routing and LCED tables, console,
// CIM and peer connections on socket pairs, a service processor and a power controller on
// socket pairs, the clock stood still) and reads the input as a program of steps. After every
// step the loop runs until nothing moves and the invariants below are checked; the input fails
// at the first one broken.
//
// Step grammar: the input is read from the front, one byte choosing the step (its value modulo
// the number of steps), then one byte per argument below; a missing byte reads as 0.
//    0 connect  a             application slot a (0..3) connects
//    1 request  a kind vport n  a well-formed console request (kind: 0-4, 6 queries, 5 a mask
//                               registration, 7 a BPA pass-through, 8 a bad major, 9 a CSP
//                               pass-through) to one of six vports, with 6n bytes of data
//    2 burst    a n             6n + 1 CSP pass-throughs, at once
//    3 garbage  a n bytes       a header and n bytes of garbage on the connection
//    4 reading  a               the application stops or starts reading again
//    5 close    a               the application closes its connection
//    6 answer   i how           the service processor answers the i-th frame waiting on its
//                               line: right, with a number never given, bad checksum, short,
//                               refused (invalid command sequence)
//    7 event    type            the service processor sends an event
//    8 lost                     its line is lost (the far end closes)
//    9 back                     a line comes back and its device is brought up
//   10 time     which           the clock jumps to just before or after a time-out
//   11 power    how             the power controller: ACK, NACK, response, ACK and response,
//                               echo, event
//   12 power-line               its line is lost, or comes back
//   13 answer-all               the service processor answers every frame as it comes
//   14 cim      c what arg      CIM slot c (0..1): registers as the CIM client daemon, for the
//                               CEC's events, as its provider or for a partition's console
//                               window (arg: which CEC, partition, session); queries or detects
//                               CECs; sends a pass-through, one longer than the line takes, or
//                               console data; connects, closes, stops or starts reading, garbage
//   15 output   lpar session    the service processor sends a partition's console output
//   16 peer     what a b        the peer console connects, closes, stops or starts reading,
//                               announces its device or its end, a registration or its end,
//                               sends an event, forwards a request (as 1, kind a, vport b),
//                               answers the a-th request forwarded to it, sends garbage
//   17 address                  the console's address changes (the third numbers its devices as
//                               the peer does)
// To read a failing input as its steps: KORVAN_FUZZ_PRINT=1 fuzz_daemon_steps INPUT writes
// each step to stderr as it is run (and KORVAN_FUZZ_TRACE=keep keeps the daemon's trace).
//
// Invariants, after every step:
// - every request is answered at most once;
// - a request whose frame has been on the line longer than the device's time-out, from an
//   application or the peer that reads, has been answered;
// - every answer goes to the connection that asked, with its correlator and vport; a CIM
//   connection's answer carries its own request's packet;
// - no answer without a request, no command answer without a command;
// - nothing reaches the line that was not sent to the line's vport or the CEC, and nothing
//   reaches the peer that was not sent to a vport of the peer's;
// - events of the CEC reach only the connections that asked for them, console output only the
//   window of its partition, the daemon's notifications only CIM client daemons;
// - the window of the service processor and the discipline of the power controller hold;
// - every queue stays within its bound: the lines' requests, the peer link's waiting
//   requests, each connection's output;
// - a connection held for a full queue is held only while that queue is above its low mark;
// - the vport, peer and LCED tables hold no client id the registry no longer knows;
// and at the end of the input, once the clock has passed every time-out (a peer still linked
// answering what waits on it), every request of an application or the peer still connected
// has been answered exactly once, and every command of a CIM connection. Left unanswered by
// design: a CIM connection's pass-through that times out, is longer than the line takes, or
// is for no CEC, and console data towards a partition. Leaks are LeakSanitizer's to report
// once every client is gone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/ClientManager.h"
#include "core/Clock.h"
#include "core/IoWatch.h"
#include "core/KvException.h"
#include "core/LineDevice.h"
#include "core/SocketConnection.h"
#include "events/KvSysEvent.h"
#include "global/GlobalConfig.h"
#include "global/GlobalPeer.h"
#include "local/KvClient.h"
#include "local/LcedClient.h"
#include "local/LcedConfig.h"
#include "messages/CspMessage.h"
#include "messages/KvMessage.h"
#include "serial/BpaClient.h"
#include "serial/CspClient.h"
#include "support/FrozenClock.h"
#include "support/SerialFrames.h"

namespace {

// The console's addresses, one at a time: the last numbers its devices as the peer does.
constexpr std::array<unsigned int, 3> LOCAL_IPS = {0x0A000005, 0x0A000006, 0x7F800001};
constexpr unsigned int LOCAL_IP = LOCAL_IPS[0];  // 10.0.0.5
constexpr unsigned int PEER_IP = 0x7F000001;     // 127.0.0.1
constexpr unsigned int PEER_VPORT = PEER_IP << 9 | 1;
constexpr int APPS = 4;
constexpr int CIMS = 2;
constexpr int WINDOWS = 4;  // partitions a CIM connection may ask a console window for
const std::string CEC_MTMS = "1234-567*89ABCDE";  // what the service processor's answers make
constexpr uint32_t APP_MARK = 0x5EC0DE00u;
constexpr uint32_t PEER_MARK = 0x9EE40000u;
constexpr size_t MAX_REQUESTS = 1400;  // past the line's high mark of requests
constexpr int MAX_STEPS = 200;
bool printing = false;

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
template <typename... Values>
void say(const char* format, Values... values) {
    if (!printing) return;
    std::fprintf(stderr, "step: ");
    std::fprintf(stderr, format, values...);
    std::fprintf(stderr, "\n");
}
#pragma clang diagnostic pop

constexpr uint8_t END = 0xC0, ESC = 0xDB, ESC_END = 0xDC;

// A frame of `payload` whose checksum is wrong when `bad_checksum`.
Bytes deviceFrame(const Bytes& payload, bool bad_checksum) {
    Bytes wire = slipFrame(payload);
    if (!bad_checksum) return wire;
    const size_t sum = wire.size() - 2;
    if (wire[sum - 1] == ESC && (wire[sum] == ESC_END || wire[sum] == 0xDD)) {
        wire.erase(wire.begin() + static_cast<long>(sum) - 1);  // an escaped sum becomes 0
        wire[sum - 1] = 0;
    } else {
        wire[sum] ^= 1;
        if (wire[sum] == END || wire[sum] == ESC) wire[sum] = 0;
    }
    return wire;
}

void putWord(Bytes& bytes, uint32_t word) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
}
void putWordAt(Bytes& bytes, size_t at, uint32_t word) {
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
        bytes[at + i] = static_cast<uint8_t>(word >> (8 * i));
}
uint32_t getWord(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Reads what waits on a non-blocking descriptor; false at end of stream.
bool drain(int fd, Bytes& into) {
    uint8_t chunk[4096];
    while (true) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.insert(into.end(), chunk, chunk + n);
            continue;
        }
        return !(n == 0);
    }
}

// Where a request came from: an application (`app`), a CIM connection (`cim`) or the peer.
struct Request {
    int app = -1;
    int cim = -1;
    bool from_peer = false;
    uint32_t vport = 0;
    bool to_line = false;  // a pass-through the line's device must see
    int line = 0;          // 1 the service processor's line, 2 the power controller's
    int answers = 0;
    long on_line_since = -1;  // hundredths on the frozen clock when its frame reached the line
    bool device_answered = false;
    bool power = false;       // for the power controller
    bool data = false;        // a power-controller request that expects data
    uint32_t peer_seq = 0;    // the number the peer gave a request it forwarded
    int address = 0;          // the console's address changes made before it was
    int line_instance = 0;    // the service processor's client that its frame reached
    size_t bytes = 0;         // the device packet's length
    uint32_t reg_mask = 0;    // the classes a mask registration asks for
    uint32_t asker_mask = 0;  // the classes the asking connection held when it asked
};

// An application: the far end of a console connection.
struct App {
    int far = -1;
    ClientId id = 0;
    bool reading = true;
    Bytes received;
    Bytes outbox;
    uint32_t reg_mask = 0;  // the classes its registrations hold
};

// A CIM connection: the far end of an LCED connection. What it may receive follows from what
// it asked for, whatever the daemon answered: a refused registration only narrows that.
struct Cim {
    enum Awaited { REGISTRATION, QUERY };
    int far = -1;
    ClientId id = 0;
    bool reading = true;
    bool garbled = false;  // it sent bytes no packet is made of
    Bytes received;
    Bytes outbox;
    std::deque<std::pair<Awaited, std::string>> awaited;  // answered commands, oldest first
    std::string cec;                      // the MTMS its last accepted registration named
    bool daemon = false;                  // it asked to be a CIM client daemon
    bool events = false;                  // it asked for the events of the CEC
    std::array<bool, WINDOWS> windows{};  // partitions it asked a console window for
};

// The peer console: the far end of a peer link over the loopback.
struct PeerEnd {
    int far = -1;
    ClientId id = 0;
    bool reading = true;
    bool garbled = false;
    Bytes received;
    Bytes outbox;
    std::vector<Bytes> waiting;  // requests the daemon forwarded, not answered yet
    uint32_t next_seq = 16;
};

// The service processor: the far end of its line.
struct Device {
    int far = -1;
    int near = -1;  // a line given by descriptor stays the giver's to close
    ClientId id = 0;
    int instance = 0;  // counts the clients the line has had
    Bytes received;
    std::vector<Bytes> waiting;  // frames read from the line, not answered yet
};

// The power controller: the far end of its line. It tracks the frame on the line as the
// acknowledge discipline has it: open until it is answered or its time-out has passed.
struct Controller {
    int far = -1;
    int near = -1;
    ClientId id = 0;
    Bytes received;
    Bytes on_line;         // the last frame the daemon wrote
    long written_at = -1;  // when, on the frozen clock; -1 once it is answered
    bool data = false;     // it expects a response after its ACK
    bool acked = false;
    int nack_retries = 0;  // as the client counts them
    long paused_at = -1;   // a NACK that asks for a pause before the frame is written again
    uint32_t retried = 0;  // the request that NACK refused
    long last_write = -1;  // the time-out of the request on the line runs from here
    bool pass_through = false;
    uint32_t refused = 0;  // a request refused for the last time: its answer is the NACK
};

class World {
  public:
    World() {
        LineDevice::resetAllForTest();
        FrozenClock::set({1000000, 0});
        io_watch.setTimeout(0);
        configureConsoles();
        CspClient::setTolmMtms("7315-C03*10ABCDE");
        lineBack();
        powerBack();
    }
    ~World() {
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

    unsigned int lineVport() const { return local_ip << 9 | 1; }
    unsigned int powerVport() const { return local_ip << 9 | 2; }

    void connect(int a) {
        App& app = apps[a];
        if (app.far >= 0) return;
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
            invariantBroken("socketpair failed");
        app.far = fds[1];
        app.reading = true;
        app.received.clear();
        app.outbox.clear();
        app.reg_mask = 0;
        io_watch.addReadFd(fds[0]);
        app.id = manager.addClient(std::make_unique<KvClient>(manager, global, fds[0]));
    }

    void request(int a, int kind, int vport_choice, const Bytes& extra) {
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

    // A console request as an application writes it, numbered as the next of `requests`; the
    // correlator carries the number, `mark` and the number inverted.
    Bytes consoleRequest(Request& record, int kind, int vport_choice, const Bytes& extra,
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

    void garbage(int a, const Bytes& bytes) {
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

    void toggleReading(int a) { apps[a].reading = !apps[a].reading; }

    void closeApp(int a) {
        App& app = apps[a];
        if (app.far < 0) return;
        close(app.far);
        app.far = -1;
        forget(a);
    }

    // ---- CIM connections ----

    void cimConnect(int c) {
        Cim& cim = cims[c];
        if (cim.far >= 0) return;
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
            invariantBroken("socketpair failed");
        cim = Cim{};
        cim.far = fds[1];
        io_watch.addReadFd(fds[0]);
        auto client = std::make_unique<LcedClient>(manager, global, lced, fds[0]);
        client->setStatus(CLIENT_ACTIVE);  // as the main loop makes an accepted one
        cim.id = manager.addClient(std::move(client));
    }

    void cimClose(int c) {
        Cim& cim = cims[c];
        if (cim.far < 0) return;
        close(cim.far);
        cim.far = -1;
        for (Request& r : requests)
            if (r.cim == c) r.cim = -1;
    }

    // What a CIM connection sends: `what` picks the packet, `arg` its MTMS, partition or size.
    void cimSend(int c, int what, uint8_t arg) {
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
                wire = {0xFF, 0x03, static_cast<uint8_t>(mtms.size() + 1)};
                text(mtms);
                cim.events |= mtms == CEC_MTMS;
                cim.awaited.emplace_back(Cim::REGISTRATION, mtms);
                break;
            case 2: {
                const uint8_t length = static_cast<uint8_t>(mtms.size() + 1);
                wire = {0xFF, static_cast<uint8_t>(0x100 - length)};
                text(mtms);
                cim.awaited.emplace_back(Cim::REGISTRATION, mtms);
                break;
            }
            case 3: {
                const uint8_t lpar = static_cast<uint8_t>((arg / 3) % WINDOWS);
                const uint8_t session = arg & 0x80 ? 2 : 1;
                wire = {0xFF, 0x02, static_cast<uint8_t>(mtms.size() + 3), lpar, session};
                text(mtms);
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
                const uint32_t number = static_cast<uint32_t>(requests.size() + 1);
                Bytes packet = {0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x23};
                putWord(packet, number);
                const size_t size =
                    what % 9 == 7 ? CspClient::CSP_MTU_SIZE + 1 + arg : packet.size() + arg % 40;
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
                record.address = address_changes;
                requests.push_back(record);
                wire = {static_cast<uint8_t>(packet.size() >> 8),
                        static_cast<uint8_t>(packet.size())};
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

    void cimGarbage(int c, const Bytes& bytes) {
        Cim& cim = cims[c];
        if (cim.far < 0 || bytes.empty()) return;
        cim.garbled = true;
        // Its bytes may make pass-throughs of any content, which the line then carries.
        strays_on_line = true;
        cim.daemon = cim.events = true;
        cim.windows.fill(true);
        sendTo(cim.far, cim.outbox, bytes);
    }

    void cimToggleReading(int c) { cims[c].reading = !cims[c].reading; }

    // ---- The peer console ----

    // The peer connects. Its link is a socket pair, which delivers every byte at once (a
    // connection over the loopback may deliver later, and an input would not replay the same);
    // the link comes up as an accepted one from the peer's address does.
    void peerConnect() {
        if (peer.far >= 0) return;
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
            invariantBroken("socketpair failed");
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

    void peerClose() {
        if (peer.far < 0) return;
        close(peer.far);
        peer.far = -1;
        // Its requests are nobody's to answer any more.
        for (Request& r : requests) r.from_peer = false;
    }

    // The peer announces its device, or that it is gone; registrations of its applications.
    void peerAsync(int what, uint8_t arg) {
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

    // The peer forwards a request of one of its applications for a device of this console.
    void peerRequest(int kind, int vport_choice, const Bytes& extra) {
        if (peer.far < 0 || requests.size() >= MAX_REQUESTS) return;
        Request record;
        record.from_peer = true;
        record.peer_seq = peer.next_seq++;
        Bytes wire =
            consoleRequest(record, kind % 10 == 5 ? 6 : kind, vport_choice, extra, PEER_MARK);
        requests.push_back(record);
        wire[13] = 1;  // a trailer follows
        const Bytes trailer = {0x11, 0, 0, 0};
        wire.insert(wire.end(), trailer.begin(), trailer.end());
        putWord(wire, record.peer_seq);
        putWord(wire, 0x77);  // its application's client id there
        wire.resize(wire.size() + 12, 0);
        sendTo(peer.far, peer.outbox, wire);
    }

    // The peer answers the i-th request waiting on it: right, or under a number it never gave.
    void peerAnswer(size_t index, int how) {
        if (peer.far < 0 || peer.waiting.empty()) return;
        index %= peer.waiting.size();
        Bytes answer = peer.waiting[index];
        const size_t length = answer[6] | size_t(answer[7]) << 8;
        say("the peer answers %02x/%02x, correlator %08x", answer[4], answer[5],
            getWord(&answer[14]));
        answer[5] = answer[4] == 0x80 ? 0x55 : 0x58;
        answer[30 + length] = 0x12;
        if (how % 2 == 0) {
            peer.waiting.erase(peer.waiting.begin() + static_cast<long>(index));
        } else {
            putWordAt(answer, 30 + length + 4, 0x0FFFFFFF);
        }
        sendTo(peer.far, peer.outbox, answer);
    }

    void peerAnswerAll() {
        while (peer.far >= 0 && !peer.waiting.empty()) peerAnswer(0, 0);
    }

    void peerGarbage(const Bytes& bytes) {
        if (peer.far < 0 || bytes.empty()) return;
        peer.garbled = true;
        sendTo(peer.far, peer.outbox, bytes);
    }

    void peerToggleReading() { peer.reading = !peer.reading; }

    // ---- The console's address ----

    // The console takes the next of its addresses, as a new network file would give it; the
    // peer's link goes when the new address numbers this console's devices as the peer's.
    void addressChange() {
        const size_t next = (address_index + 1) % LOCAL_IPS.size();
        address_index = next;
        local_ip = LOCAL_IPS[next];
        ++address_changes;
        configureConsoles();
    }

    // The consoles of the network file, this one's addresses among them, read in as the main
    // loop reads the file: those gone first, then this console's own, then those new.
    void configureConsoles() {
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

    void answer(size_t index, int how) {
        if (device.far < 0 || device.waiting.empty()) return;
        index %= device.waiting.size();
        Bytes request = device.waiting[index];
        if (request.size() < 8) return;
        Bytes response(request.begin(), request.begin() + 4);
        response.push_back(0);
        response.insert(response.end(), request.begin() + 5, request.begin() + 8);
        const uint8_t sequence = request[CSP_SEQ_NUM];
        if (sequence == CspClient::CEC_NAME_SEQ_NUM) {
            for (char c : std::string("CEC-ONE")) response.push_back(static_cast<uint8_t>(c));
            response.push_back(0);
        } else if (sequence == CspClient::CEC_MTMS_SEQ_NUM) {
            for (char c : std::string("1234-567")) response.push_back(static_cast<uint8_t>(c));
            response.push_back(0);
            for (char c : std::string("89ABCDE")) response.push_back(static_cast<uint8_t>(c));
            response.push_back(0);
        } else if (request.size() >= 12) {
            response.insert(response.end(), request.begin() + 8, request.begin() + 12);
        }
        bool bad_checksum = false;
        // The device answers the frame (right, short or refused): the window is free of it
        // whether or not its asker sees the answer.
        const int kind = how % 5;
        if ((kind == 0 || kind >= 3) && request.size() >= 12 &&
            sequence >= CspClient::MIN_SEQ_NUM) {
            const uint32_t number = getWord(request.data() + 8);
            if (number != 0 && number <= requests.size())
                requests[number - 1].device_answered = true;
        }
        switch (kind) {
            case 0:
                device.waiting.erase(device.waiting.begin() + static_cast<long>(index));
                break;
            case 4:  // refused: for console data, the partition's session is gone
                response[STATUS_BYTE] = INVALID_COMMAND_SEQUENCE;
                device.waiting.erase(device.waiting.begin() + static_cast<long>(index));
                break;
            case 1:
                // A number the daemon never gives: another request's number would make the
                // device's answer that request's, which nothing on the line could tell.
                response[CSP_SEQ_NUM] = static_cast<uint8_t>(CspClient::MAX_SEQ_NUM + 1 + how % 60);
                break;
            case 2:
                bad_checksum = true;
                break;
            default:
                response.resize(3);
                device.waiting.erase(device.waiting.begin() + static_cast<long>(index));
                break;
        }
        toLine(deviceFrame(response, bad_checksum));
    }

    // The device keeps up: every frame is answered right as soon as it is on the line, until
    // none waits (the line's whole queue drains at the window's pace).
    void answerAll() {
        for (size_t i = 0; i < MAX_REQUESTS + 8 && device.far >= 0 && !device.waiting.empty();
             ++i) {
            answer(0, 0);
            run();
        }
    }

    // The device sends console output of a partition (session 1, or another).
    void consoleOutput(uint8_t lpar, uint8_t session) {
        if (device.far < 0) return;
        const Bytes packet = {0x80, 0,    0,       0,   TERMINAL_UPSTREAM_STATUS,
                              0x02, lpar, session, 'o', 'k'};
        toLine(deviceFrame(packet, false));
    }

    void event(uint8_t type) {
        if (device.far < 0) return;
        const Bytes packet = {0x80, 0, 0, 0, ASYNC_STATUS, 0, 0, 0, 0, 1, type};
        toLine(deviceFrame(packet, false));
    }

    // The controller answers the frame on its line: ACK, NACK, its response, an ACK and the
    // response, an echo of the frame, or an event of its own.
    void powerReply(int how) {
        if (power.far < 0) return;
        Controller& c = power;
        const Bytes& frame = c.on_line;
        const uint8_t sequence = frame.size() > 1 ? frame[1] : 0;
        Bytes response = {0x00, sequence};
        if (frame.size() >= 6)
            response.insert(response.end(), frame.begin() + 2, frame.begin() + 6);
        const bool open = c.written_at >= 0;
        switch (how % 6) {
            case 0:
                toPower({0x5B, sequence});
                if (open) ackSeen();
                break;
            case 1:
                toPower({static_cast<uint8_t>(0x51 + (how / 6) % 8), sequence});
                if (open) nackSeen();
                break;
            case 2:
                toPower(response);
                if (open) c.written_at = -1;
                break;
            case 3:
                // A response follows the ACK only for a frame that still awaits one: after the
                // ACK that answers a frame the next request is on the line at once, and a
                // stray response would be taken for that one's.
                toPower({0x5B, sequence});
                if (open) ackSeen();
                if (!c.data || c.written_at < 0) break;
                toPower(response);
                if (c.written_at >= 0) c.written_at = -1;
                break;
            case 4:
                if (frame.empty()) return;
                toPower(frame);
                // Awaited as the response, the echo is taken for it; before its ACK it makes
                // the client give the line up.
                if (open && c.data && c.acked) c.written_at = -1;
                break;
            default:
                toPower({static_cast<uint8_t>(how % 2 == 0 ? 0x7B : 0x7A), 0, 1, 2});
                break;
        }
    }

    void powerLine() {
        if (power.far >= 0) {
            close(power.far);
            power.far = -1;
        } else {
            powerBack();
        }
    }

    void powerBack() {
        if (power.far >= 0) return;
        if (power.id != 0 && manager.isClientAlive(power.id)) return;
        closeGonePower();
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
            invariantBroken("socketpair failed");
        power = Controller{};
        power.far = fds[1];
        power.near = fds[0];
        auto client = std::make_unique<BpaClient>(manager, global, lced, powerVport(), fds[0]);
        BpaClient* bpa = client.get();
        io_watch.addReadFd(fds[0]);
        power.id = manager.addClient(std::move(client));
        bpa->startBpaDetection();
        run();
        toPower({0x53, 0});  // the booting NACK brings the line up
        power.written_at = -1;
        run();
    }

    void lineLost() {
        if (device.far < 0) return;
        close(device.far);
        device.far = -1;
    }

    void lineBack() {
        if (device.far >= 0) return;
        if (device.id != 0 && manager.isClientAlive(device.id)) return;
        closeGoneLine();
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
            invariantBroken("socketpair failed");
        device.far = fds[1];
        device.near = fds[0];
        device.received.clear();
        device.waiting.clear();
        ++device.instance;
        auto client = std::make_unique<CspClient>(manager, global, lced, lineVport(), fds[0]);
        CspClient* csp = client.get();
        io_watch.addReadFd(fds[0]);
        device.id = manager.addClient(std::move(client));
        csp->startCspDetection();
        for (int i = 0; i < 4 && device.id != 0; ++i) {
            run();
            answer(0, 0);
        }
        run();
    }

    void advance(long hundredths) {
        FrozenClock::advance(hundredths);
        now_hundredths += hundredths;
        powerTimers();
    }

    // What the controller's client does at the timer pass after the clock moved: a pause
    // that ends writes the refused request again, with a fresh time-out; a time-out of a
    // pass-through ends its NACK count.
    void powerTimers() {
        Controller& c = power;
        const auto timed_out = [&] {
            return c.last_write >= 0 &&
                   now_hundredths - c.last_write > static_cast<long>(BpaClient::MSG_TIME_OUT);
        };
        if (c.paused_at >= 0) {
            if (now_hundredths - c.paused_at > BpaClient::SEND_WAIT_TIME) return;
            if (timed_out()) {
                c.paused_at = -1;
                c.nack_retries = 0;
                c.last_write = -1;
            }
            return;
        }
        if (c.written_at >= 0 && timed_out()) {
            c.written_at = -1;
            c.last_write = -1;
            if (c.pass_through) c.nack_retries = 0;
        }
    }

    // The loop's passes until nothing moves: poll, input, timers, and both far ends read.
    void run() {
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

    void check() {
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
        // A queue may pass its high mark by what its senders had sent before they were held:
        // a message each.
        for (ClientId line : {device.id, power.id}) {
            if (line == 0 || !manager.isClientAlive(line)) continue;
            auto* client = static_cast<DeviceClient*>(manager.getClientPtr(line));
            if (client->queuedRequests() > DeviceClient::REQUESTS_HIGH_MARK + APPS + CIMS + 1)
                invariantBroken("the line's request queue is past its bound");
        }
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
                invariantBroken(
                    "this console's vport list holds a client the registry does not know");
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

    // Whether the request's asker is connected and reads, so that an answer is seen at once.
    bool seesItsAnswers(const Request& r) const {
        if (r.app >= 0)
            return apps[r.app].reading && apps[r.app].far >= 0 &&
                   manager.isClientAlive(apps[r.app].id);
        return r.from_peer && peer.reading && peer.far >= 0 && manager.isClientAlive(peer.id);
    }

    // The end of the input: every connection reads, the device is silent, the peer answers
    // what it was forwarded, and the clock passes the line's time-outs; every request of an
    // application or the peer still connected is then answered, and every command of a CIM
    // connection. A CIM connection's pass-through may stay unanswered: the daemon drops one
    // that times out, or that is longer than the line takes, without an answer.
    void settle() {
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

  private:
    // The device's bytes on the line; a line whose client is gone takes nothing.
    void toLine(const Bytes& wire) {
        size_t done = 0;
        while (done < wire.size()) {
            const ssize_t n = write(device.far, wire.data() + done, wire.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    void toPower(const Bytes& payload) {
        const Bytes wire = sosiFrame(payload);
        size_t done = 0;
        while (done < wire.size()) {
            const ssize_t n = write(power.far, wire.data() + done, wire.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // The discipline as the controller sees it: an ACK answers a no-data frame, and lets a
    // data frame wait for its response.
    void ackSeen() {
        power.nack_retries = 0;
        if (power.data && !power.acked) {
            power.acked = true;
        } else {
            power.written_at = -1;
        }
    }
    // A NACK answers the frame, except while a data frame waits for its response after its
    // ACK; a pass-through refused fewer than five times is written again after a pause.
    void nackSeen() {
        Controller& c = power;
        if (c.data && c.acked) return;  // a spurious NACK: the response is still awaited
        c.written_at = -1;
        if (c.on_line.size() < 6) return;  // the client's own NOP
        if (c.nack_retries + 1 < BpaClient::NACK_RETRY_LIMIT) {
            c.paused_at = now_hundredths;
            c.retried = getWord(c.on_line.data() + 2);
        } else {
            c.paused_at = -1;
            c.refused = getWord(c.on_line.data() + 2);
        }
        ++c.nack_retries;
    }

    void closeGonePower() {
        if (power.near < 0 || manager.isClientAlive(power.id)) return;
        close(power.near);
        power.near = -1;
    }

    bool readPower() {
        Controller& c = power;
        if (c.far < 0) return false;
        const size_t before = c.received.size();
        const bool open = drain(c.far, c.received);
        const bool moved = c.received.size() != before;
        Bytes& in = c.received;
        while (true) {
            // F9, two length bytes, the payload, two checksum bytes; an F9 inside is doubled.
            std::vector<uint8_t> plain;
            size_t at = 1;
            bool whole = !in.empty();
            auto next = [&](uint8_t& byte) {
                if (at >= in.size()) return false;
                byte = in[at++];
                if (byte != 0xF9) return true;
                if (at >= in.size()) return false;
                ++at;
                return true;
            };
            uint8_t high = 0, low = 0;
            whole = whole && next(high) && next(low);
            const int length = high << 8 | low;
            for (int i = 0; whole && i < length + 2; ++i) {
                uint8_t byte = 0;
                whole = next(byte);
                if (whole && i < length) plain.push_back(byte);
            }
            if (!whole) break;
            in.erase(in.begin(), in.begin() + static_cast<long>(at));
            powerFrame(plain);
        }
        if (!open) {
            close(c.far);
            c.far = -1;
            return true;
        }
        return moved;
    }

    void powerFrame(const Bytes& payload) {
        Controller& c = power;
        if (c.written_at >= 0 &&
            now_hundredths - c.written_at < static_cast<long>(BpaClient::MSG_TIME_OUT))
            invariantBroken("the power controller was sent a frame while one was unanswered");
        if (c.paused_at >= 0 && payload.size() >= 6) {
            if (now_hundredths - c.paused_at < BpaClient::SEND_WAIT_TIME - 1)
                invariantBroken("a refused request was written again without its pause");
        }
        if (c.paused_at >= 0 &&
            now_hundredths - c.paused_at < static_cast<long>(BpaClient::MSG_TIME_OUT) &&
            payload.size() >= 6 && getWord(payload.data() + 2) != c.retried)
            invariantBroken("another request overtook one the controller refused");
        // NACKs are counted for the request on the line: any other frame starts afresh.
        const bool retry =
            c.paused_at >= 0 && payload.size() >= 6 && getWord(payload.data() + 2) == c.retried;
        if (!retry) c.nack_retries = 0;
        c.paused_at = -1;
        bool data = true;
        if (payload.size() >= 6) {
            const uint32_t number = getWord(payload.data() + 2);
            if (!sentToLine(number, 2, powerVport()))
                invariantBroken("a request reached a line it was not sent to");
            // Every write, a retry after a NACK included, gives the request a fresh time-out.
            Request& r = requests[number - 1];
            r.on_line_since = now_hundredths;
            data = r.data;
        } else if (payload.size() != 2 || payload[0] != 0x0A) {
            invariantBroken("a frame on the power line is no request sent");
        }
        c.on_line = payload;
        c.written_at = now_hundredths;
        c.last_write = now_hundredths;
        c.pass_through = payload.size() >= 6;
        c.data = data;
        c.acked = false;
    }

    // Whether request `number` was sent to `line`: to its vport when it was written, or, when
    // the console's address has changed since, to the vport the line has now (the daemon may
    // have read it only after the change).
    bool sentToLine(uint32_t number, int line, uint32_t vport) const {
        if (number == 0 || number > requests.size()) return false;
        const Request& r = requests[number - 1];
        return r.line == line || (r.address != address_changes && r.vport == vport);
    }

    void closeGoneLine() {
        if (device.near < 0 || manager.isClientAlive(device.id)) return;
        close(device.near);
        device.near = -1;
    }

    // What the socket does not take now waits in the sender, as it would in a real one.
    void send(App& app, const Bytes& wire) { sendTo(app.far, app.outbox, wire); }
    static void sendTo(int far, Bytes& outbox, const Bytes& wire) {
        outbox.insert(outbox.end(), wire.begin(), wire.end());
        flushTo(far, outbox);
    }
    static bool flushTo(int far, Bytes& outbox) {
        if (far < 0 || outbox.empty()) return false;
        const ssize_t n = write(far, outbox.data(), outbox.size());
        if (n <= 0) return false;
        outbox.erase(outbox.begin(), outbox.begin() + n);
        return true;
    }

    // An application's connection closed: its requests are nobody's to answer any more.
    // Its registrations may outlive it in the daemon a while, and with them the sharing of
    // its answers.
    void forget(int a) {
        for (Request& r : requests) {
            if (r.app != a) continue;
            r.app = -1;
            r.asker_mask |= apps[a].reg_mask;
        }
    }

    static bool sharedWith(uint32_t master, uint32_t other) {
        return ((master & 0x20) != 0 && (other & 0x60) != 0) ||
               ((master & 0x80) != 0 && (other & 0x180) != 0);
    }

    bool readApp(int a) {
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

    // Reads what waits for a far end: `take` takes one whole message from the front of
    // `received` (false while none is whole), `gone` closes the far end. One that does not read
    // only sees its connection go.
    template <typename Take, typename Gone>
    bool readFarEnd(int far, bool reading, ClientId id, Bytes& received, Take take, Gone gone) {
        if (far < 0) return false;
        if (!reading) {
            if (!manager.isClientAlive(id)) gone();
            return false;
        }
        const size_t before = received.size();
        const bool open = drain(far, received);
        const bool moved = received.size() != before;
        while (take()) {
        }
        if (!open) {
            gone();
            return true;
        }
        return moved;
    }

    void takeAnswer(int a, const uint8_t* header, size_t length) {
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
        if (major == 0x40 && header[5] == 0x58 && length >= 12 &&
            getWord(header + 30 + 8) != number)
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

    bool readCim(int c) {
        Cim& cim = cims[c];
        return readFarEnd(
            cim.far, cim.reading, cim.id, cim.received,
            [&] {
                Bytes& in = cim.received;
                if (in.size() < 2) return false;
                // A pass-through packet announces its length, a command answer its length
                // negated.
                const int header = static_cast<int16_t>(in[0] << 8 | in[1]);
                if (header == 0 || (header >= -256 && header <= -252))
                    invariantBroken("a CIM connection was sent a packet of no kind");
                const size_t length = static_cast<size_t>(header > 0 ? header : -header);
                if (in.size() < 2 + length) return false;
                const Bytes packet(in.begin() + 2, in.begin() + 2 + static_cast<long>(length));
                in.erase(in.begin(), in.begin() + 2 + static_cast<long>(length));
                takeCimPacket(c, header < 0, packet);
                return true;
            },
            [&] { cimClose(c); });
    }

    void takeCimPacket(int c, bool command, const Bytes& p) {
        Cim& cim = cims[c];
        say("CIM %d reads a %s of %zu bytes, %02x .. %02x", c,
            command ? "command answer" : "packet", p.size(), p[0], p.size() > 4 ? p[4] : 0);
        if (cim.garbled) return;  // what it sent may have asked for anything
        if (command) {
            if (cim.awaited.empty())
                invariantBroken("a CIM connection got an answer it did not ask for");
            const auto [kind, mtms] = cim.awaited.front();
            cim.awaited.pop_front();
            const Bytes refusal = {static_cast<uint8_t>(kind == Cim::QUERY ? 0x00 : 0xFF)};
            Bytes named(mtms.begin(), mtms.end());
            if (kind == Cim::QUERY) named.assign(CEC_MTMS.begin(), CEC_MTMS.end());
            named.push_back(0);
            if (p != refusal && p != named)
                invariantBroken("a CIM command was answered with another CEC than it asked for");
            if (kind == Cim::REGISTRATION && p == named) cim.cec = mtms;
            return;
        }
        switch (p[0]) {
            case LCED_NEW_CEC:
            case LCED_NEW_BPA:
            case LCED_BPA_VPORT_DOWN:
            case LCED_CLOSE_VCON:
                if (!cim.daemon)
                    invariantBroken(
                        "a notification reached a connection that is no CIM client daemon");
                return;
            default:
                break;
        }
        if (p.size() < 5) return;  // too short to tell what it answers
        // Console output names its partition at byte 6, console data the device refused at 8.
        const bool refused_data = p[STATUS_BYTE] != TERMINAL_UPSTREAM_STATUS && p.size() >= 8 &&
                                  p[5] == 2 && p[6] == 6 && p[7] == 0x14;
        const bool console_data = p[STATUS_BYTE] == TERMINAL_UPSTREAM_STATUS || refused_data;
        if (p[STATUS_BYTE] == ASYNC_STATUS ||
            (p.size() == 5 && p[STATUS_BYTE] == LCED_NO_CONNECTION)) {
            if (!cim.events)
                invariantBroken(
                    "an event of the CEC reached a connection that did not ask for them");
            return;
        }
        if (console_data) {
            const size_t partition = refused_data ? 8 : 6;
            if (p.size() <= partition || p[partition] >= WINDOWS || !cim.windows[p[partition]])
                invariantBroken(
                    "console output reached a connection without a window for its partition");
            return;
        }
        if (p.size() < 12) return;
        const uint32_t number = getWord(p.data() + 8);
        if (number == 0 || number > requests.size() || requests[number - 1].cim != c)
            invariantBroken("a CIM connection got the answer to a request it did not send");
        Request& r = requests[number - 1];
        say("CIM %u gets the answer to request %u", static_cast<unsigned>(c), number);
        if (++r.answers > 1) invariantBroken("a request was answered twice");
    }

    bool readPeer() {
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

    void takePeerMessage(const Bytes& m, size_t length) {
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
            invariantBroken(
                "the peer got an answer with a correlator none of its requests carried");
        Request& r = requests[number - 1];
        if (getWord(&m[30 + length + 4]) != r.peer_seq)
            invariantBroken("the peer got an answer under another request's number");
        if (getWord(&m[8]) != r.vport) invariantBroken("an answer came with another vport");
        if (m[4] == 0x40 && m[5] == 0x58 && length >= 12 && getWord(&m[30 + 8]) != number)
            invariantBroken("a response carries the answer to another request");
        say("the peer gets the answer to request %u", number);
        if (++r.answers > 1) invariantBroken("a request was answered twice");
    }

    // A message as the peer writes it: header, payload, and a trailer that begins as given.
    static Bytes peerMessage(uint8_t major, uint8_t minor, uint32_t vport, uint32_t number,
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

    bool readLine() {
        if (device.far < 0) return false;
        const size_t before = device.received.size();
        const bool open = drain(device.far, device.received);
        const bool moved = device.received.size() != before;
        takeFrames();
        if (!open) {
            lineLost();
            return true;
        }
        return moved;
    }

    void takeFrames() {
        Bytes& in = device.received;
        while (true) {
            size_t start = 0;
            while (start < in.size() && in[start] != END) ++start;
            size_t stop = start + 1;
            while (stop < in.size() && in[stop] != END) ++stop;
            if (stop >= in.size()) {
                in.erase(in.begin(), in.begin() + static_cast<long>(start));
                return;
            }
            Bytes plain;
            for (size_t i = start + 1; i < stop; ++i) {
                if (in[i] == ESC && i + 1 < stop) {
                    plain.push_back(in[++i] == ESC_END ? END : ESC);
                } else {
                    plain.push_back(in[i]);
                }
            }
            in.erase(in.begin(), in.begin() + static_cast<long>(stop));
            if (plain.size() < 2) continue;  // two ENDs back to back
            Bytes payload(plain.begin() + 1, plain.end() - 1);
            lineFrame(payload);
        }
    }

    void lineFrame(const Bytes& payload) {
        // The daemon's own request to close a partition's console session.
        const bool close_request = payload.size() == 9 && payload[CMD_OPCODE] == CLOSE_VCON_OPCODE;
        if (!close_request && payload.size() > CSP_SEQ_NUM &&
            payload[CSP_SEQ_NUM] >= CspClient::MIN_SEQ_NUM) {
            // A pass-through: it must be one that was sent to this line's vport.
            const bool numbered = payload.size() >= 12;
            const uint32_t number = numbered ? getWord(payload.data() + 8) : 0;
            const bool sent = numbered && sentToLine(number, 1, lineVport());
            if (!sent && !strays_on_line)
                invariantBroken(numbered ? "a request reached a line it was not sent to"
                                         : "a frame on the line is no request sent");
            if (sent && requests[number - 1].on_line_since < 0) {
                requests[number - 1].on_line_since = now_hundredths;
                requests[number - 1].line_instance = device.instance;
            }
        }
        device.waiting.push_back(payload);
    }

    IoWatch io_watch;
    ClientManager manager{io_watch};
    KvSysEvent sys_event;
    GlobalConfig global{manager, sys_event};
    LcedConfig lced{manager};
    std::array<App, APPS> apps;
    std::array<bool, APPS> garbage_answers_allowed{};
    std::array<Cim, CIMS> cims;
    PeerEnd peer;
    unsigned int local_ip = LOCAL_IP;
    std::string local_name;
    size_t address_index = 0;
    int address_changes = 0;
    bool strays_on_line = false;  // a CIM connection sent garbage, which the line may carry
    Device device;
    Controller power;
    std::vector<Request> requests;
    long now_hundredths = 0;
};

// The program: bytes read from the front of the input.
class Program {
  public:
    Program(const uint8_t* data, size_t size) : at(data), left(size) {}
    bool done() const { return left == 0; }
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *at++;
    }
    Bytes bytes(size_t count) {
        const size_t taken = count < left ? count : left;
        Bytes result(at, at + taken);
        at += taken;
        left -= taken;
        return result;
    }

  private:
    const uint8_t* at;
    size_t left;
};

enum Step {
    CONNECT,
    REQUEST,
    BURST,
    GARBAGE,
    READING,
    CLOSE,
    ANSWER,
    EVENT,
    LOST,
    BACK,
    TIME,
    POWER_REPLY,
    POWER_LINE,
    ANSWER_ALL,
    CIM,
    CONSOLE_OUTPUT,
    PEER,
    ADDRESS,
    STEPS
};

void runStep(World& world, Program& input) {
    const int step = input.byte() % STEPS;
    switch (step) {
        case CONNECT: {
            const int a = input.byte() % APPS;
            say("connect %u", a);
            world.connect(a);
            break;
        }
        case REQUEST: {
            const int a = input.byte() % APPS;
            const int kind = input.byte();
            const int vport = input.byte();
            const Bytes extra = input.bytes(input.byte() * 6u);
            say("request app %u kind %u vport %u", a, kind % 10, vport % 6);
            world.request(a, kind, vport, extra);
            break;
        }
        case BURST: {
            const int a = input.byte() % APPS;
            const int n = input.byte() * 6 + 1;
            say("burst app %u of %u pass-throughs", a, n);
            for (int i = 0; i < n; ++i) world.request(a, 9, 0, {});
            break;
        }
        case GARBAGE: {
            const int a = input.byte() % APPS;
            const Bytes bytes = input.bytes(input.byte() % 80);
            say("garbage app %u, %u bytes", a, static_cast<unsigned>(bytes.size()));
            world.garbage(a, bytes);
            break;
        }
        case READING: {
            const int a = input.byte() % APPS;
            say("app %u stops or starts reading", a);
            world.toggleReading(a);
            break;
        }
        case CLOSE: {
            const int a = input.byte() % APPS;
            say("app %u closes", a);
            world.closeApp(a);
            break;
        }
        case ANSWER: {
            const int index = input.byte();
            const int how = input.byte();
            say("device answers frame %u (%u: right, wrong number, bad checksum, short, refused)",
                index, how % 5);
            world.answer(static_cast<size_t>(index), how);
            break;
        }
        case EVENT: {
            const uint8_t type = input.byte();
            say("device sends event %u", type);
            world.event(type);
            break;
        }
        case LOST:
            say("line lost");
            world.lineLost();
            break;
        case BACK:
            say("line back");
            world.lineBack();
            break;
        case POWER_REPLY: {
            const int how = input.byte();
            say("power controller: %u (0 ACK, 1 NACK, 2 response, 3 ACK and response, 4 echo, "
                "5 event)",
                how % 6);
            world.powerReply(how);
            break;
        }
        case ANSWER_ALL:
            say("device answers every frame, as fast as they come");
            world.answerAll();
            break;
        case POWER_LINE:
            say("power line lost or back");
            world.powerLine();
            break;
        case CIM: {
            const int c = input.byte() % CIMS;
            const int what = input.byte() % 13;
            const uint8_t arg = input.byte();
            static const char* const names[] = {"registers as a CIM client daemon",
                                                "registers for the events of",
                                                "registers as a CIM provider of",
                                                "registers a console window of",
                                                "queries the CECs",
                                                "asks to detect CECs",
                                                "sends a pass-through",
                                                "sends a pass-through longer than the line takes",
                                                "sends console data",
                                                "connects",
                                                "closes",
                                                "stops or starts reading",
                                                "sends garbage"};
            say("CIM %d %s (%u)", c, names[what], arg);
            if (what < 9) world.cimSend(c, what, arg);
            if (what == 9) world.cimConnect(c);
            if (what == 10) world.cimClose(c);
            if (what == 11) world.cimToggleReading(c);
            if (what == 12) world.cimGarbage(c, input.bytes(arg % 40));
            break;
        }
        case CONSOLE_OUTPUT: {
            const uint8_t lpar = input.byte() % (WINDOWS + 1);
            const uint8_t session = input.byte() % 3 == 2 ? 2 : 1;
            say("device sends console output of partition %u, session %u", lpar, session);
            world.consoleOutput(lpar, session);
            break;
        }
        case PEER: {
            const int what = input.byte() % 11;
            const uint8_t a = input.byte();
            const uint8_t b = input.byte();
            static const char* const names[] = {"connects",
                                                "closes",
                                                "stops or starts reading",
                                                "announces its device",
                                                "says its device is gone",
                                                "announces a registration",
                                                "ends a registration",
                                                "sends an event",
                                                "forwards a request",
                                                "answers a request",
                                                "sends garbage"};
            say("peer %s (%u %u)", names[what], a, b);
            if (what == 0) world.peerConnect();
            if (what == 1) world.peerClose();
            if (what == 2) world.peerToggleReading();
            if (what >= 3 && what <= 7) world.peerAsync(what - 3, a);
            if (what == 8) world.peerRequest(a, b, {});
            if (what == 9) world.peerAnswer(a, b);
            if (what == 10) world.peerGarbage(input.bytes(a % 60));
            break;
        }
        case ADDRESS:
            say("the console's address changes");
            world.addressChange();
            break;
        default: {
            const uint8_t which = input.byte();
            long to = 1;
            switch ((which / 2) % 7) {
                case 0:
                    to = CspClient::MSG_TIME_OUT;
                    break;
                case 1:
                    to = CspClient::POLL_TIME_OUT;
                    break;
                case 2:
                    to = CspClient::CONN_TIME_OUT;
                    break;
                case 3:
                    to = BpaClient::MSG_TIME_OUT;
                    break;
                case 4:
                    to = BpaClient::POLL_TIME_OUT;
                    break;
                case 5:
                    to = BpaClient::SEND_WAIT_TIME;
                    break;
                default:
                    to = 1;
                    break;
            }
            to += (which % 2 == 0) ? -1 : 1;
            say("time +%u hundredths", static_cast<unsigned>(to));
            world.advance(to);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpFuzzProcess();
    const char* print = std::getenv("KORVAN_FUZZ_PRINT");
    printing = print != nullptr && std::string(print) == "1";
    // A first world opens what stays open for the whole run (the trace file), so that every
    // input starts from the same descriptors.
    { World warm_up; }
    return 0;
}

// Descriptors the process holds: every connection and line closed gives them all back.
int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int descriptors = openDescriptors();
    {
        Program input(data, size);
        World world;
        world.check();
        for (int steps = 0; steps < MAX_STEPS && !input.done(); ++steps) {
            runStep(world, input);
            world.run();
            world.check();
        }
        world.settle();
    }
    if (openDescriptors() != descriptors) invariantBroken("a descriptor outlived its connection");
    return 0;
}
