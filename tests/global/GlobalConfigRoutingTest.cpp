// Vport numbering, routing to vports and clients, device up and down, and the query answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "global/GlobalConfigFixture.h"
#include "support/Undelivered.h"

namespace {

using Vports = std::vector<unsigned int>;

// The tests connect this peer when they need a working one; the address below is configured
// without a connection in the cases that expect a refusal or an empty list.
constexpr unsigned int PEER_IP = ipv4(10, 0, 0, 9);
constexpr unsigned int UNCONNECTED_IP = ipv4(10, 0, 0, 3);

unsigned int localVport(unsigned int port) {
    return LOCAL_GLOBAL | port;
}
unsigned int peerVport(unsigned int port) {
    return PEER_IP << 9 | port;
}

// A console request with a recognisable vport and correlator.
MessagePtr passThrough(unsigned char major, unsigned char minor, unsigned int vport) {
    // The CSP request builder sets up a message with room for three payload bytes; the opcodes are
    // then overwritten, so the same helper also yields responses, BPA requests and queries. The
    // correlator and payload bytes are fixed so that a test can see whether they survive routing.
    auto msg = std::make_unique<Message>();
    msg->kvCspPassThroughRequest(vport, 3);
    msg->kvGetHdrPtr()->major = major;
    msg->kvGetHdrPtr()->minor = minor;
    std::memset(msg->kvGetHdrPtr()->corr, 0xC7, KV_CORRELATOR_SIZE);
    std::memcpy(msg->payload, "\x01\x02\x03", 3);
    return msg;
}

using RoutingTest = GlobalConfigTest;

TEST_F(RoutingTest, LocalDeviceUpAndDownReachServersAndPeersAndTheTable) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    const ClientId server = addRegisteredConsole(KV_SERVER, ipv4(10, 0, 0, 50));
    const ClientId bpa_only = addRegisteredConsole(KV_BPA, ipv4(10, 0, 0, 51));
    const ClientId device = add(CSP_CLIENT).getClientNumber();
    // Connecting and registering may send messages of their own; clearing the log leaves just
    // those caused by the device.
    log.clear();

    global.localVportUp(device, localVport(2), CSP_CLIENT, "/dev/ttyS1");

    // The table is indexed by the vport's low nine bits, so 0xA02 is found at index 2.
    const GlobalConfig::VportRecord& entry = global.getVportTable()[2];
    EXPECT_EQ(entry.vport, localVport(2));
    EXPECT_EQ(entry.client_type, CSP_CLIENT);
    EXPECT_EQ(entry.client_number, device);
    ASSERT_EQ(global.getLocalPeer().vport_list.size(), 1u);
    EXPECT_EQ(global.getLocalPeer().vport_list.front().vport, localVport(2));
    ASSERT_EQ(minorsTo(server), std::vector<int>{CSP_UP_ASYNC});
    EXPECT_EQ(sentTo(server)[0]->kvGetVport(), localVport(2));
    // Registered with KV_BPA alone, this console must not hear of a CSP coming up.
    EXPECT_TRUE(sentTo(bpa_only).empty());
    ASSERT_EQ(minorsTo(peer_client), std::vector<int>{CSP_UP_ASYNC});
    EXPECT_EQ(sentTo(peer_client)[0]->getMessageType(), KV_ASYNC_MSG);
    // The peer's copy carries the mask of the registrations the event is meant for in its trailer.
    EXPECT_EQ(trailerMask(*sentTo(peer_client)[0]), KV_SERVER);
    EXPECT_TRUE(traced.traced("QKRVGLCD: LOCAL_VPORT_UP_CSP client = " + std::to_string(device) +
                              ", vport = " + hex(localVport(2))));

    global.localVportDown(device, localVport(2), CSP_CLIENT, "/dev/ttyS1");

    // The table keeps its size: a device going down resets its slot to client 0 and
    // UNASSIGNED_CLIENT, while the local peer's vport list loses the entry altogether.
    EXPECT_EQ(global.getVportTable()[2].client_number, 0u);
    EXPECT_EQ(global.getVportTable()[2].client_type, UNASSIGNED_CLIENT);
    EXPECT_TRUE(global.getLocalPeer().vport_list.empty());
    // The log was not cleared after the device came up, so both announcements are expected, in
    // order.
    EXPECT_EQ(minorsTo(server), (std::vector<int>{CSP_UP_ASYNC, CSP_DOWN_ASYNC}));
    EXPECT_EQ(minorsTo(peer_client), (std::vector<int>{CSP_UP_ASYNC, CSP_DOWN_ASYNC}));
    // TolmUp comes from connectPeer; clearing the delivery log does not touch the events recorded
    // by sys_event.
    EXPECT_EQ(sys_event.events, (std::vector<std::string>{
                                    "TolmUp 10.0.0.9", "LocCspUp /dev/ttyS1 " + hex(localVport(2)),
                                    "LocCspDown /dev/ttyS1 " + hex(localVport(2))}));
}

TEST_F(RoutingTest, BeforeTheAddressIsKnownTheGlobalPartIsAllOnes) {
    ClientManager other_manager(io_watch);
    // The fixture's own configuration got its address in the constructor, so a second one is
    // needed to see the state before localAddressUpdate.
    GlobalConfig fresh(other_manager, sys_event);

    EXPECT_EQ(fresh.getLocalAddress(), 0xFFFFFFFFu);
    EXPECT_EQ(fresh.getGlobalVport(), GlobalConfig::LOCAL_MASK);
    // 0xFFFFFFFF shifted left by 9 is 0xFFFFFE00, and port 1 makes it 0xFFFFFE01.
    EXPECT_EQ(fresh.getGlobalVport() | 1, 0xFFFFFE01u);
    // One slot for each value of a nine-bit port, 0 to 511.
    EXPECT_EQ(fresh.getVportTable().size(), 512u);
}

TEST_F(RoutingTest, OnlyTheLow23BitsOfTheAddressNameTheConsole) {
    // 10 and 138 differ in the top bit alone, which the shift by 9 drops along with the eight bits
    // below it. Both addresses therefore give 0x010203 << 9 = 0x02040600, and two consoles with
    // such addresses could not be told apart by vport.
    global.localAddressUpdate(ipv4(10, 1, 2, 3), "10.1.2.3");
    const unsigned int ten = global.getGlobalVport();
    global.localAddressUpdate(ipv4(138, 1, 2, 3), "138.1.2.3");
    EXPECT_EQ(global.getGlobalVport(), ten);
    EXPECT_EQ(ten, ipv4(10, 1, 2, 3) << 9);
}

TEST_F(RoutingTest, AddressChangeDropsConsolesAndRenumbersDevicesUnderTheOldAddressFirst) {
    const ClientId console = addRegisteredConsole(KV_ZOR_LIST, ipv4(10, 0, 0, 50));
    // The device client is kept through the address change, which is why this reference can still
    // be read afterwards; the console client is deleted, so it is held by number.
    FakeClient& device = add(CSP_CLIENT);
    ASSERT_EQ(global.getRegList().size(), 1u);

    global.localAddressUpdate(ipv4(10, 1, 2, 3), "10.1.2.3");

    EXPECT_FALSE(manager.isClientAlive(console));
    // Its registration was found under the old address and withdrawn.
    EXPECT_TRUE(global.getRegList().empty());
    // A registered FakeClient calls localRegDown from its destructor. If the new address were
    // stored before the consoles were dropped, the lookup would miss the registration and leave
    // this trace line.
    EXPECT_FALSE(traced.traced("QKRVGLCD: ClientNotFoundException in localRegDown"));
    // Exactly one update is expected, carrying the new address part and the mask that separates it
    // from the port.
    EXPECT_EQ(device.vport_updates, (std::vector<std::pair<unsigned int, unsigned int>>{
                                        {ipv4(10, 1, 2, 3) << 9, GlobalConfig::GLOBAL_MASK}}));
    EXPECT_EQ(global.getLocalAddress(), ipv4(10, 1, 2, 3));
    EXPECT_EQ(global.getLocalPeer().string_address, "10.1.2.3");
    EXPECT_EQ(global.getGlobalVport() + 2, (ipv4(10, 1, 2, 3) << 9) + 2);
}

// Without the check for an unchanged address, this call would drop the console and renumber the
// device as a real change does. The fixture has already set the same address.
TEST_F(RoutingTest, TheSameAddressAgainChangesNothing) {
    const ClientId console = add(KV_CLIENT).getClientNumber();
    FakeClient& device = add(CSP_CLIENT);

    global.localAddressUpdate(LOCAL_IP, "10.0.0.5");

    EXPECT_TRUE(manager.isClientAlive(console));
    EXPECT_TRUE(device.vport_updates.empty());
}

TEST_F(RoutingTest, ALocalRequestGoesToItsDeviceClient) {
    const ClientId device = add(CSP_CLIENT).getClientNumber();
    global.localVportUp(device, localVport(2), CSP_CLIENT, "/dev/ttyS1");
    MessagePtr msg = passThrough(KV_CSP_PASS_THROUGH, CSP_REQUEST, localVport(2));

    // 33 is simply the source number to be stamped on the message; it is not taken from a client
    // added here. The device's own number must end up as the target.
    global.sendToVport(std::move(msg), 33, localVport(2), CSP_CLIENT);

    ASSERT_EQ(sentTo(device).size(), 1u);
    EXPECT_EQ(sentTo(device)[0]->getSourceClient(), 33u);
    EXPECT_EQ(sentTo(device)[0]->getTargetClient(), device);
}

// A line's index is the vport's low 9 bits, so a console reaches lines 256 to 511 as it
// reaches the first ones. One past line 511 the index carries into the address part: that
// vport names the console at the next address, no peer of this one, and is refused.
TEST_F(RoutingTest, AConsoleRequestReachesLines256And511AndNoLinePast511) {
    static_assert((LOCAL_GLOBAL + 512) == (ipv4(10, 0, 0, 6) << 9));
    // Index n holds the client for line n, so the delivery can be tied to one particular device.
    const std::vector<ClientId> devices = deviceOnEveryLine();
    const ClientId console = add(KV_CLIENT).getClientNumber();
    struct Case {
        const char* name;
        unsigned int vport;
        ClientId device;  // 0: refused, the message left with the caller
    };
    // Each case on its own: a failed assertion ends that case only.
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Stays null when the send succeeds; on failure the exception carries the message, and
        // takeMessage hands it back.
        MessagePtr refused;
        try {
            global.sendToVport(passThrough(KV_CSP_PASS_THROUGH, CSP_REQUEST, c.vport), console,
                               c.vport, CSP_CLIENT);
        } catch (ClientNotFoundException& failure) {
            refused = failure.takeMessage();
        }
        if (c.device == 0) {
            // An assertion inside the lambda returns from the lambda, so the remaining cases still
            // run.
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->kvGetVport(), c.vport);
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_EQ(refused, nullptr);
            ASSERT_EQ(log.size(), 1u);
            // Comparing with the exact device catches an index that loses its ninth bit: 256 would
            // turn into 0 and 511 into 255, and both would reach the wrong slot.
            EXPECT_EQ(log[0].to, c.device);
            EXPECT_EQ(log[0].message.getSourceClient(), console);
            EXPECT_EQ(log[0].message.kvGetVport(), c.vport);
        }
    };
    check({"line 256", LOCAL_GLOBAL | 256, devices[256]});
    check({"line 511", LOCAL_GLOBAL | 511, devices[511]});
    check({"one past line 511", LOCAL_GLOBAL + 512, 0});
}

TEST_F(RoutingTest, AVportWithoutAReachableDeviceLeavesTheMessageWithTheCaller) {
    configurePeers({"10.0.0.3"});
    // A power controller on port 1 gives the first case a live device of the wrong type, so the
    // type alone makes the request fail.
    global.localVportUp(add(BPA_CLIENT).getClientNumber(), localVport(1), BPA_CLIENT, "ttyS0");
    FakeClient& broken = add(CSP_CLIENT);
    // FakeClient then throws an IoException holding the message before anything is logged, as a
    // failed write would.
    broken.send_fails = true;
    // The number is saved now because the failed write deletes this client, after which the
    // reference must not be used.
    const ClientId broken_id = broken.getClientNumber();
    global.localVportUp(broken_id, localVport(4), CSP_CLIENT, "ttyS3");

    struct Case {
        const char* name;
        unsigned int vport;
        ClientType type;
    };
    for (const Case& c : {
             Case{"local vport of a power controller asked as a CSP", localVport(1), CSP_CLIENT},
             Case{"local vport with no device", localVport(3), CSP_CLIENT},
             Case{"global part of no configured peer", ipv4(10, 0, 0, 8) << 9 | 1, CSP_CLIENT},
             Case{"configured peer not connected", UNCONNECTED_IP << 9 | 1, CSP_CLIENT},
             Case{"device whose line fails on the write", localVport(4), CSP_CLIENT},
         }) {
        SCOPED_TRACE(c.name);
        MessagePtr msg = passThrough(KV_CSP_PASS_THROUGH, CSP_REQUEST, c.vport);

        // The lambda moves msg into the call, and the assignment puts back the message that the
        // failure returned. If it were lost on the way, msg would be null.
        msg = undeliveredBy([&] { global.sendToVport(std::move(msg), 33, c.vport, c.type); });

        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->kvGetVport(), c.vport);
        // The caller has to answer the request from this message, so its payload must come back as
        // it was sent.
        EXPECT_EQ(msg->payload_len, 3);
        EXPECT_EQ(msg->payload[2], 0x03);
    }
    // The failed write costs the device its client as well, besides returning the message.
    EXPECT_FALSE(manager.isClientAlive(broken_id));
    // The log is not cleared between the cases, so this covers all five of them.
    EXPECT_TRUE(log.empty());
}

TEST_F(RoutingTest, ARemoteRequestGoesToThePeerConnectionAsARequest) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    MessagePtr msg = passThrough(KV_BPA_PASS_THROUGH, BPA_DATA_REQUEST, peerVport(7));
    // The type and header length are blanked so that the checks below can pass only if sendToVport
    // fills them in for the peer connection.
    msg->setMessageType(UNASSIGNED_MSG);
    msg->header_len = 0;

    // Never announced by the peer: the peer answers an unknown vport itself.
    global.sendToVport(std::move(msg), 33, peerVport(7), BPA_CLIENT);

    ASSERT_EQ(sentTo(peer_client).size(), 1u);
    const Message& forwarded = *sentTo(peer_client)[0];
    EXPECT_EQ(forwarded.getMessageType(), KV_REQUEST_MSG);
    EXPECT_EQ(forwarded.header_len, KV_HEADER_SIZE);
    EXPECT_EQ(forwarded.getSourceClient(), 33u);
    EXPECT_EQ(forwarded.kvGetVport(), peerVport(7));
}

TEST_F(RoutingTest, ARequestForAPeerThatIsNotUpIsRefusedAtOnce) {
    for (GlobalConfig::GlobalPeerState state :
         {GlobalConfig::CONNECTION_PENDING, GlobalConfig::WAITING_TO_CONNECT,
          GlobalConfig::WAITING_FOR_CONNECT}) {
        SCOPED_TRACE(state);
        configurePeers({"10.0.0.9"});
        // A connection being made: its client exists, but the peer has not said it is up.
        const ClientId connecting = add(GLOBAL_PEER).getClientNumber();
        // The record is given a live client by hand, leaving the status as the one reason to
        // refuse. If the number alone were tested, the message would go to a connection that is
        // not up.
        peer(PEER_IP)->client_number = connecting;
        peer(PEER_IP)->status = state;
        MessagePtr msg = passThrough(KV_CSP_PASS_THROUGH, CSP_REQUEST, peerVport(7));

        msg = undeliveredBy(
            [&] { global.sendToVport(std::move(msg), 33, peerVport(7), CSP_CLIENT); });

        ASSERT_NE(msg, nullptr);  // still the caller's, to be answered with 1003
        EXPECT_TRUE(sentTo(connecting).empty());
        // The record lets go of the client before the client is deleted, because a FakeClient of
        // type GLOBAL_PEER calls globalPeerDown with its number when it is destroyed.
        peer(PEER_IP)->client_number = 0;
        manager.deleteClient(connecting);
        // An empty configuration removes the peer, so the next state starts with a newly made
        // record.
        configurePeers({});
    }
    EXPECT_TRUE(traced.traced("QKRVGLCD: sendToVport() peer 10.0.0.9 is not up, status = 5"));
}

TEST_F(RoutingTest, TrafficToAPeerTravelsAsRequestOrResponse) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    struct Case {
        unsigned char major;
        unsigned char minor;
        unsigned char expected;
    };
    // The type follows from the opcodes: a pass-through request travels as KV_REQUEST_MSG, while
    // the pass-through response and the query both travel as KV_RESPONSE_MSG.
    for (const Case& c : {Case{KV_CSP_PASS_THROUGH, CSP_REQUEST, KV_REQUEST_MSG},
                          Case{KV_CSP_PASS_THROUGH, CSP_RESPONSE, KV_RESPONSE_MSG},
                          Case{KV_QUERY, QUERY_GLOBAL_IPS_REQUEST, KV_RESPONSE_MSG}}) {
        SCOPED_TRACE(c.minor);
        log.clear();
        // The vport is 0 because sendToClient picks its receiver by client number.
        MessagePtr msg = passThrough(c.major, c.minor, 0);

        global.sendToClient(std::move(msg), 40, peer_client);

        ASSERT_EQ(sentTo(peer_client).size(), 1u);
        EXPECT_EQ(sentTo(peer_client)[0]->getMessageType(), c.expected);
        EXPECT_EQ(sentTo(peer_client)[0]->getSourceClient(), 40u);
    }
}

TEST_F(RoutingTest, WhatAMasterWouldGetIsSharedWithEveryMasterAndListenerOfItsClass) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    const ClientId zor_master = addRegisteredConsole(KV_ZOR_LIST, ipv4(10, 0, 0, 50));
    const ClientId zor_listener = addRegisteredConsole(KV_ZOR_LISTEN, ipv4(10, 0, 0, 51));
    const ClientId el_master = addRegisteredConsole(KV_EL_LIST, ipv4(10, 0, 0, 52));
    // This console holds both master roles, so it shows which class wins when it is the target.
    const ClientId both = addRegisteredConsole(KV_ZOR_MASTER | KV_EL_MASTER, ipv4(10, 0, 0, 53));
    const ClientId plain = addRegisteredConsole(KV_SERVER, ipv4(10, 0, 0, 54));

    struct Case {
        const char* name;
        // The client the message is addressed to. If it holds a master role, the registrations of
        // that class decide who receives the message.
        ClientId target;
        std::vector<ClientId> receivers;
        unsigned int peer_mask;  // 0: the peer hears nothing
    };
    // For the holder of both roles the ZOR class is taken and el_master gets nothing. The plain
    // server registration has no master role, so the message goes to its target and the peer is
    // left out.
    for (const Case& c : {
             Case{"ZOR master", zor_master, {zor_master, zor_listener, both}, 0x60},
             Case{"EL master", el_master, {el_master, both}, 0x180},
             Case{"ZOR before EL for a holder of both",
                  both,
                  {zor_master, zor_listener, both},
                  0x60},
             Case{"no master: delivered directly", plain, {plain}, 0},
         }) {
        SCOPED_TRACE(c.name);
        log.clear();
        MessagePtr msg = passThrough(KV_CSP_PASS_THROUGH, CSP_RESPONSE, localVport(2));
        msg->setMessageType(KV_RESPONSE_MSG);

        global.sendToClient(std::move(msg), 21, c.target);

        std::vector<ClientId> receivers;
        for (const Delivery& delivery : log) {
            // The peer connection is checked separately below, because its copy has another
            // message type.
            if (delivery.to == peer_client) continue;
            receivers.push_back(delivery.to);
            EXPECT_EQ(delivery.message.kvGetMinorOpcode(), CSP_RESPONSE);
            EXPECT_EQ(delivery.message.kvGetHdrPtr()->corr[15], 0xC7);
            // Local receivers get the response as a response; the copy for the peer turns into
            // KV_ASYNC_MSG.
            EXPECT_EQ(delivery.message.getMessageType(), KV_RESPONSE_MSG);
        }
        // Comparing whole vectors also catches a console that is served twice.
        EXPECT_EQ(receivers, c.receivers);
        if (c.peer_mask == 0) {
            EXPECT_TRUE(sentTo(peer_client).empty());
        } else {
            // One copy per peer is enough: its trailer mask names the whole class, 0x60 for ZOR
            // and 0x180 for EL.
            ASSERT_EQ(sentTo(peer_client).size(), 1u);
            EXPECT_EQ(sentTo(peer_client)[0]->getMessageType(), KV_ASYNC_MSG);
            EXPECT_EQ(trailerMask(*sentTo(peer_client)[0]), c.peer_mask);
        }
    }
}

TEST_F(RoutingTest, AResponseForAnUnknownClientStaysWithTheCaller) {
    MessagePtr msg = passThrough(KV_CSP_PASS_THROUGH, CSP_RESPONSE, 0);
    msg = undeliveredBy([&] { global.sendToClient(std::move(msg), 21, 77); });
    ASSERT_NE(msg, nullptr);
    // The target is already written into the message when the lookup fails, so the caller gets it
    // back with 77 and not with its earlier value.
    EXPECT_EQ(msg->getTargetClient(), 77u);
}

TEST_F(RoutingTest, APeersDeviceIsAnnouncedToLocalServersOnly) {
    configurePeers({"10.0.0.3", "10.0.0.9"});
    // A second connected peer is there to show that news from one peer is not passed on to
    // another.
    const ClientId other_peer = connectPeer(ipv4(10, 0, 0, 3), GlobalConfig::OUTBOUND_CONNECTION);
    const ClientId peer_client = connectPeer(PEER_IP);
    const ClientId server = addRegisteredConsole(KV_SERVER, ipv4(10, 0, 0, 50));
    log.clear();
    // Both connections recorded a TolmUp, which would otherwise stand at the front of the expected
    // events.
    sys_event.events.clear();

    global.remoteVportUp(peer_client, peerVport(1), BPA_CLIENT);

    ASSERT_EQ(peer(PEER_IP)->vport_list.size(), 1u);
    // The vport is tied to the peer's connection, since that is the client through which its
    // device is reached.
    EXPECT_EQ(peer(PEER_IP)->vport_list.front().client_number, peer_client);
    ASSERT_EQ(minorsTo(server), std::vector<int>{BPA_UP_ASYNC});
    EXPECT_EQ(sentTo(server)[0]->kvGetVport(), peerVport(1));
    EXPECT_TRUE(sentTo(peer_client).empty());
    EXPECT_TRUE(sentTo(other_peer).empty());
    // This trace prints the client number in hexadecimal, while the one for a local vport prints
    // it in decimal.
    EXPECT_TRUE(traced.traced("QKRVGLCD: REMOTE_VPORT_UP_BPA client = " + hex(peer_client) +
                              ", vport = " + hex(peerVport(1))));

    global.remoteVportDown(peer_client, peerVport(1), BPA_CLIENT);

    EXPECT_TRUE(peer(PEER_IP)->vport_list.empty());
    EXPECT_EQ(minorsTo(server), (std::vector<int>{BPA_UP_ASYNC, BPA_DOWN_ASYNC}));
    // The log has not been cleared since the device came up, so this covers both the up and the
    // down.
    EXPECT_TRUE(sentTo(other_peer).empty());
    EXPECT_EQ(sys_event.events,
              (std::vector<std::string>{"RemBpaUp 10.0.0.9 " + hex(peerVport(1)),
                                        "RemBpaDown 10.0.0.9 " + hex(peerVport(1))}));
}

TEST_F(RoutingTest, RemoteVportChangesThatCannotApplyAreTracedAndIgnored) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    const ClientId server = addRegisteredConsole(KV_SERVER, ipv4(10, 0, 0, 50));
    // One announced vport gives the failing calls something to damage: the list must still have
    // one entry after each of them.
    global.remoteVportUp(peer_client, peerVport(1), CSP_CLIENT);
    log.clear();
    struct Case {
        const char* name;
        // A pointer to member lets up and down calls share one table, as both take a client, a
        // vport and a type.
        void (GlobalConfig::*operation)(unsigned int, unsigned int, ClientType);
        unsigned int client;
        unsigned int vport;
        ClientType type;
        std::string trace;
    };
    // A number 50 above the peer's connection belongs to no configured peer; the trace prints it
    // in decimal.
    const std::string missing_peer = std::to_string(peer_client + 50);
    // Each case has one fault. The downs with an unknown type or from no peer name the vport that
    // was announced, so a missing vport cannot be what stops them.
    for (const Case& c : {
             Case{"up of an unknown type", &GlobalConfig::remoteVportUp, peer_client, peerVport(2),
                  KV_CLIENT, "QKRVGLCD: remoteVportUp unknown client_type = 3"},
             Case{"up from no peer", &GlobalConfig::remoteVportUp, peer_client + 50, peerVport(2),
                  CSP_CLIENT,
                  "QKRVGLCD: remoteVportUp could not find matching global peer for client = " +
                      missing_peer + "."},
             Case{"down of an unknown type", &GlobalConfig::remoteVportDown, peer_client,
                  peerVport(1), LCED_CLIENT, "QKRVGLCD: remoteVportDown unknown client_type = 1"},
             Case{"down from no peer", &GlobalConfig::remoteVportDown, peer_client + 50,
                  peerVport(1), CSP_CLIENT,
                  "QKRVGLCD: remoteVportDown could not find matching global peer."},
             Case{"down of a vport never announced", &GlobalConfig::remoteVportDown, peer_client,
                  peerVport(9), CSP_CLIENT, "QKRVGLCD: remoteVportDown could not find vport."},
         }) {
        SCOPED_TRACE(c.name);
        (global.*c.operation)(c.client, c.vport, c.type);
        EXPECT_TRUE(traced.traced(c.trace));
        EXPECT_EQ(peer(PEER_IP)->vport_list.size(), 1u);
    }
    // The log was cleared after the valid announcement, so none of the five calls may have told
    // the server anything.
    EXPECT_TRUE(sentTo(server).empty());
}

// Queries are answered in place over the request; the table's state: local CSPs on ports 2
// and 3 and a power controller on port 1, a connected peer 10.0.0.9 with one CSP and one power
// controller, a configured but unconnected peer 10.0.0.3.
class QueryTest : public GlobalConfigTest {
  protected:
    void SetUp() override {
        configurePeers({"10.0.0.9", "10.0.0.3"});
        // The remote vports below need this connection's number, because remoteVportUp finds the
        // peer by it.
        const ClientId peer_client = connectPeer(PEER_IP);
        global.localVportUp(add(CSP_CLIENT).getClientNumber(), localVport(2), CSP_CLIENT, "b");
        global.localVportUp(add(BPA_CLIENT).getClientNumber(), localVport(1), BPA_CLIENT, "a");
        global.localVportUp(add(CSP_CLIENT).getClientNumber(), localVport(3), CSP_CLIENT, "c");
        global.remoteVportUp(peer_client, peerVport(4), CSP_CLIENT);
        global.remoteVportUp(peer_client, peerVport(5), BPA_CLIENT);
    }

    // A request as a console sends it, with a vport and correlator the answer must keep.
    static Message request(unsigned char minor, const std::vector<unsigned char>& payload) {
        Message msg;
        msg.kvQueryVportRequest(minor);
        // The answer is built over the request, so this vport and the correlator must still be
        // there afterwards.
        msg.kvGetHdrPtr()->vport = 0x1234;
        std::memset(msg.kvGetHdrPtr()->corr, 0xC7, KV_CORRELATOR_SIZE);
        std::copy(payload.begin(), payload.end(), msg.payload);
        // The length is kept twice, in the message and in its header, and both must describe the
        // replaced payload. The copy above checks no bound; the payloads used here are at most 5
        // bytes long.
        msg.payload_len = static_cast<int>(payload.size());
        msg.kvGetHdrPtr()->length = static_cast<uint16_t>(payload.size());
        return msg;
    }
    static std::vector<unsigned char> address(unsigned int ip_address) {
        std::vector<unsigned char> bytes(4);
        std::memcpy(bytes.data(), &ip_address, 4);
        return bytes;
    }
    static void expectAnswer(const Message& answer, unsigned char minor) {
        EXPECT_EQ(answer.kvGetMajorOpcode(), KV_QUERY);
        EXPECT_EQ(answer.kvGetMinorOpcode(), minor);
        // A response of another size than the request must update the header's length along with
        // payload_len.
        EXPECT_EQ(answer.kvGetHdrPtr()->length, answer.payload_len);
        EXPECT_EQ(answer.kvGetVport(), 0x1234u);
        EXPECT_EQ(answer.kvGetHdrPtr()->corr[0], 0xC7);
        EXPECT_EQ(answer.getMessageType(), KV_RESPONSE_MSG);
        EXPECT_EQ(answer.header_len, KV_HEADER_SIZE);
        EXPECT_EQ(answer.trailer_len, 0);
    }
};

TEST_F(QueryTest, VportQueriesListTheDevicesAskedFor) {
    using Builder = void (GlobalConfig::*)(Message&);
    struct Case {
        const char* name;
        Builder builder;
        unsigned char request_minor;
        std::vector<unsigned char> payload;
        unsigned char answer_minor;
        // For a failure answer this holds the error code instead, since that too is a single
        // 4-byte word.
        Vports vports;
    };
    const Vports local_csps{localVport(2), localVport(3)};
    // A configured peer without a connection gets a normal answer with an empty list, whereas an
    // unknown address gets a failure. The 5-byte payload begins with this console's own address,
    // so its length is what gets it refused. An empty payload is read as address 0, which matches
    // no console.
    for (const Case& c : {
             Case{"local power controllers",
                  &GlobalConfig::buildQueryBpaResponse,
                  QUERY_BPAS_REQUEST,
                  {},
                  QUERY_BPAS_RESPONSE,
                  {localVport(1)}},
             Case{"local CSPs in the order they came up",
                  &GlobalConfig::buildQueryCspResponse,
                  QUERY_CSPS_REQUEST,
                  {},
                  QUERY_CSPS_RESPONSE,
                  local_csps},
             Case{"global CSPs",
                  &GlobalConfig::buildQueryGlobalCspResponse,
                  QUERY_GLOBAL_CSPS_REQUEST,
                  {},
                  QUERY_GLOBAL_CSPS_RESPONSE,
                  {localVport(2), localVport(3), peerVport(4)}},
             Case{"global power controllers",
                  &GlobalConfig::buildQueryGlobalBpaResponse,
                  QUERY_GLOBAL_BPAS_REQUEST,
                  {},
                  QUERY_GLOBAL_BPAS_RESPONSE,
                  {localVport(1), peerVport(5)}},
             Case{"remote CSPs of this console", &GlobalConfig::buildQueryRemoteCspResponse,
                  QUERY_REMOTE_CSPS_REQUEST, address(LOCAL_IP), QUERY_REMOTE_CSPS_RESPONSE,
                  local_csps},
             Case{"remote CSPs of a peer",
                  &GlobalConfig::buildQueryRemoteCspResponse,
                  QUERY_REMOTE_CSPS_REQUEST,
                  address(PEER_IP),
                  QUERY_REMOTE_CSPS_RESPONSE,
                  {peerVport(4)}},
             Case{"remote power controllers of a peer",
                  &GlobalConfig::buildQueryRemoteBpaResponse,
                  QUERY_REMOTE_BPAS_REQUEST,
                  address(PEER_IP),
                  QUERY_REMOTE_BPAS_RESPONSE,
                  {peerVport(5)}},
             Case{"remote CSPs of an unconnected peer",
                  &GlobalConfig::buildQueryRemoteCspResponse,
                  QUERY_REMOTE_CSPS_REQUEST,
                  address(UNCONNECTED_IP),
                  QUERY_REMOTE_CSPS_RESPONSE,
                  {}},
             Case{"remote query of an unknown console",
                  &GlobalConfig::buildQueryRemoteBpaResponse,
                  QUERY_REMOTE_BPAS_REQUEST,
                  address(ipv4(10, 0, 0, 8)),
                  QUERY_REMOTE_BPAS_FAILURE,
                  {KV_INVALID_PAYLOAD}},
             Case{"remote query with a 5-byte payload",
                  &GlobalConfig::buildQueryRemoteCspResponse,
                  QUERY_REMOTE_CSPS_REQUEST,
                  {5, 0, 0, 10, 0},
                  QUERY_REMOTE_CSPS_FAILURE,
                  {KV_INVALID_PAYLOAD}},
             Case{"remote query with no payload asks about 0",
                  &GlobalConfig::buildQueryRemoteCspResponse,
                  QUERY_REMOTE_CSPS_REQUEST,
                  {},
                  QUERY_REMOTE_CSPS_FAILURE,
                  {KV_INVALID_PAYLOAD}},
             Case{"addresses of every configured console",
                  &GlobalConfig::buildQueryGlobalIPResponse,
                  QUERY_GLOBAL_IPS_REQUEST,
                  {},
                  QUERY_GLOBAL_IPS_RESPONSE,
                  {LOCAL_IP, PEER_IP, UNCONNECTED_IP}},
         }) {
        SCOPED_TRACE(c.name);
        Message msg = request(c.request_minor, c.payload);

        (global.*c.builder)(msg);

        expectAnswer(msg, c.answer_minor);
        // words() takes whole 4-byte groups, so an empty payload gives an empty list, as expected
        // for the unconnected peer.
        EXPECT_EQ(words(msg), c.vports);
    }
}

TEST_F(QueryTest, MtmsQueriesAnswerTheConsolesString) {
    global.setLocalTolmMtms("7040-681*0123456");
    struct Case {
        const char* name;
        std::vector<unsigned char> payload;
        unsigned char answer_minor;
        std::string text;  // with its NUL; or the 4 bytes of the error code
    };
    // The failure payload is the error code's four raw bytes, put into a string so that one
    // comparison serves both kinds of answer.
    std::string invalid(4, '\0');
    std::memcpy(invalid.data(), &KV_INVALID_PAYLOAD, 4);
    const auto run = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Message msg = request(QUERY_TOLM_MTMS_REQUEST, c.payload);
        global.buildQueryTolmMTMSResponse(msg);
        expectAnswer(msg, c.answer_minor);
        // The explicit length keeps the terminating NUL and any zero bytes of the error code in
        // the comparison.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(msg.payload), msg.payload_len), c.text);
    };
    // The text is 16 characters long, and the length of 17 takes in its terminating NUL, which is
    // part of the answer.
    run({"this console", address(LOCAL_IP), QUERY_TOLM_MTMS_RESPONSE,
         std::string("7040-681*0123456", 17)});
    // A known peer whose string has not arrived still gets a normal answer: an empty string, sent
    // as its single NUL byte.
    run({"a peer before it sent its MTMS", address(PEER_IP), QUERY_TOLM_MTMS_RESPONSE,
         std::string(1, '\0')});
    run({"an unknown console", address(ipv4(10, 0, 0, 8)), QUERY_TOLM_MTMS_FAILURE, invalid});
    // The first four bytes are the known peer's address, so the extra byte alone leads to the
    // failure.
    run({"a 5-byte payload", {9, 0, 0, 10, 0}, QUERY_TOLM_MTMS_FAILURE, invalid});

    global.setPeerMtms(PEER_IP, "9119-FHA*0000042");

    run({"a peer after it sent its MTMS", address(PEER_IP), QUERY_TOLM_MTMS_RESPONSE,
         std::string("9119-FHA*0000042", 17)});
    EXPECT_TRUE(traced.traced("QKRVGLCD: globalPeerUp() current_address = " + hex(PEER_IP) +
                              ", target_address = " + hex(PEER_IP)));
    global.setLocalTolmMtms("undefined");
}

// This uses the plain fixture because QueryTest configures two peers in its SetUp. The answer is
// then one 4-byte word.
TEST_F(GlobalConfigTest, AConsoleWithoutPeersAnswersItsOwnAddressAlone) {
    Message msg;
    msg.kvQueryIPRequest();

    global.buildQueryGlobalIPResponse(msg);

    EXPECT_EQ(msg.payload_len, 4);
    EXPECT_EQ(words(msg), Vports{LOCAL_IP});
    EXPECT_EQ(msg.kvGetMinorOpcode(), QUERY_GLOBAL_IPS_RESPONSE);
}

TEST_F(GlobalConfigTest, AVportListLongerThanThePayloadHoldsIsCutAt500) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    // 300 local and 200 remote vports make 500, and at 4 bytes each they fill 2000 bytes exactly.
    for (unsigned int port = 1; port <= 300; ++port) {
        // One client number serves all the ports, since the answer lists vports and not clients.
        global.localVportUp(99, localVport(port), CSP_CLIENT, "tty");
    }
    for (unsigned int port = 1; port <= 200; ++port) {
        global.remoteVportUp(peer_client, peerVport(port), CSP_CLIENT);
    }
    const std::string cut = "QKRVGLCF: vport list cut to the first 500 vports that fit the payload";

    Message exactly_full;
    exactly_full.kvQueryVportRequest(QUERY_GLOBAL_CSPS_REQUEST);
    global.buildQueryGlobalCspResponse(exactly_full);

    EXPECT_EQ(exactly_full.payload_len, 2000);
    // This has to be checked before the next vport is added, because the longer list leaves the
    // trace line.
    EXPECT_FALSE(traced.traced(cut));

    // The 501st vport would need 2004 bytes, so it is the one left out.
    global.remoteVportUp(peer_client, peerVport(201), CSP_CLIENT);
    Message too_long;
    too_long.kvQueryVportRequest(QUERY_GLOBAL_CSPS_REQUEST);
    global.buildQueryGlobalCspResponse(too_long);

    EXPECT_EQ(too_long.payload_len, 2000);
    EXPECT_EQ(too_long.kvGetHdrPtr()->length, 2000);
    const Vports listed = words(too_long);
    EXPECT_EQ(listed.front(), localVport(1));
    // Local vports fill indexes 0 to 299 and the peer's ports 1 to 200 fill 300 to 499, so the
    // last entry is port 200 and port 201 is missing.
    EXPECT_EQ(listed[299], localVport(300));
    EXPECT_EQ(listed.back(), peerVport(200));
    EXPECT_TRUE(traced.traced(cut));
}

}  // namespace
