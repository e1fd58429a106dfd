// Runs the daemon's own objects in one process (registry, routing and LCED tables, console
// clients on socket pairs, a service processor on a socket pair, the clock stood still) and
// reads the input as a program of steps. After every step the loop runs until nothing moves and
// the invariants below are checked; the input fails at the first one broken.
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
//                               line: right, with a number never given, bad checksum, short
//    7 event    type            the service processor sends an event
//    8 lost                     its line is lost (the far end closes)
//    9 back                     a line comes back and its device is brought up
//   10 time     which           the clock jumps to just before or after a time-out
//   11 power    how             the power controller: ACK, NACK, response, ACK and response,
//                               echo, event
//   12 power-line               its line is lost, or comes back
//   13 answer-all               the service processor answers every frame as it comes
// To read a failing input as its steps: KORVAN_FUZZ_PRINT=1 fuzz_daemon_steps INPUT writes
// each step to stderr as it is run.
//
// Invariants, after every step:
// - every request is answered at most once;
// - a request whose frame has been on the line longer than the device's time-out, to an
//   application that reads, has been answered;
// - every answer goes to the connection that asked, with its correlator and vport;
// - no answer without a request;
// - nothing reaches the line that was not sent to the line's vport;
// - the line's request queue stays within its high mark;
// - a connection held for a full queue is held only while that queue is above its low mark;
// - the vport and LCED tables hold no client id the registry no longer knows;
// and at the end of the input, once the clock has passed every time-out, every request of an
// application still connected has been answered exactly once (none is left unanswered by
// design on this road: console data towards a partition and oversized LCED requests come from
// CIM connections, which this target does not open yet). Leaks are LeakSanitizer's to report
// once every client is gone.

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/ClientManager.h"
#include "core/Clock.h"
#include "core/IoWatch.h"
#include "core/LineDevice.h"
#include "events/KvSysEvent.h"
#include "global/GlobalConfig.h"
#include "local/KvClient.h"
#include "local/LcedConfig.h"
#include "messages/CspMessage.h"
#include "messages/KvMessage.h"
#include "serial/BpaClient.h"
#include "serial/CspClient.h"
#include "support/FrozenClock.h"
#include "support/SerialFrames.h"

namespace {

constexpr unsigned int LOCAL_IP = 0x0A000005;  // 10.0.0.5
constexpr unsigned int LINE_VPORT = LOCAL_IP << 9 | 1;
constexpr unsigned int POWER_VPORT = LOCAL_IP << 9 | 2;
constexpr int APPS = 4;
constexpr size_t MAX_REQUESTS = 1400;  // past the line's high mark of requests
constexpr int MAX_STEPS = 200;
bool printing = false;

void say(const char* format, unsigned a = 0, unsigned b = 0, unsigned c = 0) {
    if (!printing) return;
    std::fprintf(stderr, "step: ");
    std::fprintf(stderr, format, a, b, c);
    std::fprintf(stderr, "\n");
}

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

struct Request {
    int app = 0;
    uint32_t vport = 0;
    bool to_line = false;  // a pass-through the service processor must see
    int answers = 0;
    long on_line_since = -1;  // hundredths on the frozen clock when its frame reached the line
    bool device_answered = false;
    bool power = false;       // for the power controller
    bool data = false;        // a power-controller request that expects data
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

// The service processor: the far end of its line.
struct Device {
    int far = -1;
    int near = -1;  // a line given by descriptor stays the giver's to close
    ClientId id = 0;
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
        global.localAddressUpdate(LOCAL_IP, "10.0.0.5");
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
        if (device.far >= 0) close(device.far);
        if (power.far >= 0) close(power.far);
        FrozenClock::release();
    }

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
        const uint32_t number = static_cast<uint32_t>(requests.size() + 1);
        static constexpr std::array<uint32_t, 6> vports = {
            LINE_VPORT, LINE_VPORT + 2, 0, (0x0A000009u << 9) | 1, LOCAL_IP << 9, POWER_VPORT};
        const uint32_t vport = vports[static_cast<size_t>(vport_choice) % vports.size()];
        uint8_t major = 0x10, minor = 0x14;
        Bytes payload;
        bool to_line = false;
        uint32_t reg_mask = 0;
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
                putWord(payload, LOCAL_IP);
                break;
            case 4:
                minor = 0x29;
                putWord(payload, 0x0A000009);
                break;
            case 5:  // a registration for some classes
                major = 0x20;
                minor = 0x40;
                putWord(payload, 0x0A000063);
                putWord(payload, 100);
                putWord(payload, number);
                reg_mask = extra.empty() ? 0x8 : extra[0] | 0x8u;
                putWord(payload, reg_mask);
                break;
            case 6:
                minor = 0x11;
                break;
            case 7:  // a pass-through to a power controller, with data or without
                major = 0x80;
                minor = extra.empty() ? 0x54 : 0x51;
                payload = {0x40, 0x00};
                putWord(payload, number);  // tells the request apart on the line
                to_line = vport == POWER_VPORT && power.id != 0;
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
                to_line = vport == LINE_VPORT && device.id != 0;
                break;
        }
        Request record;
        record.app = a;
        record.vport = major == 0x40 || major == 0x80 ? vport : 0;
        record.power = major == 0x80;
        record.data = minor == 0x54;
        record.to_line = to_line;
        record.bytes = payload.size();
        record.reg_mask = reg_mask;
        record.asker_mask = app.reg_mask;
        // Registered from the moment the daemon reads it, whether or not its answer has been
        // read yet (a registration refused only makes the sharing allowed here wider).
        app.reg_mask |= reg_mask;
        requests.push_back(record);
        Bytes wire = {0xAB, 0xAB, 0xAB, 0xAB, major, minor};
        wire.push_back(static_cast<uint8_t>(payload.size()));
        wire.push_back(static_cast<uint8_t>(payload.size() >> 8));
        putWord(wire, record.vport);
        wire.push_back(0);
        wire.push_back(0);
        putWord(wire, number);
        putWord(wire, 0x5EC0DE00u | static_cast<uint32_t>(a));
        putWord(wire, number ^ 0xFFFFFFFFu);
        putWord(wire, 0);
        wire.insert(wire.end(), payload.begin(), payload.end());
        send(app, wire);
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
        putWord(wire, LINE_VPORT + 2);  // no device: the lines see only the target's requests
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
        switch (how % 4) {
            case 0:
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
        auto client = std::make_unique<BpaClient>(manager, global, lced, POWER_VPORT, fds[0]);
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
        auto client = std::make_unique<CspClient>(manager, global, lced, LINE_VPORT, fds[0]);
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
                const bool wrote = flush(apps[a]);
                moved = readApp(a) || wrote || moved;
            }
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
            if (r.answers == 0 && r.app >= 0 && r.on_line_since >= 0 && apps[r.app].reading &&
                apps[r.app].far >= 0 && manager.isClientAlive(apps[r.app].id) &&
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
            if (r.power || r.on_line_since < 0 || r.answers != 0 || r.device_answered ||
                r.app < 0 || !apps[r.app].reading || !manager.isClientAlive(apps[r.app].id))
                continue;
            ++in_flight;
            in_flight_bytes += r.bytes;
        }
        if (in_flight > CspClient::MAX_MSGS_OUTSTANDING ||
            in_flight_bytes >= static_cast<size_t>(CspClient::CSP_BYTE_WINDOW))
            invariantBroken("the line holds more requests than its window");
        // A pass-through refused for the fifth time is answered with that refusal.
        if (power.refused != 0) {
            const Request& r = requests[power.refused - 1];
            if (r.app >= 0 && apps[r.app].reading && apps[r.app].far >= 0 &&
                manager.isClientAlive(apps[r.app].id) && r.answers == 0)
                invariantBroken("a request refused past the retry limit was not answered");
            power.refused = 0;
        }
        if (device.id != 0 && manager.isClientAlive(device.id)) {
            auto* csp = static_cast<CspClient*>(manager.getClientPtr(device.id));
            if (csp->queuedRequests() > DeviceClient::REQUESTS_HIGH_MARK + APPS)
                invariantBroken("the line's request queue is past its bound");
        }
        for (const auto& [id, client] : manager.clients()) {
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
        const unsigned int path = lced.cspRecord(LINE_VPORT).csp_client;
        if (path != 0 && !manager.isClientAlive(path))
            invariantBroken("the LCED table holds a client the registry does not know");
    }

    // The end of the input: every application reads, the device is silent, and the clock
    // passes the line's time-outs; every request of a connected application is then answered.
    void settle() {
        for (App& app : apps) app.reading = true;
        run();
        const long rounds = CspClient::CONN_TIME_OUT / CspClient::MSG_TIME_OUT + 4;
        for (long i = 0; i < rounds; ++i) {
            advance(CspClient::MSG_TIME_OUT + 1);
            run();
            check();
        }
        for (size_t n = 0; n < requests.size(); ++n) {
            const Request& r = requests[n];
            if (r.app >= 0 && r.answers != 1) {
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
            if (number == 0 || number > requests.size() || !requests[number - 1].to_line ||
                requests[number - 1].vport != POWER_VPORT)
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

    void closeGoneLine() {
        if (device.near < 0 || manager.isClientAlive(device.id)) return;
        close(device.near);
        device.near = -1;
    }

    // What the socket does not take now waits in the application, as it would in a real one.
    void send(App& app, const Bytes& wire) {
        app.outbox.insert(app.outbox.end(), wire.begin(), wire.end());
        flush(app);
    }
    bool flush(App& app) {
        if (app.far < 0 || app.outbox.empty()) return false;
        const ssize_t n = write(app.far, app.outbox.data(), app.outbox.size());
        if (n <= 0) return false;
        app.outbox.erase(app.outbox.begin(), app.outbox.begin() + n);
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
        if (app.far < 0) return false;
        if (!app.reading) {
            if (!manager.isClientAlive(app.id)) closeApp(a);
            return false;
        }
        const size_t before = app.received.size();
        const bool open = drain(app.far, app.received);
        const bool moved = app.received.size() != before;
        while (app.received.size() >= 30) {
            const size_t length = app.received[6] | size_t(app.received[7]) << 8;
            if (app.received.size() < 30 + length) break;
            takeAnswer(a, app.received.data(), length);
            app.received.erase(app.received.begin(), app.received.begin() + 30 + long(length));
        }
        if (!open) {
            closeApp(a);
            return true;
        }
        return moved;
    }

    void takeAnswer(int a, const uint8_t* header, size_t length) {
        const uint8_t major = header[4];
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
        if (payload.size() > CSP_SEQ_NUM && payload[CSP_SEQ_NUM] >= CspClient::MIN_SEQ_NUM) {
            // A pass-through: it must be one that was sent to this line's vport.
            if (payload.size() < 12) invariantBroken("a frame on the line is no request sent");
            const uint32_t number = getWord(payload.data() + 8);
            if (number == 0 || number > requests.size() || !requests[number - 1].to_line ||
                requests[number - 1].vport != LINE_VPORT) {
                invariantBroken("a request reached a line it was not sent to");
            }
            if (requests[number - 1].on_line_since < 0)
                requests[number - 1].on_line_since = now_hundredths;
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
            say("device answers frame %u (%u: right, wrong number, bad checksum, short)", index,
                how % 4);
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
