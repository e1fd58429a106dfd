#include <array>
#include <map>

#include "local/LcedConfigFixture.h"
#include "support/Undelivered.h"

namespace {

using Slots = std::array<unsigned int, 2>;

// ---- Redundant paths ----

TEST_F(LcedConfigTest, SecondPathInheritsRegistrationsWithoutNewCecNotification) {
    // The daemon registers before any path is up, so it has no catch-up to receive and its
    // messages are just the live announcements: one for the first path and none for the second.
    const ClientId cim_daemon = daemon();
    pathUp(CEC_A, 3);
    const ClientId handler = eventHandler(CEC_A);
    const ClientId provider = cimProvider(CEC_A);
    const ClientId window = vconWindow(CEC_A, 7);

    pathUp(CEC_A, 4);

    const LcedConfig::CspRecord& second = lced.cspRecord(vportAt(4));
    EXPECT_EQ(second.mtms, CEC_A);
    EXPECT_EQ(second.event_handler, (Slots{handler, 0}));
    EXPECT_EQ(second.cim_provider, (Slots{provider, 0}));
    EXPECT_EQ(second.vcon_session[7], window);
    // The newest path goes to the front of the list, which is the order sendToCec() tries them in.
    EXPECT_EQ(lced.mtmsMap().at(CEC_A), (LcedConfig::VportList{vportAt(4), vportAt(3)}));
    EXPECT_EQ(sentTo(cim_daemon), (std::vector<std::string>{newCec(CEC_A)}));
    const std::string vport = hexText(vportAt(4));
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(handler) + ", Event Handler for " +
                       CEC_A + ", connection = 0, now has redundant path on vport " + vport + "."));
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(provider) + ", CIM Provider for " +
                       CEC_A + ", connection = 0, now has redundant path on vport " + vport + "."));
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(window) + ", VCON Window for " +
                       CEC_A + ", connection = 7, now has redundant path on vport " + vport + "."));
}

// The windows of the first and last partitions pass to a second path, and come back from the
// orphan list, as any other partition's.
TEST_F(LcedConfigTest, WindowsOfEveryPartitionPassToASecondPathAndBackFromTheOrphanList) {
    const ClientId first_path = pathUp(CEC_A, 3);
    std::map<unsigned char, ClientId> windows;
    for (unsigned char lpar : {0, 7, 255}) windows[lpar] = vconWindow(CEC_A, lpar);

    const ClientId second_path = pathUp(CEC_A, 4);
    for (const auto& [lpar, window] : windows) {
        EXPECT_EQ(lced.cspRecord(vportAt(4)).vcon_session[lpar], window) << int{lpar};
    }

    manager.deleteClient(first_path);
    manager.deleteClient(second_path);
    pathUp(CEC_A, 9);
    for (const auto& [lpar, window] : windows) {
        EXPECT_EQ(lced.cspRecord(vportAt(9)).vcon_session[lpar], window) << int{lpar};
    }
    EXPECT_TRUE(lced.orphans().empty());
}

// The handler registers while both paths are up and must land on both records; otherwise losing
// one path could cost it its events.
TEST_F(LcedConfigTest, LosingOneOfTwoPathsClearsOnlyThatPath) {
    pathUp(CEC_A, 3);
    const ClientId second_path = pathUp(CEC_A, 4);
    const ClientId handler = eventHandler(CEC_A);

    manager.deleteClient(second_path);

    EXPECT_EQ(lced.cspRecord(vportAt(4)).event_handler, (Slots{0, 0}));
    EXPECT_EQ(lced.cspRecord(vportAt(4)).mtms, "");
    EXPECT_EQ(lced.cspRecord(vportAt(3)).event_handler, (Slots{handler, 0}));
    EXPECT_EQ(lced.mtmsMap().at(CEC_A), (LcedConfig::VportList{vportAt(3)}));
    EXPECT_TRUE(lced.orphans().empty());
    EXPECT_TRUE(sentTo(handler).empty()) << "no no-connection notice while a path remains";
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(handler) + ", Event Handler for " +
                       CEC_A + ", connection = 0, has lost a redundant path on vport " +
                       hexText(vportAt(4)) + "."));

    lced.sendToEventHandler(packet("80 00 00 00 08 05 00 00 00 01 08"), vportAt(3));
    EXPECT_EQ(sentTo(handler),
              (std::vector<std::string>{"00 0B 80 00 00 00 08 05 00 00 00 01 08"}));
}

// ---- Losing every path, and the orphan list ----

TEST_F(LcedConfigTest, LastPathLostParksRegistrationsUntilTheCecReturns) {
    const ClientId path = pathUp(CEC_A, 3);
    const ClientId first = eventHandler(CEC_A);
    const ClientId second = eventHandler(CEC_A);
    const ClientId provider = cimProvider(CEC_A);
    const ClientId window = vconWindow(CEC_A, 2);

    manager.deleteClient(path);

    EXPECT_EQ(sentTo(first), (std::vector<std::string>{NO_CONNECTION}));
    EXPECT_EQ(sentTo(second), (std::vector<std::string>{NO_CONNECTION}));
    EXPECT_TRUE(sentTo(provider).empty()) << "CIM providers never receive events";
    EXPECT_EQ(lced.mtmsMap().count(CEC_A), 0u);
    EXPECT_EQ(lced.cspRecord(vportAt(3)).event_handler, (Slots{0, 0}));
    ASSERT_EQ(lced.orphans().size(), 1u);
    // Usable just until pathUp() below, which takes the record off the list.
    const LcedConfig::CspRecord& orphan = lced.orphans().front();
    EXPECT_EQ(orphan.mtms, CEC_A);
    EXPECT_EQ(orphan.event_handler, (Slots{first, second}));
    EXPECT_EQ(orphan.cim_provider, (Slots{provider, 0}));
    EXPECT_EQ(orphan.vcon_session[2], window);
    EXPECT_TRUE(traced("QKRVLCCD: cspClientDown() adding record to orphan_list."));

    // The CEC comes back on another line.
    const ClientId cim_daemon = daemon();
    // Vport part 9 differs from the lost 3, so the record has to be matched by mtms. With no path
    // left the CEC counts as new again, hence the announcement that a redundant path doesn't
    // cause.
    pathUp(CEC_A, 9);

    const LcedConfig::CspRecord& restored = lced.cspRecord(vportAt(9));
    EXPECT_EQ(restored.event_handler, (Slots{first, second}));
    EXPECT_EQ(restored.cim_provider, (Slots{provider, 0}));
    EXPECT_EQ(restored.vcon_session[2], window);
    EXPECT_TRUE(lced.orphans().empty());
    EXPECT_EQ(sentTo(cim_daemon), (std::vector<std::string>{newCec(CEC_A)}));
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(second) + ", Event Handler for " +
                       CEC_A + ", connection = 1, restored from orphan_list."));
}

TEST_F(LcedConfigTest, RestoredRegistrationKeepsItsConnectionNumber) {
    const ClientId path = pathUp(CEC_A, 3);
    const ClientId first = eventHandler(CEC_A);
    const ClientId second = eventHandler(CEC_A);
    manager.deleteClient(first);  // resigns: connection 0 is free, 1 still taken
    manager.deleteClient(path);

    pathUp(CEC_A, 3);

    // The survivor isn't moved down to connection 0: it was parked as {0, second} and comes back
    // in the same place.
    EXPECT_EQ(lced.cspRecord(vportAt(3)).event_handler, (Slots{0, second}));
}

TEST_F(LcedConfigTest, LastPathLostWithNothingRegisteredAddsNoOrphan) {
    const ClientId path = pathUp(CEC_A, 3);
    manager.deleteClient(path);

    EXPECT_TRUE(lced.orphans().empty());
    EXPECT_TRUE(traced("QKRVLCCD: cspClientDown() no orphans to add to orphan_list."));
    EXPECT_TRUE(traced("QKRVLCCD: No Event Handler for CEC " + CEC_A + ", message dropped."));
}

TEST_F(LcedConfigTest, ResignWhileUnreachableEmptiesAndRemovesTheOrphanRecord) {
    const ClientId path = pathUp(CEC_A, 3);
    const ClientId first = eventHandler(CEC_A);
    const ClientId second = eventHandler(CEC_A);
    manager.deleteClient(path);

    // With the CEC out of the path map, the resignation reports that and clears the slot in the
    // orphan record instead. The record stays while the other handler is still in it and goes with
    // the last one.
    manager.deleteClient(first);
    ASSERT_EQ(lced.orphans().size(), 1u);
    EXPECT_EQ(lced.orphans().front().event_handler, (Slots{0, second}));
    EXPECT_TRUE(
        traced("QKRVLCCD: resignEventHandler() could not find mtms " + CEC_A + " in mtms_map."));
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(first) + ", Event Handler for " +
                       CEC_A + ", connection = 0, gone offline, removed from orphan_list."));

    manager.deleteClient(second);
    EXPECT_TRUE(lced.orphans().empty());
    EXPECT_TRUE(traced("QKRVLCCD: Removing empty orphan record, mtms = " + CEC_A));
}

TEST_F(LcedConfigTest, ConnectionGoneDuringTheNoConnectionNoticeIsNotParked) {
    const ClientId path = pathUp(CEC_A, 3);
    // One connection registered both as event handler and as a window; its close resigns both.
    FakeClient& both = add(LCED_CLIENT);
    const ClientId id = both.getClientNumber();
    lced.registerEventHandler(CEC_A, id);
    lced.registerVconWindow(CEC_A, id, 5, 1);
    both.on_close = [this, id] {
        lced.resignEventHandler(CEC_A, id);
        lced.resignVconWindow(CEC_A, id, 5, 1);
    };
    both.send_fails = true;

    // Deleting the path sends the no-connection notice, whose failure deletes this connection,
    // whose on_close resigns both registrations, all inside cspClientDown(). Parking the
    // registrations as they stood before the notice would leave a dead id in the orphan list, as
    // handler and as window.
    manager.deleteClient(path);

    EXPECT_FALSE(manager.isClientAlive(id));
    EXPECT_TRUE(lced.orphans().empty());
    EXPECT_TRUE(
        traced("QKRVLCCD: Event Handler for CEC " + CEC_A + ", gone offline, message dropped."));
}

// ---- Vport renumbering ----

TEST_F(LcedConfigTest, VportUpdateRenumbersRecordAndPathList) {
    pathUp(CEC_A, 3);
    pathUp(CEC_A, 4);
    const unsigned int renumbered = (((10u << 24) | 9u) << 9) | 3;

    lced.cspClientVportUpdate(vportAt(3), renumbered);

    EXPECT_EQ(lced.cspRecord(renumbered).vport, renumbered);
    // The renumbered entry keeps its place behind vport part 4, so renumbering doesn't make a path
    // the newest.
    EXPECT_EQ(lced.mtmsMap().at(CEC_A), (LcedConfig::VportList{vportAt(4), renumbered}));

    // The old number is now stale: the record already holds the new one and the list no longer has
    // the old, so the repeat leaves a trace for each mismatch and doesn't throw.
    lced.cspClientVportUpdate(vportAt(3), renumbered);
    EXPECT_TRUE(
        traced("QKRVLCCD: cspClientVportUpdate() did not find expected vport number in csp_table " +
               hexText(renumbered) + " != " + hexText(vportAt(3))));
    EXPECT_TRUE(traced("QKRVLCCD: cspClientVportUpdate() could not find vport " +
                       hexText(vportAt(3)) + " in mtms_map vport_list."));
}

// ---- Requests to a CEC ----

TEST_F(LcedConfigTest, RequestGoesToNewestPathWithTheRequesterAsSource) {
    const ClientId older = pathUp(CEC_A, 3);
    const ClientId newer = pathUp(CEC_A, 4);
    MessagePtr request = packet("80 00 00 00 00 01 01 02");

    lced.sendToCec(std::move(request), 77, CEC_A);

    ASSERT_NE(lastTo(newer), nullptr);
    EXPECT_EQ(lastTo(newer)->message.getSourceClient(), 77u);
    EXPECT_TRUE(sentTo(older).empty());
}

TEST_F(LcedConfigTest, RequestFallsBackWhenNewestPathClientIsGone) {
    const ClientId older = pathUp(CEC_A, 3);
    const ClientId newer = pathUp(CEC_A, 4);
    client(newer).on_close = nullptr;  // gone without a down notification: its id is stale
    manager.deleteClient(newer);
    MessagePtr request = packet("80 00 00 00 00 01 01 02");

    // The path list still holds part 4 at its front, so the walk meets a missing client first. The
    // request must survive that attempt to be sent on part 3.
    lced.sendToCec(std::move(request), 77, CEC_A);

    EXPECT_EQ(sentTo(older), (std::vector<std::string>{"80 00 00 00 00 01 01 02"}));
    EXPECT_TRUE(traced("QKRVLCCD: sendToCec() caught ClientNotFoundException for mtms = " + CEC_A +
                       ", vport = " + hexText(vportAt(4))));
}

// The failed send deletes the path's client; its down notification edits the very list the
// walk is on.
TEST_F(LcedConfigTest, RequestSurvivesAPathDeletedByTheFailedSend) {
    const ClientId older = pathUp(CEC_A, 3);
    const ClientId newer = pathUp(CEC_A, 4);
    client(newer).send_fails = true;
    MessagePtr request = packet("80 00 00 00 00 01 01 02");

    // The failed send throws the message back in an IoException, the client is deleted, and its
    // on_close takes part 4 out of the list, turning {4, 3} into {3} in mid-walk. The walk must
    // still reach part 3 exactly once, with the message intact.
    lced.sendToCec(std::move(request), 77, CEC_A);

    EXPECT_FALSE(manager.isClientAlive(newer));
    EXPECT_EQ(lced.mtmsMap().at(CEC_A), (LcedConfig::VportList{vportAt(3)}));
    EXPECT_EQ(sentTo(older), (std::vector<std::string>{"80 00 00 00 00 01 01 02"}));
}

TEST_F(LcedConfigTest, RequestWithNoPathLeftStaysTheCallers) {
    const ClientId only = pathUp(CEC_A, 3);
    client(only).send_fails = true;
    MessagePtr request = packet("80 00 00 00 00 01 01 02");

    // The lambda gives request away, and the assignment takes back what undeliveredBy() recovered.
    // The bytes must be those that went in, and losing the one path also removes the CEC's map
    // entry.
    request = undeliveredBy([&] { lced.sendToCec(std::move(request), 77, CEC_A); });
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(wireOf(*request), "80 00 00 00 00 01 01 02");
    EXPECT_EQ(lced.mtmsMap().count(CEC_A), 0u);
    EXPECT_TRUE(traced("QKRVLCCD: sendToCec() throwing ClientNotFoundException for mtms = " +
                       CEC_A + ", no vports available to CEC."));

    request = undeliveredBy([&] { lced.sendToCec(std::move(request), 77, ""); });
    EXPECT_NE(request, nullptr) << "a connection that never registered names no CEC";
}

// ---- Events ----

TEST_F(LcedConfigTest, EventHandlerThatFailsIsDroppedAndTheOtherStillServed) {
    pathUp(CEC_A, 3);
    const ClientId failing = eventHandler(CEC_A);
    const ClientId working = eventHandler(CEC_A);
    client(failing).send_fails = true;

    // The failure in slot 0 must not use up the event, since slot 1 still needs it. The failing
    // client's resignation then leaves {0, working}, with the other handler's number unchanged.
    lced.sendToEventHandler(packet("80 00 00 00 08 05 00 00 00 01 09"), vportAt(3));

    EXPECT_EQ(sentTo(working),
              (std::vector<std::string>{"00 0B 80 00 00 00 08 05 00 00 00 01 09"}));
    EXPECT_FALSE(manager.isClientAlive(failing));
    EXPECT_EQ(lced.cspRecord(vportAt(3)).event_handler, (Slots{0, working}));
    EXPECT_TRUE(
        traced("QKRVLCCD: Event Handler for CEC " + CEC_A + ", gone offline, message dropped."));
}

// ---- CIM client daemons and power controllers ----

TEST_F(LcedConfigTest, NewDaemonHearsOfEverythingUp) {
    // With no daemon registered these announcements are dropped, which loses nothing: daemon()
    // later triggers a catch-up built from the table. It has one entry per path, so CEC_B appears
    // twice, and the power controller comes last.
    pathUp(CEC_A, 3);
    pathUp(CEC_B, 5);
    pathUp(CEC_B, 6);
    lced.bpaClientUp(vportAt(5));
    EXPECT_TRUE(traced("QKRVLCCD: New CEC Async dropped, no CimClientDaemon, will regenerate."));
    EXPECT_TRUE(traced("QKRVLCCD: New BPA Async dropped, no CimClientDaemon, will be regenerated"));

    const ClientId cim_daemon = daemon();

    Message new_bpa;
    new_bpa.lcedNewBpaAsync(vportAt(5));
    EXPECT_EQ(sentTo(cim_daemon), (std::vector<std::string>{newCec(CEC_A), newCec(CEC_B),
                                                            newCec(CEC_B), wireOf(new_bpa)}));
}

TEST_F(LcedConfigTest, PowerControllerNotificationsReachEveryDaemon) {
    const ClientId first = daemon();
    const ClientId second = daemon();

    // 0x205 goes out low byte first as 05 02 00 00, after CF when the controller comes up and EF
    // when it goes down. The leading 00 05 is the length of those five bytes.
    lced.bpaClientUp(0x205);
    lced.bpaClientDown(0x205);

    const std::vector<std::string> expected{"00 05 CF 05 02 00 00", "00 05 EF 05 02 00 00"};
    EXPECT_EQ(sentTo(first), expected);
    EXPECT_EQ(sentTo(second), expected);
    EXPECT_FALSE(lced.bpaRecord(0x205).online);
}

TEST_F(LcedConfigTest, DaemonRegistrationsRefused) {
    const ClientId first = daemon();
    const ClientId second = daemon();

    // Added without daemon(), whose registration would throw inside the helper. The client exists,
    // so the lack of a free slot is the reason for the refusal.
    FakeClient& third = add(LCED_CLIENT);
    EXPECT_THROW(lced.registerCimClientDaemon(third.getClientNumber()), RegFailException);
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(third.getClientNumber()) +
                       ", could not register asCimClientDaemon, all connections used."));

    // Both slots are still taken, yet the missing client decides which exception is thrown.
    EXPECT_THROW(lced.registerCimClientDaemon(999), ClientNotFoundException);
    EXPECT_TRUE(
        traced("QKRVLCCD: LcedClient 999, could not register asCimClientDaemon, "
               "ClientNotFoundException."));

    lced.registerCimClientDaemon(first);  // again: keeps its slot, takes no other
    EXPECT_EQ(lced.cimClientDaemons(), (Slots{first, second}));
}

TEST_F(LcedConfigTest, DaemonThatFailsLosesItsSlotAndTheOtherIsServed) {
    const ClientId failing = daemon();
    const ClientId working = daemon();
    client(failing).send_fails = true;

    // Announcing this path is what reaches the failing daemon. Its deletion resigns slot 0 during
    // the delivery, and the path must still come up with the other daemon told.
    pathUp(CEC_A, 3);

    EXPECT_EQ(lced.cimClientDaemons(), (Slots{0, working}));
    EXPECT_EQ(sentTo(working), (std::vector<std::string>{newCec(CEC_A)}));
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(failing) +
                       ", CimClientDaemon , gone offline, message dropped."));
}

TEST_F(LcedConfigTest, NotificationNobodyTakesStaysTheCallers) {
    const ClientId only = daemon();
    client(only).send_fails = true;
    MessagePtr notification = std::make_unique<Message>();
    notification->lcedNewBpaAsync(0x205);

    // The announcements made when a path or controller comes up with no daemon are dropped with a
    // trace, but a direct call hands the message back when nobody took it, so the caller ends up
    // owning it again.
    notification = undeliveredBy([&] { lced.sendToCimClientDaemon(std::move(notification)); });
    EXPECT_NE(notification, nullptr);
    EXPECT_TRUE(traced("QKRVLCCT: <-~ LcedConfig::sendToCimClientDaemon()"));
}

}  // namespace
