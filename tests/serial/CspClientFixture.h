#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial/CspClient.h"
#include "serial/LineFrames.h"
#include "serial/SerialClientTest.h"
#include "support/Wire.h"

// The line is the first of the table: local part 1.
inline constexpr unsigned int LINE_VPORT = LOCAL_IP << 9 | 1;
inline const std::string LINE_NAME = "/dev/ttyS0";
inline const std::string CONSOLE_MTMS = "7315-C03*10ABCDE";
inline const std::string CEC_MTMS = "1234-567*89ABCDE";

// The service processor's end of the line: it reads the frames the client writes and
// writes its own.
class DeviceEnd {
  public:
    explicit DeviceEnd(int master_fd) : fd(master_fd) {}

    // The next `count` frames as they were on the line, each from END to END; fails the test
    // when they do not come within ten seconds (a bound for a stalled client, not a pace: a
    // loaded machine may be slow to pass a pseudo-terminal's bytes on).
    std::vector<Bytes> rawFrames(size_t count) {
        std::vector<Bytes> frames;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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

// One service-processor client on the line, and the device's end of it.
class CspClientTest : public SerialClientTest {
  protected:
    CspClientTest() : SerialClientTest(LINE_NAME) {
        CspClient::setMsgTimeOut(6000);
        CspClient::setPollTimeOut(6000);
        CspClient::setConnTimeOut(18000);
        CspClient::setTolmMtms(CONSOLE_MTMS);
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
        SerialClientTest::readPass(csp_id, csp->getFd(), bytes);
    }
    // The device sends one packet and the client reads it; nothing when there is no packet,
    // as when the request it answers never came (the test has failed already).
    void deliver(const Bytes& payload) {
        if (payload.empty()) return;
        device.send(payload);
        readPass(slipFrame(payload).size());
    }
    // A response to a request the device read: its first four bytes with the status given,
    // then `data`. A request too short to answer (none came) fails the test and gives nothing.
    static Bytes answer(const Bytes& request, const Bytes& data = {}, uint8_t status = 0) {
        if (request.size() < 8) {
            ADD_FAILURE() << "no request of eight bytes or more to answer: " << toHex(request);
            return {};
        }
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
        EXPECT_NO_THROW(global.sendToVport(std::move(msg), console, LINE_VPORT, CSP_CLIENT))
            << "the client did not take the request";
    }
    // An LCED pass-through request: the two-byte LCED header, then the device packet.
    void sendFromLced(ClientId lced_client, const Bytes& payload) {
        auto msg = std::make_unique<Message>();
        std::memcpy(msg->payload, payload.data(), payload.size());
        msg->payload_len = static_cast<int>(payload.size());
        msg->lcedPassThroughHeader();
        EXPECT_NO_THROW(lced.sendToCec(std::move(msg), lced_client, CEC_MTMS))
            << "the client did not take the request";
    }

    static std::vector<unsigned int> minors(const std::vector<const Message*>& messages) {
        std::vector<unsigned int> result;
        for (const Message* msg : messages) result.push_back(msg->kvGetMinorOpcode());
        return result;
    }
    DeviceEnd device{pty.master()};
    CspClient* csp = nullptr;  // owned by the registry
    ClientId csp_id = 0;
};
