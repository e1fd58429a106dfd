#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ClientManager.h"
#include "core/IoWatch.h"
#include "core/KvException.h"
#include "core/TracedRoot.h"
#include "events/KvSysEvent.h"
#include "global/GlobalConfig.h"
#include "global/GlobalCorrelator.h"
#include "global/RegListRecord.h"
#include "support/DeliveryLog.h"
#include "support/PollStandIn.h"
#include "support/Wire.h"

// The console under test.
inline constexpr unsigned int LOCAL_IP = ipv4(10, 0, 0, 5);
inline constexpr unsigned int LOCAL_GLOBAL = LOCAL_IP << 9;

inline std::string hex(unsigned int value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

// The system event reporter with its emission recorded as "name port-or-address vport".
class RecordingSysEvent : public KvSysEvent {
  public:
    void logLocalVportEvent(const std::string& port_name, unsigned int vport, unsigned short,
                            const std::string& event_name) override {
        events.push_back(event_name + " " + port_name + " " + hex(vport));
    }
    void logRemoteVportEvent(unsigned int vport, const std::string& address, unsigned short,
                             const std::string& event_name) override {
        events.push_back(event_name + " " + address + " " + hex(vport));
    }
    void logPeerTolmEvent(const std::string& address, unsigned short,
                          const std::string& event_name) override {
        events.push_back(event_name + " " + address);
    }

    std::vector<std::string> events;
};

// A client of any type that records what it is sent. A registered console connection
// withdraws its registration when it ends, and a peer connection reports itself down, as the
// real clients do.
class FakeClient : public Client {
  public:
    FakeClient(ClientType type, DeliveryLog& log, GlobalConfig& global)
        : Client(type), log(log), global(global) {
        fd = -1;
    }
    ~FakeClient() override {
        if (registered) global.localRegDown(client_number);
        if (client_type == GLOBAL_PEER) global.globalPeerDown(client_number);
    }

    void sendMessage(MessagePtr msg) override {
        if (send_fails || msg->kvGetMinorOpcode() == fails_on_minor) {
            throw IoException(std::move(msg));
        }
        log.push_back({client_number, *msg});
    }
    void processMessages() override {
        if (on_input) on_input();
    }
    void globalVportUpdate(unsigned int global_vport, unsigned int global_mask) override {
        vport_updates.push_back({global_vport, global_mask});
    }

    void setDescriptor(int descriptor) { fd = descriptor; }

    bool send_fails = false;
    int fails_on_minor = -1;  // fails on messages of this minor only
    bool registered = false;
    std::function<void()> on_input;
    std::vector<std::pair<unsigned int, unsigned int>> vport_updates;

  private:
    DeliveryLog& log;
    GlobalConfig& global;
};

// A console on 10.0.0.5 with a real registry, event reporter and global configuration, and
// fake clients registered in it.
class GlobalConfigTest : public ::testing::Test {
  protected:
    using Peer = GlobalConfig::GlobalPeerRecord;

    GlobalConfigTest() { global.localAddressUpdate(LOCAL_IP, "10.0.0.5"); }

    FakeClient& add(ClientType type) {
        auto client = std::make_unique<FakeClient>(type, log, global);
        FakeClient& added = *client;
        manager.addClient(std::move(client));
        return added;
    }
    FakeClient& client(ClientId id) { return static_cast<FakeClient&>(*manager.getClientPtr(id)); }

    // A service processor up on every line a local vport can name, 1 to 511; the result holds
    // each line's device client at the line's index (0 at index 0, never a line).
    std::vector<ClientId> deviceOnEveryLine() {
        std::vector<ClientId> devices(512, 0);
        for (unsigned int line = 1; line <= 511; ++line) {
            devices[line] = add(CSP_CLIENT).getClientNumber();
            global.localVportUp(devices[line], LOCAL_GLOBAL | line, CSP_CLIENT,
                                "/dev/ttyS" + std::to_string(line - 1));
        }
        return devices;
    }

    // A configuration list as KvMain hands it over.
    static GlobalConfig::GlobalList_t configuration(const std::vector<std::string>& addresses) {
        GlobalConfig::GlobalList_t list;
        for (const std::string& address : addresses) {
            unsigned int w, x, y, z;
            std::sscanf(address.c_str(), "%u.%u.%u.%u", &w, &x, &y, &z);
            Peer record;
            record.string_address = address;
            record.ip_address = ipv4(w, x, y, z);
            list.push_back(record);
        }
        return list;
    }
    void configurePeers(const std::vector<std::string>& addresses) {
        GlobalConfig::GlobalList_t list = configuration(addresses);
        global.removeDefunctPeers(list);
        global.addNewPeers(list);
    }
    Peer* peer(unsigned int ip_address) {
        for (Peer& record : global.getGlobalList()) {
            if (record.ip_address == ip_address) return &record;
        }
        return nullptr;
    }
    // A configured peer whose connection comes up; the burst it is sent is forgotten.
    ClientId connectPeer(unsigned int ip_address,
                         GlobalConfig::GlobalPeerState status = GlobalConfig::INBOUND_CONNECTION) {
        const ClientId id = add(GLOBAL_PEER).getClientNumber();
        global.globalPeerUp(id, ip_address, status);
        log.clear();
        return id;
    }

    static RegListRecord record(unsigned int kv_address, unsigned int client_id,
                                unsigned int ip_address, int sec, int usec, unsigned int mask) {
        RegListRecord made;
        made.kv_address = kv_address;
        made.client_id = client_id;
        made.ip_address = ip_address;
        made.start_time = {sec, usec};
        made.reg_mask = mask;
        return made;
    }
    // The console client's part of a register request: the record from the request, then
    // localRegUp.
    void registerConsole(ClientId console, unsigned char minor, unsigned int mask,
                         unsigned int ip_address, int sec = 100, int usec = 0) {
        Message request;
        request.kvRegisterRequest(
            minor, ip_address,
            static_cast<unsigned long long>(usec) << 32 | static_cast<unsigned int>(sec));
        std::memset(request.kvGetHdrPtr()->corr, 0x5A, KV_CORRELATOR_SIZE);
        global.localRegUp(request, record(0, console, ip_address, sec, usec, mask));
        client(console).registered = true;
    }
    // A console application that registered with `mask`.
    ClientId addRegisteredConsole(unsigned int mask, unsigned int ip_address, int sec = 100,
                                  int usec = 0) {
        const ClientId id = add(KV_CLIENT).getClientNumber();
        registerConsole(id, REG_MASK_REQUEST, mask, ip_address, sec, usec);
        return id;
    }

    std::vector<const Message*> sentTo(ClientId id) const { return messagesTo(log, id); }
    std::vector<int> minorsTo(ClientId id) const {
        std::vector<int> minors;
        for (const Message* message : sentTo(id)) minors.push_back(message->kvGetMinorOpcode());
        return minors;
    }
    static std::vector<unsigned int> words(const Message& message) {
        std::vector<unsigned int> result(message.payload_len / 4);
        for (size_t i = 0; i < result.size(); ++i)
            std::memcpy(&result[i], message.payload + 4 * i, 4);
        return result;
    }
    static unsigned int trailerMask(const Message& message) {
        return GlobalCorrelator::fromTrailer(message).asynch.reg_mask;
    }
    // The (address, seconds, microseconds) entries of a candidate list payload.
    static std::vector<std::vector<unsigned int>> entries(const Message& message) {
        std::vector<std::vector<unsigned int>> result;
        const std::vector<unsigned int> all = words(message);
        for (size_t i = 0; i + 2 < all.size(); i += 3) {
            result.push_back({all[i], all[i + 1], all[i + 2]});
        }
        return result;
    }
    // (ip_address, seconds, microseconds) of every registration, in list order.
    std::vector<std::vector<unsigned int>> listed() const {
        std::vector<std::vector<unsigned int>> result;
        for (const RegListRecord& made : global.getRegList()) {
            result.push_back({made.ip_address, static_cast<unsigned int>(made.start_time.tv_sec),
                              static_cast<unsigned int>(made.start_time.tv_usec)});
        }
        return result;
    }

    TracedRoot traced;
    DeliveryLog log;  // outlives every client
    PollStandIn poll_stand_in;
    IoWatch io_watch{poll_stand_in.call()};
    ClientManager manager{io_watch};
    RecordingSysEvent sys_event;
    GlobalConfig global{manager, sys_event};
};
