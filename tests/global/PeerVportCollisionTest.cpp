// Peers whose vports collide: a vport keeps only the low 23 bits of a console's address, so
// 10.0.0.5 and 10.128.0.5 number their devices alike. Of such consoles one is taken into the
// routing (this console, or the peer whose link came up first); the others are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/PeerCounters.h"
#include "global/GlobalConfigFixture.h"

namespace {

// This console's twin, higher than 10.0.0.5: it would open the link.
constexpr unsigned int TWIN_IP = ipv4(10, 128, 0, 5);
// A twin lower than 10.0.0.5: this console would open the link.
constexpr unsigned int LOWER_TWIN_IP = ipv4(2, 0, 0, 5);
// A peer and its twin.
constexpr unsigned int PEER_IP = ipv4(10, 0, 0, 9);
constexpr unsigned int PEERS_TWIN_IP = ipv4(10, 128, 0, 9);

class PeerVportCollisionTest : public GlobalConfigTest {
  protected:
    using Vports = std::vector<unsigned int>;

    PeerVportCollisionTest() { PeerCounters::resetAllForTest(); }

    // A link from `ip_address` that is refused: its client and the burst it was not sent.
    ClientId refusedLink(unsigned int ip_address) {
        const ClientId id = add(GLOBAL_PEER).getClientNumber();
        EXPECT_THROW(global.globalPeerUp(id, ip_address, GlobalConfig::INBOUND_CONNECTION),
                     IoException);
        EXPECT_TRUE(sentTo(id).empty());
        return id;
    }

    // A pass-through request for `vport`; the message handed back when it was refused.
    MessagePtr routed(unsigned int vport) {
        auto msg = std::make_unique<Message>();
        msg->kvCspPassThroughRequest(vport, 3);
        try {
            global.sendToVport(std::move(msg), 33, vport, CSP_CLIENT);
        } catch (ClientNotFoundException& refused) {
            MessagePtr back = refused.takeMessage();
            EXPECT_NE(back, nullptr);  // the console client answers it with 1003
            return back;
        }
        return nullptr;
    }

    size_t tracedCount(const std::string& prefix) const {
        return traced.messagesStartingWith(prefix).size();
    }

    Vports globalCsps() {
        Message query;
        global.buildQueryGlobalCspResponse(query);
        return words(query);
    }
};

TEST_F(PeerVportCollisionTest, APeerWithThisConsolesVportsIsRefusedItsLinkAndToldOnce) {
    configurePeers({"10.128.0.5", "10.0.0.9"});
    ASSERT_EQ(GlobalConfig::vportBase(TWIN_IP), LOCAL_GLOBAL);

    refusedLink(TWIN_IP);
    refusedLink(TWIN_IP);

    EXPECT_EQ(peer(TWIN_IP)->status, GlobalConfig::WAITING_FOR_CONNECT);
    EXPECT_EQ(peer(TWIN_IP)->client_number, 0u);
    EXPECT_EQ(global.vportRival(*peer(TWIN_IP)), &global.getLocalPeer());
    EXPECT_EQ(global.vportRival(*peer(PEER_IP)), nullptr);
    EXPECT_TRUE(sys_event.events.empty());  // no TolmUp
    EXPECT_EQ(traced.messagesStartingWith("QKRVGLCF: Peer 10.128.0.5"),
              (std::vector<std::string>{
                  "QKRVGLCF: Peer 10.128.0.5 refused: its vports (global part a00) are those of "
                  "this console (10.0.0.5), so its link is refused and nothing is routed to "
                  "it."}));
    EXPECT_EQ(tracedCount("QKRVGLCD: globalPeerUp() Peer Connection from 10.128.0.5 refused"), 2u);
    const PeerCounters& counters = PeerCounters::of(TWIN_IP);
    EXPECT_EQ(counters.links_refused, 2u);
    EXPECT_EQ(counters.last_failure,
              "refused: its vports collide with those of this console (10.0.0.5)");
}

TEST_F(PeerVportCollisionTest, NoLinkIsOpenedToALowerPeerWithThisConsolesVports) {
    configurePeers({"2.0.0.5", "10.0.0.3"});
    ASSERT_EQ(peer(LOWER_TWIN_IP)->status, GlobalConfig::WAITING_TO_CONNECT);

    EXPECT_FALSE(global.mayConnect(*peer(LOWER_TWIN_IP)));
    EXPECT_FALSE(global.mayConnect(*peer(LOWER_TWIN_IP)));
    EXPECT_TRUE(global.mayConnect(*peer(ipv4(10, 0, 0, 3))));
    EXPECT_EQ(tracedCount("QKRVGLCF: Peer 2.0.0.5 refused"), 1u);
}

// One vport has one meaning here: a request for the twin's vport is this console's, refused
// with 1003 when no local device has it, and never forwarded to the twin.
TEST_F(PeerVportCollisionTest, ARequestForTheTwinsVportIsRefusedUnlessALocalDeviceHasIt) {
    configurePeers({"10.128.0.5"});
    const ClientId twin = refusedLink(TWIN_IP);
    const ClientId device = add(CSP_CLIENT).getClientNumber();
    global.localVportUp(device, LOCAL_GLOBAL | 2, CSP_CLIENT, "/dev/ttyS1");
    log.clear();

    const unsigned int twins_vport = GlobalConfig::vportBase(TWIN_IP) | 7;
    EXPECT_NE(routed(twins_vport), nullptr);
    EXPECT_TRUE(log.empty());  // neither the local device nor the twin's link

    EXPECT_EQ(routed(LOCAL_GLOBAL | 2), nullptr);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].to, device);
    EXPECT_TRUE(sentTo(twin).empty());
    EXPECT_EQ(globalCsps(), (Vports{LOCAL_GLOBAL | 2}));
}

TEST_F(PeerVportCollisionTest, OfTwoPeersWithTheSameVportsTheFirstUpIsRoutedToAndTheOtherRefused) {
    configurePeers({"10.0.0.9", "10.128.0.9"});
    const ClientId first = connectPeer(PEER_IP);
    global.remoteVportUp(first, PEER_IP << 9 | 1, CSP_CLIENT);
    EXPECT_TRUE(traced.traced(
        "QKRVGLCF: Peer 10.128.0.9 refused: its vports (global part 1200) are those of 10.0.0.9, "
        "so its link is refused and nothing is routed to it."));

    const ClientId second = refusedLink(PEERS_TWIN_IP);
    EXPECT_EQ(global.vportRival(*peer(PEERS_TWIN_IP)), peer(PEER_IP));
    EXPECT_EQ(globalCsps(), (Vports{PEER_IP << 9 | 1}));

    log.clear();
    EXPECT_EQ(routed(PEERS_TWIN_IP << 9 | 1), nullptr);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].to, first);
    EXPECT_EQ(log[0].message.getMessageType(), KV_REQUEST_MSG);
    EXPECT_TRUE(sentTo(second).empty());

    // Once the first has gone, the other may come up, and is then the one routed to.
    manager.deleteClient(first);
    const ClientId later = connectPeer(PEERS_TWIN_IP);
    EXPECT_TRUE(
        traced.traced("QKRVGLCF: Peer 10.128.0.9 no longer refused: 10.0.0.9, whose "
                      "vports it shares, is gone."));
    EXPECT_EQ(global.vportRival(*peer(PEER_IP)), peer(PEERS_TWIN_IP));
    EXPECT_EQ(routed(PEER_IP << 9 | 1), nullptr);
    EXPECT_EQ(log.back().to, later);
}

// A link being made to the twin has already brought announcements; the twin that comes up
// first makes it go, and what it brought goes with it.
TEST_F(PeerVportCollisionTest, APendingLinkOfATwinIsLetGoWhenTheOtherComesUp) {
    const unsigned int lower = ipv4(10, 0, 0, 3), lower_twin = ipv4(10, 128, 0, 3);
    // 10.128.0.3 is higher than this console: its record is made pending by hand, as for a
    // link this console opened.
    configurePeers({"10.0.0.3", "10.128.0.3"});
    const ClientId pending = add(GLOBAL_PEER).getClientNumber();
    peer(lower_twin)->client_number = pending;
    peer(lower_twin)->status = GlobalConfig::CONNECTION_PENDING;
    global.remoteVportUp(pending, lower_twin << 9 | 1, CSP_CLIENT);
    ASSERT_EQ(peer(lower_twin)->vport_list.size(), 1u);

    connectPeer(lower, GlobalConfig::OUTBOUND_CONNECTION);

    EXPECT_FALSE(manager.isClientAlive(pending));
    EXPECT_EQ(peer(lower_twin)->client_number, 0u);
    EXPECT_EQ(peer(lower_twin)->status, GlobalConfig::WAITING_TO_CONNECT);
    EXPECT_TRUE(peer(lower_twin)->vport_list.empty());
    EXPECT_FALSE(global.mayConnect(*peer(lower_twin)));
    EXPECT_EQ(PeerCounters::of(lower_twin).links_refused, 1u);
    EXPECT_EQ(PeerCounters::of(lower_twin).last_failure,
              "refused: its vports collide with those of 10.0.0.3");
}

TEST_F(PeerVportCollisionTest, APeerLinkedBeforeThisConsoleTookItsTwinAddressIsLetGo) {
    configurePeers({"10.0.0.9"});
    const ClientId linked = connectPeer(PEER_IP);

    global.localAddressUpdate(PEERS_TWIN_IP, "10.128.0.9");
    configurePeers({"10.0.0.9", "10.128.0.9"});

    EXPECT_FALSE(manager.isClientAlive(linked));
    EXPECT_EQ(peer(PEER_IP)->client_number, 0u);
    EXPECT_EQ(global.vportRival(*peer(PEER_IP)), &global.getLocalPeer());
    EXPECT_EQ(sys_event.events.back(), "TolmDown 10.0.0.9");
}

// Should two twins ever both be up, neither is routed to nor listed.
TEST_F(PeerVportCollisionTest, TwoTwinsUpAtOnceAreNeitherRoutedToNorListed) {
    configurePeers({"10.0.0.9", "10.128.0.9"});
    const ClientId first = connectPeer(PEER_IP);
    global.remoteVportUp(first, PEER_IP << 9 | 1, CSP_CLIENT);
    const ClientId second = add(GLOBAL_PEER).getClientNumber();
    peer(PEERS_TWIN_IP)->client_number = second;
    peer(PEERS_TWIN_IP)->status = GlobalConfig::INBOUND_CONNECTION;
    log.clear();

    EXPECT_NE(routed(PEER_IP << 9 | 1), nullptr);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(globalCsps().empty());
    EXPECT_TRUE(traced.traced("QKRVGLCD: sendToVport() refused vport " + hex(PEER_IP << 9 | 1) +
                              ": peer 10.0.0.9 collides with 10.128.0.9"));
}

// A console numbers its devices from its own address: a vport another console would own is
// not believed, whether this console's own or a third one's.
TEST_F(PeerVportCollisionTest, APeersAnnouncementOfAnotherConsolesVportIsIgnored) {
    configurePeers({"10.0.0.3", "10.0.0.9"});
    const ClientId linked = connectPeer(PEER_IP);
    const ClientId server = addRegisteredConsole(KV_SERVER, ipv4(10, 0, 1, 1));
    log.clear();

    global.remoteVportUp(linked, LOCAL_GLOBAL | 1, CSP_CLIENT);
    global.remoteVportUp(linked, ipv4(10, 0, 0, 3) << 9 | 1, BPA_CLIENT);

    EXPECT_TRUE(peer(PEER_IP)->vport_list.empty());
    EXPECT_TRUE(sentTo(server).empty());
    EXPECT_TRUE(traced.traced("QKRVGLCF: remoteVportUp ignored vport " + hex(LOCAL_GLOBAL | 1) +
                              " of 10.0.0.9: a console announces the vports of its own address "
                              "only (1200)."));
}

}  // namespace
