// The peer table: adding and removing configured peers, and peer connections coming up and
// going down.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "global/GlobalConfigFixture.h"

namespace {

using Minors = std::vector<int>;
using State = GlobalConfig::GlobalPeerState;

constexpr unsigned int LOWER_IP = ipv4(10, 0, 0, 3);
constexpr unsigned int HIGHER_IP = ipv4(10, 0, 0, 9);

// Application addresses sit in 10.0.1.x, apart from the console addresses in 10.0.0.x, so a mix-up
// of the two shows in the records.
unsigned int app(unsigned int n) {
    return ipv4(10, 0, 1, n);
}

using PeerTableTest = GlobalConfigTest;

// Keeps the order of the list, so a single comparison checks membership, order and the absence of
// duplicates.
std::vector<std::string> addresses(const GlobalConfig::GlobalList_t& list) {
    std::vector<std::string> result;
    for (const auto& record : list) result.push_back(record.string_address);
    return result;
}

TEST_F(PeerTableTest, TheHigherAddressOfAPairConnectsAndThisConsoleIsLeftOut) {
    GlobalConfig::GlobalList_t config = configuration({"10.0.0.3", "10.0.0.5", "10.0.0.9"});

    // The two steps are called directly because the list passed in is examined afterwards: it is
    // changed as well as read.
    global.removeDefunctPeers(config);
    global.addNewPeers(config);

    EXPECT_EQ(addresses(global.getGlobalList()),
              (std::vector<std::string>{"10.0.0.3", "10.0.0.9"}));
    EXPECT_EQ(peer(LOWER_IP)->status, GlobalConfig::WAITING_TO_CONNECT);
    EXPECT_EQ(peer(HIGHER_IP)->status, GlobalConfig::WAITING_FOR_CONNECT);
    // Client number 0 means that the record has no connection; the tests below rely on the same
    // meaning.
    EXPECT_EQ(peer(LOWER_IP)->client_number, 0u);
    EXPECT_EQ(std::next(config.begin())->status, GlobalConfig::LOCAL_PEER);
    EXPECT_EQ(traced.messagesStartingWith("QKRVGLCF: Added"),
              (std::vector<std::string>{
                  "QKRVGLCF: Added 10.0.0.3 to global korvan peer configuration.",
                  "QKRVGLCF: Added 10.0.0.9 to global korvan peer configuration."}));
}

TEST_F(PeerTableTest, ReadingAnUnchangedConfigurationAgainTouchesNothing) {
    configurePeers({"10.0.0.3", "10.0.0.9"});
    // The live connection makes a rebuilt record visible: a record created afresh would have
    // client number 0 and be waiting again.
    const ClientId connected = connectPeer(HIGHER_IP);

    configurePeers({"10.0.0.3", "10.0.0.9"});

    EXPECT_EQ(addresses(global.getGlobalList()),
              (std::vector<std::string>{"10.0.0.3", "10.0.0.9"}));
    EXPECT_EQ(peer(HIGHER_IP)->status, GlobalConfig::INBOUND_CONNECTION);
    EXPECT_EQ(peer(HIGHER_IP)->client_number, connected);
    EXPECT_TRUE(manager.isClientAlive(connected));
    // Both lines come from the first reading. A third would mean that a peer already known had
    // been added again.
    EXPECT_EQ(traced.messagesStartingWith("QKRVGLCF: Added").size(), 2u);
    EXPECT_TRUE(traced.messagesStartingWith("QKRVGLCF: Removed").empty());
}

TEST_F(PeerTableTest, PeersLeavingTheConfigurationAreRemovedWithTheirConnections) {
    configurePeers({"10.0.0.3", "10.0.0.4", "10.0.0.7", "10.0.0.9"});
    const ClientId dropped = connectPeer(ipv4(10, 0, 0, 4), GlobalConfig::OUTBOUND_CONNECTION);
    const ClientId kept = connectPeer(HIGHER_IP);

    configurePeers({"10.0.0.3", "10.0.0.9"});

    EXPECT_EQ(addresses(global.getGlobalList()),
              (std::vector<std::string>{"10.0.0.3", "10.0.0.9"}));
    EXPECT_EQ(traced.messagesStartingWith("QKRVGLCF: Removed"),
              (std::vector<std::string>{
                  "QKRVGLCF: Removed 10.0.0.4 from global korvan peer configuration.",
                  "QKRVGLCF: Removed 10.0.0.7 from global korvan peer configuration."}));
    EXPECT_FALSE(manager.isClientAlive(dropped));
    EXPECT_TRUE(manager.isClientAlive(kept));
    EXPECT_EQ(sys_event.events.back(), "TolmDown 10.0.0.4");

    // A connection that has gone already is tolerated.
    peer(LOWER_IP)->client_number = 500;
    configurePeers({});

    EXPECT_TRUE(global.getGlobalList().empty());
    EXPECT_FALSE(manager.isClientAlive(kept));
    EXPECT_TRUE(
        traced.traced("QKRVGLCD: GlobalConfig caught a Client delete ClientNotFoundException."));
}

TEST_F(PeerTableTest, ANewPeerHearsTheDevicesThenTheRegistrationsThenTheMtms) {
    configurePeers({"10.0.0.3", "10.0.0.9"});
    global.setLocalTolmMtms("7040-681*0123456");
    // Device 2 comes up before device 1, and the burst below names them in that order too, so it
    // is not sorted by vport.
    global.localVportUp(30, LOCAL_GLOBAL | 2, CSP_CLIENT, "b");
    global.localVportUp(31, LOCAL_GLOBAL | 1, BPA_CLIENT, "a");
    const ClientId zor = addRegisteredConsole(KV_ZOR_LIST, app(1), 100, 0);
    // This registration belongs to another peer and is made between the two local ones. It must
    // not show up in the burst, since a console passes on its own registrations only.
    const RegListRecord remote = record(LOWER_IP, 20, app(2), 99, 0, KV_ZOR_LIST);
    global.remoteRegUp(&remote, 1);
    const ClientId el = addRegisteredConsole(KV_EL_LIST, app(3), 101, 0);
    // Adding the client does not yet tie it to a peer record; globalPeerUp does that. The logs are
    // cleared next so that only the effects of that call are examined.
    const ClientId peer_client = add(GLOBAL_PEER).getClientNumber();
    log.clear();
    sys_event.events.clear();

    global.globalPeerUp(peer_client, HIGHER_IP, GlobalConfig::INBOUND_CONNECTION);

    EXPECT_EQ(peer(HIGHER_IP)->client_number, peer_client);
    EXPECT_EQ(peer(HIGHER_IP)->status, GlobalConfig::INBOUND_CONNECTION);
    EXPECT_EQ(sys_event.events, std::vector<std::string>{"TolmUp 10.0.0.9"});
    EXPECT_TRUE(traced.traced(
        "QKRVGLCD: globalPeerUp() Peer Connection from ip_address = 10.0.0.9 (a000009) came up."));
    ASSERT_EQ(minorsTo(peer_client),
              (Minors{CSP_UP_ASYNC, BPA_UP_ASYNC, REG_UP_ASYNC, REG_UP_ASYNC, TOLM_MTMS_ASYNC}));
    const std::vector<const Message*> burst = sentTo(peer_client);
    EXPECT_EQ(burst[0]->kvGetVport(), LOCAL_GLOBAL | 2);
    EXPECT_EQ(burst[1]->kvGetVport(), LOCAL_GLOBAL | 1);
    EXPECT_EQ(RegListRecord::fromPayload(*burst[2], 0).client_id, zor);
    EXPECT_EQ(RegListRecord::fromPayload(*burst[3], 0).client_id, el);
    // The payload is exactly one record long: each registration travels in a message of its own.
    EXPECT_EQ(burst[3]->payload_len, RegListRecord::RECORD_SIZE);
    // The text has 16 characters and the payload 17 bytes, because the terminating zero is sent as
    // well.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(burst[4]->payload), burst[4]->payload_len),
              std::string("7040-681*0123456", 17));
    for (const Message* sent : burst) {
        EXPECT_EQ(sent->getMessageType(), KV_ASYNC_MSG);
        EXPECT_EQ(trailerMask(*sent), KV_SERVER);
    }
    // A peer that has just come up has announced nothing yet, so the local master gets no message.
    EXPECT_TRUE(sentTo(zor).empty());
    global.setLocalTolmMtms("undefined");
}

TEST_F(PeerTableTest, AConnectionFromAnUnconfiguredAddressIsRefused) {
    configurePeers({"10.0.0.3", "10.0.0.9"});
    const ClientId stranger = add(GLOBAL_PEER).getClientNumber();

    EXPECT_THROW(global.globalPeerUp(stranger, ipv4(10, 0, 0, 7), GlobalConfig::INBOUND_CONNECTION),
                 IoException);

    EXPECT_TRUE(traced.traced(
        "QKRVGLCD: globalPeerUp() Peer Connection from Invalid Peer denied, ip_address = a000007"));
    EXPECT_TRUE(
        traced.traced("QKRVGLCD: globalPeerUp() current_address = a000003, "
                      "target_address = a000007"));
    // The refused call must leave the existing records as they were: no client number is stored
    // and no state moves to connected.
    for (const auto& record : global.getGlobalList()) {
        EXPECT_EQ(record.client_number, 0u);
        EXPECT_NE(record.status, GlobalConfig::INBOUND_CONNECTION);
    }
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(sys_event.events.empty());
}

TEST_F(PeerTableTest, APeerGoingDownTakesItsDevicesAndRegistrationsAndToldOnlyLocalMasters) {
    configurePeers({"10.0.0.3", "10.0.0.9"});
    const ClientId other_peer = connectPeer(LOWER_IP, GlobalConfig::OUTBOUND_CONNECTION);
    const ClientId leaving = connectPeer(HIGHER_IP);
    const ClientId zor = addRegisteredConsole(KV_ZOR_LIST, app(1), 100, 0);
    const ClientId el = addRegisteredConsole(KV_EL_LIST, app(2), 100, 0);
    global.remoteVportUp(leaving, HIGHER_IP << 9 | 1, CSP_CLIENT);
    global.remoteVportUp(leaving, HIGHER_IP << 9 | 2, CSP_CLIENT);
    // The remote candidates carry 99 and 101, on either side of the local candidate's 100, so both
    // have to disappear from the list checked below.
    const RegListRecord candidates[] = {record(HIGHER_IP, 20, app(3), 99, 0, KV_ZOR_LIST),
                                        record(HIGHER_IP, 21, app(4), 101, 0, KV_ZOR_LIST)};
    global.remoteRegUp(candidates, 2);
    log.clear();
    sys_event.events.clear();

    // Deleting the client is enough: the manager's deletion leads to globalPeerDown, which finds
    // the record by its client number.
    manager.deleteClient(leaving);

    EXPECT_EQ(peer(HIGHER_IP)->status, GlobalConfig::WAITING_FOR_CONNECT);
    EXPECT_EQ(peer(HIGHER_IP)->client_number, 0u);
    EXPECT_TRUE(peer(HIGHER_IP)->vport_list.empty());
    // Only the two local registrations remain, and one of them is the ZOR candidate counted next.
    EXPECT_EQ(global.getRegList().size(), 2u);
    EXPECT_EQ(global.getZorRegs(), 1u);
    // Each device lost is told on its own, but the two candidates lost lead to one list, sent
    // after both are gone. The EL master gets no list because no EL registration left.
    EXPECT_EQ(minorsTo(zor), (Minors{CSP_DOWN_ASYNC, CSP_DOWN_ASYNC, ZOR_LIST_ASYNC}));
    EXPECT_EQ(entries(*sentTo(zor).back()),
              (std::vector<std::vector<unsigned int>>{{app(1), 100, 0}}));
    EXPECT_EQ(minorsTo(el), (Minors{CSP_DOWN_ASYNC, CSP_DOWN_ASYNC}));
    // The other peer is sent nothing: the loss of one peer is not passed on to another.
    EXPECT_TRUE(sentTo(other_peer).empty());
    EXPECT_EQ(sys_event.events.front(), "TolmDown 10.0.0.9");
    // One event for the peer comes first, followed by one for each of its two devices.
    EXPECT_EQ(sys_event.events.size(), 3u);
    EXPECT_TRUE(traced.traced(
        "QKRVGLCD: globalPeerDown() Peer Connection from ip_address = 10.0.0.9 (a000009) went "
        "down."));
    EXPECT_TRUE(traced.traced("QKRVGLCD: globalPeerDown ZOR_MASTER 73, 20, 20 "));
    EXPECT_TRUE(traced.traced("QKRVGLCD: globalPeerDown EL_MASTER 73, 0, 80 "));
    EXPECT_TRUE(traced.traced("QKRVGLCD: Sending out a local KV_ZOR_MASTER reglist update."));
}

TEST_F(PeerTableTest, AConnectionEndingReturnsThePeerToWaiting) {
    // Each case puts the record into `from` by hand, ends the connection and expects `to`;
    // `down_event` tells whether TolmDown is raised.
    struct Case {
        const char* name;
        State from;
        State to;
        bool down_event;
    };
    // Only the two connected states raise TolmDown, since the others were never reported as up. A
    // pending connect goes back to WAITING_TO_CONNECT so that it can be tried again. LOCAL_PEER
    // does not belong in the table: it is traced and kept, yet the client number is still cleared.
    for (const Case& c : {
             Case{"outbound", GlobalConfig::OUTBOUND_CONNECTION, GlobalConfig::WAITING_TO_CONNECT,
                  true},
             Case{"inbound", GlobalConfig::INBOUND_CONNECTION, GlobalConfig::WAITING_FOR_CONNECT,
                  true},
             Case{"connect still pending", GlobalConfig::CONNECTION_PENDING,
                  GlobalConfig::WAITING_TO_CONNECT, false},
             Case{"waiting to connect", GlobalConfig::WAITING_TO_CONNECT,
                  GlobalConfig::WAITING_TO_CONNECT, false},
             Case{"waiting for a connect", GlobalConfig::WAITING_FOR_CONNECT,
                  GlobalConfig::WAITING_FOR_CONNECT, false},
             Case{"an invalid state is left", GlobalConfig::LOCAL_PEER, GlobalConfig::LOCAL_PEER,
                  false},
         }) {
        SCOPED_TRACE(c.name);
        configurePeers({"10.0.0.3"});
        sys_event.events.clear();
        const ClientId connection = add(GLOBAL_PEER).getClientNumber();
        // Setting the fields directly reaches states that globalPeerUp would not leave behind. The
        // number must match the client, or its end would not be traced back to this record.
        peer(LOWER_IP)->client_number = connection;
        peer(LOWER_IP)->status = c.from;

        manager.deleteClient(connection);

        EXPECT_EQ(peer(LOWER_IP)->status, c.to);
        EXPECT_EQ(peer(LOWER_IP)->client_number, 0u);
        EXPECT_EQ(sys_event.events, c.down_event ? std::vector<std::string>{"TolmDown 10.0.0.3"}
                                                 : std::vector<std::string>{});
        // Emptying the table makes the next case start from a newly added record.
        configurePeers({});
    }
    EXPECT_TRUE(traced.traced("QKRVGLCD: GlobalConfig::globalPeerDown() invalid peer status = 0"));
}

TEST_F(PeerTableTest, AConnectionWithoutAPeerRecordEndsQuietly) {
    configurePeers({"10.0.0.3"});
    // This client never goes through globalPeerUp, so no record carries its number when it is
    // deleted.
    const ClientId stray = add(GLOBAL_PEER).getClientNumber();

    manager.deleteClient(stray);

    EXPECT_TRUE(traced.traced("QKRVGLCD: GlobalConfig::globalPeerDown() could not find client = " +
                              std::to_string(stray)));
    EXPECT_EQ(peer(LOWER_IP)->status, GlobalConfig::WAITING_TO_CONNECT);
    EXPECT_TRUE(sys_event.events.empty());
}

// A peer restarted behind a cut link and connects again while its old connection still
// stands: the old one goes down first, so its devices and registrations leave before the new
// one's arrive, and none is listed twice.
TEST_F(PeerTableTest, AReconnectionReplacesTheStandingConnection) {
    configurePeers({"10.0.0.9"});
    const ClientId standing = connectPeer(HIGHER_IP);
    // The standing connection brings one device and one candidate, both of which have to leave
    // with it.
    global.remoteVportUp(standing, HIGHER_IP << 9 | 1, CSP_CLIENT);
    const RegListRecord candidate = record(HIGHER_IP, 20, app(2), 99, 0, KV_ZOR_LIST);
    global.remoteRegUp(&candidate, 1);
    const ClientId server = addRegisteredConsole(KV_SERVER, app(1));
    log.clear();
    sys_event.events.clear();

    const ClientId reconnection = add(GLOBAL_PEER).getClientNumber();
    global.globalPeerUp(reconnection, HIGHER_IP, GlobalConfig::INBOUND_CONNECTION);

    EXPECT_FALSE(manager.isClientAlive(standing));
    EXPECT_EQ(peer(HIGHER_IP)->client_number, reconnection);
    EXPECT_EQ(peer(HIGHER_IP)->status, GlobalConfig::INBOUND_CONNECTION);
    EXPECT_TRUE(peer(HIGHER_IP)->vport_list.empty());
    EXPECT_EQ(minorsTo(server), (Minors{CSP_DOWN_ASYNC}));
    // Both down events precede TolmUp. In the reverse order the last word on the peer would be
    // that it is down, although its new link stands.
    EXPECT_EQ(sys_event.events,
              (std::vector<std::string>{"TolmDown 10.0.0.9",
                                        "RemCspDown 10.0.0.9 " + hex(HIGHER_IP << 9 | 1),
                                        "TolmUp 10.0.0.9"}));
    // The new incarnation announces the same device and the same application again.
    global.remoteVportUp(reconnection, HIGHER_IP << 9 | 1, CSP_CLIENT);
    // The very same record is accepted because the first copy left with the old connection;
    // otherwise it would count as a duplicate. The two registrations are this one and the local
    // server's.
    global.remoteRegUp(&candidate, 1);
    EXPECT_EQ(peer(HIGHER_IP)->vport_list.size(), 1u);
    EXPECT_EQ(global.getRegList().size(), 2u);
    EXPECT_FALSE(traced.traced("QKRVGLCD: RegDupException in remoteRegUp."));
    EXPECT_TRUE(traced.traced(
        "QKRVGLCD: globalPeerUp() replacing the standing connection to 10.0.0.9, client = " +
        std::to_string(standing)));
}

// The replacing connection fails on the first message of its burst; the old connection's
// departure has already withdrawn the peer's candidate, and the local candidate told of that
// fails too and leaves.
TEST_F(PeerTableTest, ABurstSurvivesRegistrationsLeavingUnderIt) {
    configurePeers({"10.0.0.9"});
    connectPeer(HIGHER_IP);
    const RegListRecord candidate = record(HIGHER_IP, 20, app(2), 99, 0, KV_ZOR_LIST);
    global.remoteRegUp(&candidate, 1);
    const ClientId announced = addRegisteredConsole(KV_ZOR_LIST, app(1), 100, 0);
    addRegisteredConsole(KV_EL_LIST, app(3), 101, 0);
    // Set only after registering, so the client fails on the list sent when the remote candidate
    // is withdrawn, not during its own registration.
    client(announced).fails_on_minor = ZOR_LIST_ASYNC;
    FakeClient& reconnection = add(GLOBAL_PEER);
    reconnection.send_fails = true;
    // The number is taken before the call, because the failed send gets the client deleted and the
    // reference must not be used afterwards.
    const ClientId reconnection_id = reconnection.getClientNumber();

    // Two clients are deleted while this call runs, so it must not hold on to registrations or to
    // the peer's connection across a send. It returns normally in spite of both failures.
    global.globalPeerUp(reconnection_id, HIGHER_IP, GlobalConfig::INBOUND_CONNECTION);

    EXPECT_FALSE(manager.isClientAlive(reconnection_id));
    EXPECT_FALSE(manager.isClientAlive(announced));
    // Only the EL registration is left: the remote candidate went with the old link and the local
    // one with its failed send.
    EXPECT_EQ(global.getRegList().size(), 1u);
    EXPECT_EQ(peer(HIGHER_IP)->status, GlobalConfig::WAITING_FOR_CONNECT);
    EXPECT_TRUE(
        traced.traced("QKRVGLCD: Unexpected missing GlobalPeer in sendAsyncToGlobalPeer()"));
}

// A peer can announce no more than a console can have: 512 devices and 512 registrations for
// each peer in the table; what goes beyond is traced and ignored.
TEST_F(PeerTableTest, WhatPeersAnnounceIsBoundedByWhatAConsoleCanHave) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(HIGHER_IP);
    for (unsigned int line = 1; line <= 513; ++line) {
        global.remoteVportUp(peer_client, (HIGHER_IP << 9) | (line & 0x1FF), CSP_CLIENT);
    }
    EXPECT_EQ(peer(HIGHER_IP)->vport_list.size(), 512u);
    char ignored[128];
    std::snprintf(ignored, sizeof(ignored),
                  "QKRVGLCD: remoteVportUp ignored vport %x, peer client = %u has 512 vports "
                  "already.",
                  (HIGHER_IP << 9) | 1, peer_client);
    EXPECT_TRUE(traced.traced(ignored));

    std::vector<RegListRecord> announced;
    for (unsigned int id = 1; id <= 513; ++id) {
        announced.push_back(record(HIGHER_IP, id, app(id), 100, 0, KV_SERVER));
    }
    // All 513 go in one call: the first 512 are kept and only the surplus one is dropped, not the
    // whole batch.
    global.remoteRegUp(announced.data(), static_cast<int>(announced.size()));
    EXPECT_EQ(global.getRegList().size(), GlobalConfig::MAX_REMOTE_REGS_PER_PEER);
    EXPECT_TRUE(
        traced.traced("QKRVGLCD: remoteRegUp ignored a registration of kv_address = a000009, "
                      "that peer holds 512 already."));
}

// Each peer's registrations count against a share of its own: a peer that announces twice its
// share (the whole of what two peers would have together) keeps one share, and another peer
// still has all of its own.
TEST_F(PeerTableTest, OnePeerAtItsRegistrationBoundLeavesAnotherPeersShareUntouched) {
    configurePeers({"10.0.0.3", "10.0.0.9"});
    connectPeer(HIGHER_IP);
    connectPeer(LOWER_IP, GlobalConfig::OUTBOUND_CONNECTION);
    // `first_app` keeps the application addresses of separate batches apart. Within a batch they
    // repeat after 256 ids (1 and 257 both end in 1), so the ids are what tells the records apart.
    auto announce = [this](unsigned int peer_address, unsigned int first_app, size_t count,
                           unsigned int first_id = 1) {
        std::vector<RegListRecord> announced;
        for (unsigned int id = first_id; id < first_id + count; ++id) {
            announced.push_back(
                record(peer_address, id, ipv4(10, 1, first_app, id & 0xFF), 100, 0, KV_SERVER));
        }
        global.remoteRegUp(announced.data(), static_cast<int>(announced.size()));
    };
    auto heldBy = [this](unsigned int peer_address) {
        size_t count = 0;
        for (const RegListRecord& made : global.getRegList()) {
            if (made.kv_address == peer_address) ++count;
        }
        return count;
    };

    // 1024 records are offered. A bound on the total for two peers would take them all and leave
    // the other peer nothing.
    announce(HIGHER_IP, 1, 2 * GlobalConfig::MAX_REMOTE_REGS_PER_PEER);
    EXPECT_EQ(heldBy(HIGHER_IP), GlobalConfig::MAX_REMOTE_REGS_PER_PEER);

    announce(LOWER_IP, 2, GlobalConfig::MAX_REMOTE_REGS_PER_PEER);
    EXPECT_EQ(heldBy(LOWER_IP), GlobalConfig::MAX_REMOTE_REGS_PER_PEER);
    // Checked before the last announcement, so the same trace found at the end can only come from
    // that one.
    EXPECT_FALSE(
        traced.traced("QKRVGLCD: remoteRegUp ignored a registration of kv_address = "
                      "a000003, that peer holds 512 already."));

    // The bound is refused as before, for the peer that reached it only.
    announce(LOWER_IP, 3, 1, 1000);
    // Id 1000 and its application address are both new, so the record is refused for the bound and
    // not as a duplicate.
    EXPECT_EQ(heldBy(LOWER_IP), GlobalConfig::MAX_REMOTE_REGS_PER_PEER);
    EXPECT_TRUE(
        traced.traced("QKRVGLCD: remoteRegUp ignored a registration of kv_address = "
                      "a000003, that peer holds 512 already."));
}

}  // namespace
