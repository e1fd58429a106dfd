#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ClientManager.h"
#include "core/Clock.h"
#include "core/IoWatch.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "events/KvSysEvent.h"
#include "global/GlobalConfig.h"
#include "global/RegListRecord.h"
#include "local/LcedConfig.h"
#include "serial/CspClient.h"
#include "support/Pty.h"
#include "support/TempRoot.h"
#include "support/Wire.h"

// w.x.y.z as the daemon holds an address: the first octet in the most significant byte.
constexpr unsigned int ipv4(unsigned int w, unsigned int x, unsigned int y, unsigned int z) {
    return w << 24 | x << 16 | y << 8 | z;
}

inline constexpr unsigned int LOCAL_IP = ipv4(10, 0, 0, 5);
// The line is the first of the table: local part 1.
inline constexpr unsigned int LINE_VPORT = LOCAL_IP << 9 | 1;
inline const std::string LINE_NAME = "/dev/ttyS0";
inline const std::string CONSOLE_MTMS = "7315-C03*10ABCDE";
inline const std::string CEC_MTMS = "1234-567*89ABCDE";

// A frame as the line carries it, built here independently of the code under test.
inline Bytes slipFrame(const Bytes& payload) {
    Bytes wire = {0xC0};
    auto put = [&wire](uint8_t byte) {
        if (byte == 0xC0) {
            wire.insert(wire.end(), {0xDB, 0xDC});
        } else if (byte == 0xDB) {
            wire.insert(wire.end(), {0xDB, 0xDD});
        } else {
            wire.push_back(byte);
        }
    };
    put(static_cast<uint8_t>(payload.size() % 256));
    uint8_t sum = 0;
    for (uint8_t byte : payload) {
        put(byte);
        sum += static_cast<uint8_t>(0xFF - byte);
    }
    put(sum);
    wire.push_back(0xC0);
    return wire;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes payloadOf(const Message& msg) {
    return Bytes(msg.payload, msg.payload + msg.payload_len);
}

// The service processor's end of the line: it reads the frames the client writes and
// writes its own.
class DeviceEnd {
  public:
    explicit DeviceEnd(int master_fd) : fd(master_fd) {}

    // The next `count` frames as they were on the line, each from END to END; fails the test
    // when they do not come within two seconds.
    std::vector<Bytes> rawFrames(size_t count) {
        std::vector<Bytes> frames;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (true) {
            takeWholeFrames(frames, count);
            if (frames.size() == count) return frames;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "expected " << count << " frames, got " << frames.size();
                return frames;
            }
            pollfd readable = {fd, POLLIN, 0};
            if (poll(&readable, 1, 20) > 0) append(readAvailable(fd));
        }
    }
    // The payloads of the next `count` frames, checked against their length and checksum.
    std::vector<Bytes> frames(size_t count) {
        std::vector<Bytes> payloads;
        for (const Bytes& raw : rawFrames(count)) payloads.push_back(decode(raw));
        return payloads;
    }
    Bytes frame() {
        std::vector<Bytes> one = frames(1);
        return one.empty() ? Bytes() : one.front();
    }
    // True when nothing more has been written after a short wait.
    bool quiet() {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        append(readAvailable(fd));
        return pending.empty();
    }
    void send(const Bytes& payload) { writeBytes(fd, slipFrame(payload)); }
    void sendRaw(const Bytes& wire) { writeBytes(fd, wire); }

  private:
    void append(const Bytes& bytes) { pending.insert(pending.end(), bytes.begin(), bytes.end()); }
    // Every frame opens and closes with END; an END inside a frame is always escaped.
    void takeWholeFrames(std::vector<Bytes>& frames, size_t count) {
        while (frames.size() < count && pending.size() >= 2 && pending[0] == 0xC0) {
            auto close = std::find(pending.begin() + 1, pending.end(), 0xC0);
            if (close == pending.end()) return;
            frames.emplace_back(pending.begin(), close + 1);
            pending.erase(pending.begin(), close + 1);
        }
    }
    static Bytes decode(const Bytes& raw) {
        Bytes plain;
        for (size_t i = 1; i + 1 < raw.size(); ++i) {
            if (raw[i] == 0xDB && i + 2 < raw.size()) {
                plain.push_back(raw[++i] == 0xDC ? 0xC0 : 0xDB);
            } else {
                plain.push_back(raw[i]);
            }
        }
        if (plain.size() < 2) {
            ADD_FAILURE() << "frame too short: " << toHex(raw);
            return {};
        }
        Bytes payload(plain.begin() + 1, plain.end() - 1);
        uint8_t sum = 0;
        for (uint8_t byte : payload) sum += static_cast<uint8_t>(0xFF - byte);
        EXPECT_EQ(plain.front(), payload.size() % 256) << toHex(raw);
        EXPECT_EQ(plain.back(), sum) << toHex(raw);
        return payload;
    }

    int fd;
    Bytes pending;
};

// A message some recording client took over, kept apart from the client so that what a
// deleted client was sent can still be read.
struct Delivery {
    ClientId to;
    Message message;
};
using DeliveryLog = std::vector<Delivery>;

// A console application or LCED connection that records what it is sent. A registered
// console withdraws its registration when it ends, as the real one does.
class RecordingClient : public Client {
  public:
    RecordingClient(ClientType type, DeliveryLog& log, GlobalConfig& global)
        : Client(type), log(log), global(global) {
        fd = -1;
    }
    ~RecordingClient() override {
        if (registered) global.localRegDown(client_number);
    }
    void sendMessage(MessagePtr& msg) override {
        log.push_back({client_number, *msg});
        msg.reset();
    }
    void processMessages() override {}

    bool registered = false;

  private:
    DeliveryLog& log;
    GlobalConfig& global;
};

// The daemon's root in a private tree, with the trace file under it; the clock stands still
// for the whole test.
class TestRoot {
  public:
    TestRoot() {
        root.activate();
        TraceLog::resetForTest();
        Clock::setForTest({1000000, 0});
        root.makeDirectory("/dev");
    }
    ~TestRoot() {
        TraceLog::resetForTest();
        unsetenv("KORVAN_ROOT");
        Clock::release();
    }
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    // The daemon's device node `name` becomes the pseudo-terminal `target`.
    void linkDevice(const std::string& name, const std::string& target) const {
        std::filesystem::create_symlink(target, root.file(name));
    }
    std::string trace() const { return root.read(TraceLog::TRACE_FILE_PATH); }
    bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }
    size_t tracedCount(const std::string& text) const {
        const std::string all = trace();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

  private:
    TempRoot root;
};

// A console on 10.0.0.5 with a real registry, poll set, event reporter, global configuration
// and LCED table, one service-processor client on a pseudo-terminal whose master side the test
// plays, and recording clients for the applications.
class CspClientTest : public ::testing::Test {
  protected:
    CspClientTest() {
        CspClient::setMsgTimeOut(6000);
        CspClient::setPollTimeOut(6000);
        CspClient::setConnTimeOut(18000);
        CspClient::setTolmMtms(CONSOLE_MTMS);
        io_watch.setTimeout(0);
        root.linkDevice(LINE_NAME, pty.slaveName());
        global.localAddressUpdate(LOCAL_IP, "10.0.0.5");
    }

    // Opens the line, registers the client and starts detection, as the port table does.
    void startClient() {
        auto client = std::make_unique<CspClient>(manager, global, lced, LINE_VPORT);
        csp = client.get();
        const int fd = csp->openPort(LINE_NAME);
        io_watch.addReadFd(fd);
        csp_id = manager.addClient(std::move(client));
        csp->startCspDetection();
    }
    bool cspAlive() const { return manager.isClientAlive(csp_id); }

    // One pass of the loop's input for the line, once `bytes` have reached it.
    void readPass(size_t bytes) {
        ASSERT_TRUE(cspAlive());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (pendingBytes(csp->getFd()) < static_cast<int>(bytes) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A long frame is read a part per pass, as the loop does while the line is readable.
        do {
            io_watch.doSelect();
            manager.checkFds();
        } while (cspAlive() && pendingBytes(csp->getFd()) > 0);
    }
    // The device sends one packet and the client reads it.
    void deliver(const Bytes& payload) {
        device.send(payload);
        readPass(slipFrame(payload).size());
    }
    void timers() { manager.checkTimers(Clock::now()); }
    void advance(long hundredths) {
        Clock::advanceForTest(hundredths);
        timers();
    }

    // A response to a request the device read: its first four bytes with the status given,
    // then `data`.
    static Bytes answer(const Bytes& request, const Bytes& data = {}, uint8_t status = 0) {
        Bytes response(request.begin(), request.begin() + 4);
        response.push_back(status);
        response.insert(response.end(), request.begin() + 5, request.begin() + 8);
        response.insert(response.end(), data.begin(), data.end());
        return response;
    }

    // Detection answered step by step, up to the CEC MTMS.
    void bringUp() {
        startClient();
        deliver(answer(device.frame()));
        deliver(answer(device.frame()));
        deliver(answer(device.frame(), textBytes(std::string("CEC-ONE") + '\0')));
        deliver(answer(device.frame(),
                       concat({textBytes("1234-567"), {0x00}, textBytes("89ABCDE"), {0x00}})));
        ASSERT_EQ(csp->getStatus(), CLIENT_ACTIVE);
        log.clear();
    }

    ClientId addClient(ClientType type) {
        return manager.addClient(std::make_unique<RecordingClient>(type, log, global));
    }
    // A console application registered for the classes in `mask`.
    ClientId addConsole(unsigned int mask) {
        const ClientId id = addClient(KV_CLIENT);
        if (mask == 0) return id;
        RegListRecord record;
        record.client_id = id;
        record.ip_address = ipv4(10, 0, 0, 99);
        record.start_time = {100, static_cast<int32_t>(id)};
        record.reg_mask = mask;
        Message request;
        global.localRegUp(&request, record);
        static_cast<RecordingClient*>(manager.getClientPtr(id))->registered = true;
        return id;
    }

    // A console pass-through request for the line whose correlator is `corr` sixteen times.
    static MessagePtr consoleRequest(const Bytes& payload, uint8_t corr) {
        auto msg = std::make_unique<Message>();
        msg->kvCspPassThroughRequest(LINE_VPORT, static_cast<unsigned short>(payload.size()));
        std::memcpy(msg->payload, payload.data(), payload.size());
        std::memset(msg->kvGetHdrPtr()->corr, corr, KV_CORRELATOR_SIZE);
        return msg;
    }
    // A device request of `length` bytes whose sixth byte tells it apart.
    static Bytes deviceRequest(int length, uint8_t mark) {
        Bytes payload(length, 0x5A);
        const Bytes head = {0x80, 0x00, 0x00, 0x00, 0x00, mark, 0x01, 0x02};
        std::copy(head.begin(), head.begin() + std::min<int>(length, 8), payload.begin());
        return payload;
    }
    // The console's request routed as the console client routes it.
    void sendFromConsole(ClientId console, MessagePtr msg) {
        global.sendToVport(msg, console, LINE_VPORT, CSP_CLIENT);
        EXPECT_EQ(msg, nullptr) << "the client did not take the request";
    }
    // An LCED pass-through request: the two-byte LCED header, then the device packet.
    void sendFromLced(ClientId lced_client, const Bytes& payload) {
        auto msg = std::make_unique<Message>();
        std::memcpy(msg->payload, payload.data(), payload.size());
        msg->payload_len = static_cast<int>(payload.size());
        msg->lcedPassThroughHeader();
        lced.sendToCec(msg, lced_client, CEC_MTMS);
        EXPECT_EQ(msg, nullptr) << "the client did not take the request";
    }

    std::vector<const Message*> sentTo(ClientId id) const {
        std::vector<const Message*> found;
        for (const Delivery& delivery : log) {
            if (delivery.to == id) found.push_back(&delivery.message);
        }
        return found;
    }
    static std::vector<unsigned int> minors(const std::vector<const Message*>& messages) {
        std::vector<unsigned int> result;
        for (const Message* msg : messages) result.push_back(msg->kvGetMinorOpcode());
        return result;
    }
    static unsigned int errorCode(const Message& msg) {
        unsigned int code = 0;
        std::memcpy(&code, msg.payload, sizeof(code));
        return code;
    }

    // Declared first, so the trace file is closed and the clock released only after every
    // client has gone.
    TestRoot root;
    Pty pty;
    DeviceEnd device{pty.master()};
    DeliveryLog log;
    IoWatch io_watch;
    ClientManager manager{io_watch};
    KvSysEvent sys_event;
    GlobalConfig global{manager, sys_event};
    LcedConfig lced{manager};
    CspClient* csp = nullptr;  // owned by the registry
    ClientId csp_id = 0;
};
