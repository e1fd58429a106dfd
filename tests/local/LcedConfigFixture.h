#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ClientManager.h"
#include "core/IoWatch.h"
#include "core/KvException.h"
#include "core/TracedRoot.h"
#include "local/LcedConfig.h"
#include "support/Wire.h"

// The console's vports: its address 10.0.0.5 shifted left by 9 bits, plus the local part.
inline constexpr unsigned int GLOBAL_PART = ((10u << 24) | 5u) << 9;
inline constexpr unsigned int vportAt(unsigned int local) {
    return GLOBAL_PART | local;
}

inline const std::string CEC_A = "9117-570*10ABCDE";
inline const std::string CEC_B = "9406-520*10FFFFF";

// "%x" of a vport, as the traces write it.
inline std::string hexText(unsigned int value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

// The bytes a message puts on the wire: its header region, then its payload.
inline std::string wireOf(const Message& msg) {
    Bytes bytes(msg.header, msg.header + msg.header_len);
    bytes.insert(bytes.end(), msg.payload, msg.payload + msg.payload_len);
    return toHex(bytes);
}

// A message some fake client took over, kept apart from the client so that what a deleted
// client was sent can still be read.
struct Delivery {
    ClientId to;
    Message message;
};
using DeliveryLog = std::vector<Delivery>;

// A client that records what it is sent, or fails the send. `on_close` stands for what the
// real client does when it goes: a service processor's down notification, an LCED
// connection's resignations.
class FakeClient : public Client {
  public:
    FakeClient(ClientType type, DeliveryLog& log) : Client(type), log(log) {
        fd = -1;
        client_status = CLIENT_ACTIVE;
    }
    ~FakeClient() override {
        if (on_close) on_close();
    }

    void sendMessage(MessagePtr msg) override {
        if (on_send) on_send(*msg);
        if (send_fails) throw IoException(std::move(msg));
        log.push_back({client_number, *msg});
    }
    void processMessages() override {}

    bool send_fails = false;
    std::function<void()> on_close;
    std::function<void(const Message&)> on_send;

  private:
    DeliveryLog& log;
};

// A real registry over a real poll set, the routing table under test, and fake clients.
class LcedConfigTest : public ::testing::Test {
  protected:
    FakeClient& add(ClientType type) {
        auto client = std::make_unique<FakeClient>(type, log);
        FakeClient& added = *client;
        manager.addClient(std::move(client));
        return added;
    }
    FakeClient& client(ClientId id) { return static_cast<FakeClient&>(*manager.getClientPtr(id)); }

    // A service processor of `mtms` comes up at the local vport part `local`; deleting it
    // takes the path down.
    ClientId pathUp(const std::string& mtms, unsigned int local) {
        FakeClient& csp = add(CSP_CLIENT);
        const ClientId id = csp.getClientNumber();
        csp.setIdString(mtms);
        csp.setVportNumber(vportAt(local));
        lced.cspClientUp(mtms, id, vportAt(local));
        csp.on_close = [this, mtms, id, local] { lced.cspClientDown(mtms, id, vportAt(local)); };
        return id;
    }

    // LCED connections registered as the real client registers them; their close resigns.
    ClientId daemon() {
        FakeClient& added = add(LCED_CLIENT);
        const ClientId id = added.getClientNumber();
        lced.registerCimClientDaemon(id);
        added.on_close = [this, id] { lced.resignCimClientDaemon(id); };
        return id;
    }
    ClientId eventHandler(const std::string& mtms) {
        FakeClient& added = add(LCED_CLIENT);
        const ClientId id = added.getClientNumber();
        lced.registerEventHandler(mtms, id);
        added.on_close = [this, mtms, id] { lced.resignEventHandler(mtms, id); };
        return id;
    }
    ClientId cimProvider(const std::string& mtms) {
        FakeClient& added = add(LCED_CLIENT);
        const ClientId id = added.getClientNumber();
        lced.registerCimProvider(mtms, id);
        added.on_close = [this, mtms, id] { lced.resignCimProvider(mtms, id); };
        return id;
    }
    ClientId vconWindow(const std::string& mtms, unsigned char lpar_id) {
        FakeClient& added = add(LCED_CLIENT);
        const ClientId id = added.getClientNumber();
        lced.registerVconWindow(mtms, id, lpar_id, 1);
        added.on_close = [this, mtms, id, lpar_id] { lced.resignVconWindow(mtms, id, lpar_id, 1); };
        return id;
    }

    // The wire bytes of everything `id` was sent, in order.
    std::vector<std::string> sentTo(ClientId id) const {
        std::vector<std::string> found;
        for (const Delivery& delivery : log) {
            if (delivery.to == id) found.push_back(wireOf(delivery.message));
        }
        return found;
    }
    const Delivery* lastTo(ClientId id) const {
        for (auto delivery = log.rbegin(); delivery != log.rend(); ++delivery) {
            if (delivery->to == id) return &*delivery;
        }
        return nullptr;
    }

    static std::string newCec(const std::string& mtms) {
        Message msg;
        msg.lcedNewCecAsync(mtms);
        return wireOf(msg);
    }
    static std::string closeVcon(unsigned char lpar_id, const std::string& mtms) {
        Message msg;
        msg.lcedCloseVconAsync(lpar_id, 1, mtms);
        return wireOf(msg);
    }
    static MessagePtr packet(const std::string& hex) {
        auto msg = std::make_unique<Message>();
        const Bytes bytes = hexBytes(hex);
        std::copy(bytes.begin(), bytes.end(), msg->payload);
        msg->payload_len = static_cast<int>(bytes.size());
        return msg;
    }

    bool traced(const std::string& line) const { return root.traced(line); }
    int countTraced(const std::string& line) const {
        int count = 0;
        for (const std::string& message : root.messages()) count += message == line ? 1 : 0;
        return count;
    }

    // The close request for session 1 of partition 3, as the CEC gets it.
    static constexpr const char* CLOSE_LPAR_3 = "80 00 00 00 00 04 03 01 FF";
    static constexpr const char* NO_CONNECTION = "00 05 80 00 00 00 69";

    TracedRoot root;
    DeliveryLog log;  // outlives every client
    IoWatch io_watch;
    ClientManager manager{io_watch};
    LcedConfig lced{manager};
};
