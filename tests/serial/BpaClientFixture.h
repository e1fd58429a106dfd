#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial/BpaClient.h"
#include "serial/LineFrames.h"
#include "serial/SerialClientTest.h"
#include "support/Wire.h"

namespace bpa_test {

// The line is the second of the table: local part 2.
inline constexpr unsigned int LINE_VPORT = LOCAL_IP << 9 | 2;
inline const std::string LINE_NAME = "/dev/ttyS1";

// The controller's end of the line: it reads the frames the client writes and writes its own.
class ControllerEnd {
  public:
    explicit ControllerEnd(int master_fd) : fd(master_fd) {}

    // The next `count` frames as they were on the line; fails the test when they do not come
    // within ten seconds (a bound for a stalled client, not a pace).
    std::vector<Bytes> rawFrames(size_t count) {
        std::vector<Bytes> frames;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            Bytes raw;
            while (frames.size() < count && takeFrame(raw)) frames.push_back(raw);
            if (frames.size() == count) return frames;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "expected " << count << " frames, got " << frames.size()
                              << ", pending " << toHex(pending);
                return frames;
            }
            pollfd readable = {fd, POLLIN, 0};
            if (poll(&readable, 1, 20) > 0) append(readAvailable(fd));
        }
    }
    // The payload of the next frame, checked against its length and checksum.
    Bytes frame() {
        std::vector<Bytes> one = rawFrames(1);
        return one.empty() ? Bytes() : decode(one.front());
    }
    // True when nothing more has been written after a short wait.
    bool quiet() {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        append(readAvailable(fd));
        return pending.empty();
    }
    void sendRaw(const Bytes& wire) { writeBytes(fd, wire); }

  private:
    void append(const Bytes& bytes) { pending.insert(pending.end(), bytes.begin(), bytes.end()); }
    // One byte of the frame at `at`, undoubled; false when the frame is not all there yet.
    bool next(size_t& at, uint8_t& byte) const {
        if (at >= pending.size()) return false;
        byte = pending[at++];
        if (byte != 0xF9) return true;
        if (at >= pending.size()) return false;
        EXPECT_EQ(pending[at], 0xF9) << "single F9 inside a frame: " << toHex(pending);
        ++at;
        return true;
    }
    bool takeFrame(Bytes& raw) {
        if (pending.empty()) return false;
        EXPECT_EQ(pending[0], 0xF9) << "no start byte: " << toHex(pending);
        size_t at = 1;
        uint8_t high = 0;
        uint8_t low = 0;
        if (!next(at, high) || !next(at, low)) return false;
        for (int i = 0; i < (high << 8 | low) + 2; ++i) {
            uint8_t byte = 0;
            if (!next(at, byte)) return false;
        }
        raw.assign(pending.begin(), pending.begin() + at);
        pending.erase(pending.begin(), pending.begin() + at);
        return true;
    }
    static Bytes decode(const Bytes& raw) {
        Bytes plain;
        for (size_t i = 1; i < raw.size(); ++i) {
            plain.push_back(raw[i]);
            if (raw[i] == 0xF9) ++i;
        }
        const Bytes payload(plain.begin() + 2, plain.end() - 2);
        EXPECT_EQ(toHex(raw), toHex(sosiFrame(payload)));
        return payload;
    }

    int fd;
    Bytes pending;
};

// One power-controller client on the line, and the controller's end of it.
class BpaClientTest : public SerialClientTest {
  protected:
    BpaClientTest() : SerialClientTest(LINE_NAME) {}

    // Opens the line, registers the client and starts detection, as the port table does.
    void startClient() {
        auto client = std::make_unique<BpaClient>(manager, global, lced, LINE_VPORT);
        bpa = client.get();
        const int fd = bpa->openPort(LINE_NAME);
        io_watch.addReadFd(fd);
        bpa_id = manager.addClient(std::move(client));
        bpa->startBpaDetection();
    }
    bool bpaAlive() const { return manager.isClientAlive(bpa_id); }
    std::string id() const { return std::to_string(bpa_id); }

    // One pass of the loop's input for the line, once `bytes` have reached it.
    void readPass(size_t bytes) {
        ASSERT_TRUE(bpaAlive());
        SerialClientTest::readPass(bpa_id, bpa->getFd(), bytes);
    }
    // The controller writes these bytes and the client reads them.
    void deliverRaw(const Bytes& wire) {
        controller.sendRaw(wire);
        readPass(wire.size());
    }
    // The controller sends one packet and the client reads it.
    void deliver(const Bytes& payload) { deliverRaw(sosiFrame(payload)); }
    // Detection answered with the booting NACK.
    void bringUp() {
        startClient();
        EXPECT_EQ(toHex(controller.frame()), "0A 03");
        deliver(hexBytes("53 00"));
        ASSERT_EQ(bpa->getPortState(), BpaClient::LINE_UP);
        log.clear();
    }

    // A console pass-through request for the line whose correlator is `corr` sixteen times.
    static MessagePtr consoleRequest(unsigned char minor, const Bytes& payload, uint8_t corr) {
        auto msg = std::make_unique<Message>();
        const auto length = static_cast<unsigned short>(payload.size());
        if (minor == BPA_DATA_REQUEST) {
            msg->kvBpaDataPassThroughRequest(LINE_VPORT, 1, length);
        } else {
            msg->kvBpaNoDataPassThroughRequest(LINE_VPORT, 1, length);
        }
        std::memcpy(msg->payload, payload.data(), payload.size());
        std::memset(msg->kvGetHdrPtr()->corr, corr, KV_CORRELATOR_SIZE);
        return msg;
    }
    // The console's request routed as the console client routes it.
    void sendFromConsole(ClientId console, MessagePtr msg) {
        EXPECT_NO_THROW(global.sendToVport(std::move(msg), console, LINE_VPORT, BPA_CLIENT))
            << "the client did not take the request";
    }
    void dataRequest(ClientId console, const Bytes& payload, uint8_t corr = 0x11) {
        sendFromConsole(console, consoleRequest(BPA_DATA_REQUEST, payload, corr));
    }
    void noDataRequest(ClientId console, const Bytes& payload, uint8_t corr = 0x22) {
        sendFromConsole(console, consoleRequest(BPA_NO_DATA_REQUEST, payload, corr));
    }

    // The one message `client` was sent; fails the test otherwise.
    const Message& onlyMessageTo(ClientId client) const {
        static const Message none;
        const std::vector<const Message*> found = sentTo(client);
        EXPECT_EQ(found.size(), 1u) << "messages to client " << client;
        return found.empty() ? none : *found.front();
    }
    static std::string payloadHex(const Message& msg) {
        return toHex(msg.payload, msg.payload_len);
    }
    // A console response: the request's header back, the minor of a data response, the
    // controller's packet as payload.
    static void expectResponse(const Message& msg, const std::string& payload, uint8_t corr) {
        EXPECT_EQ(msg.kvGetHdrPtr()->bop, KV_BOP);
        EXPECT_EQ(msg.kvGetMajorOpcode(), KV_BPA_PASS_THROUGH);
        EXPECT_EQ(msg.kvGetMinorOpcode(), BPA_DATA_RESPONSE);
        EXPECT_EQ(msg.kvGetVport(), LINE_VPORT);
        EXPECT_EQ(msg.kvGetHdrPtr()->cage_id, 1);
        EXPECT_EQ(msg.kvGetHdrPtr()->corr[0], corr);
        EXPECT_EQ(msg.kvGetHdrPtr()->corr[KV_CORRELATOR_SIZE - 1], corr);
        EXPECT_EQ(msg.kvGetHdrPtr()->length, msg.payload_len);
        EXPECT_EQ(msg.header_len, KV_HEADER_SIZE);
        EXPECT_EQ(payloadHex(msg), payload);
    }
    static void expectFailure(const Message& msg, unsigned int error, uint8_t corr) {
        EXPECT_EQ(msg.kvGetMajorOpcode(), KV_BPA_PASS_THROUGH);
        EXPECT_EQ(msg.kvGetMinorOpcode(), BPA_DATA_FAILURE);
        EXPECT_EQ(msg.kvGetVport(), LINE_VPORT);
        EXPECT_EQ(msg.kvGetHdrPtr()->corr[0], corr);
        EXPECT_EQ(msg.payload_len, 4);
        EXPECT_EQ(errorCode(msg), error);
    }

    ControllerEnd controller{pty.master()};
    BpaClient* bpa = nullptr;  // owned by the registry
    ClientId bpa_id = 0;
};

}  // namespace bpa_test
