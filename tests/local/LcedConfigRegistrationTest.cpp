/*
 * Checks how clients come to be recorded against a CEC's paths and how those records are emptied
 * again. A test brings up one or more paths, registers clients through lced, then compares three
 * views of the result: the record kept for each vport, the bytes sent to a client, and the trace
 * text. Event handlers and CIM providers share one parameterised suite, while the VCON tests go
 * from registration through replacement and close answers to console output. Order matters in the
 * VCON tests: log.clear() cuts set-up traffic off from the traffic under test, and a close request
 * sent earlier changes how a later close report is taken.
 */
#include <array>

#include "local/LcedConfigFixture.h"

namespace {

using Slots = std::array<unsigned int, 2>;
using Wires = std::vector<std::string>;

// ---- Event handlers and CIM providers: the two kinds work alike ----

struct SlotKindCase {
    // Ends up in the test name through the lambda given to INSTANTIATE_TEST_SUITE_P, so it must
    // differ between rows and hold just letters, digits and underscores.
    const char* name;
    // A call through this pointer needs its own parentheses, as in
    // (lced.*GetParam().registerFor)(mtms, id), because a function call binds tighter than .*
    // does.
    void (LcedConfig::*registerFor)(const LcedConfig::Mtms&, const unsigned int&);
    void (LcedConfig::*resignFrom)(const LcedConfig::Mtms&, const unsigned int&);
    // Applied to a CspRecord, this picks out the two-entry array of the kind under test, so the
    // test bodies compare slots without naming the kind.
    Slots LcedConfig::CspRecord::*slots;
    const char* word;       // as the traces name the kind
    const char* operation;  // as the "could not find" trace names the register operation
};

// A further kind needs just a row here, provided its functions share these signatures and its
// slots are an array of two client numbers.
const SlotKindCase SLOT_KIND_CASES[] = {
    {"event_handler", &LcedConfig::registerEventHandler, &LcedConfig::resignEventHandler,
     &LcedConfig::CspRecord::event_handler, "Event Handler", "registerEventHandler"},
    {"cim_provider", &LcedConfig::registerCimProvider, &LcedConfig::resignCimProvider,
     &LcedConfig::CspRecord::cim_provider, "CIM Provider", "registerCimProvider"},
};

// Ties the fixture to one row of the table, so each test body below runs once per kind.
class SlotKindTest : public LcedConfigTest, public ::testing::WithParamInterface<SlotKindCase> {
  protected:
    // Makes a new client on each call, so two calls take two slots. An exception from the
    // registration passes straight through, which is why the refusal tests create their client
    // first and call registerFor themselves.
    ClientId registered(const std::string& mtms) {
        const ClientId id = add(LCED_CLIENT).getClientNumber();
        (lced.*GetParam().registerFor)(mtms, id);
        return id;
    }
    // Takes an existing client number, unlike registered(), so that a repeated registration can be
    // tested.
    void registerAgain(ClientId id, const std::string& mtms) {
        (lced.*GetParam().registerFor)(mtms, id);
    }
    // Gives a reference into the record itself rather than a copy: the withdrawal test below
    // writes through it and expects later calls to see the change.
    const Slots& slotsAt(unsigned int local) {
        return lced.cspRecord(vportAt(local)).*GetParam().slots;
    }
    std::string word() const { return GetParam().word; }
};

INSTANTIATE_TEST_SUITE_P(Kinds, SlotKindTest, ::testing::ValuesIn(SLOT_KIND_CASES),
                         [](const auto& info) { return info.param.name; });

// Two clients fill the array in order on both paths: the first at index 0, the second at index 1.
// The connection number in the trace is that index, hence 1 for the second client.
TEST_P(SlotKindTest, RegisteredOnEveryPathAtTheFirstFreeConnection) {
    pathUp(CEC_A, 3);
    pathUp(CEC_A, 4);

    const ClientId first = registered(CEC_A);
    const ClientId second = registered(CEC_A);

    EXPECT_EQ(slotsAt(3), (Slots{first, second}));
    EXPECT_EQ(slotsAt(4), (Slots{first, second}));
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(second) + ", registered as " +
                       word() + " for " + CEC_A + ", vport = " + hexText(vportAt(3)) +
                       ", connection = 1."));
}

TEST_P(SlotKindTest, ThirdRegistrationRefused) {
    pathUp(CEC_A, 3);
    registered(CEC_A);
    registered(CEC_A);

    const ClientId third = add(LCED_CLIENT).getClientNumber();
    // Both slots are taken, so the third client must be turned away with an exception rather than
    // displace one of the holders.
    EXPECT_THROW((lced.*GetParam().registerFor)(CEC_A, third), RegFailException);
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(third) +
                       ", could not register as " + word() + " for " + CEC_A +
                       ", all connections used."));
}

TEST_P(SlotKindTest, UnknownCecRefused) {
    // No path has been brought up, so CEC_A has no entry in mtms_map and the lookup fails before
    // slots matter.
    const ClientId id = add(LCED_CLIENT).getClientNumber();
    EXPECT_THROW((lced.*GetParam().registerFor)(CEC_A, id), ClientNotFoundException);
    EXPECT_TRUE(traced(std::string("QKRVLCCD: ") + GetParam().operation +
                       "() could not find mtms " + CEC_A + " in mtms_map."));
}

// Paths can disagree: a delivery that finds a connection gone clears it on that path only.
TEST_P(SlotKindTest, RefusalOnALaterPathIsWithdrawnFromTheEarlierOnes) {
    pathUp(CEC_A, 3);
    pathUp(CEC_A, 4);  // the newest path, walked first
    const ClientId stale = registered(CEC_A);
    const ClientId kept = registered(CEC_A);
    manager.deleteClient(stale);  // gone without resigning
    // Only the newest path learns of it, as a failed delivery there would clear it.
    auto& newest = const_cast<Slots&>(slotsAt(4));
    // Zero marks a free slot. From here path 4 reads {0, kept} while path 3 still reads {stale,
    // kept}, so the same registration can succeed on one and fail on the other.
    newest[0] = 0;

    const ClientId late = add(LCED_CLIENT).getClientNumber();
    // Path 4 is walked first and gives its free slot 0 to the late client; path 3 is full and
    // refuses. The entry on path 4 then has to be taken back, or the client would be half
    // registered after an exception. That is the "1 earlier paths" in the trace.
    EXPECT_THROW((lced.*GetParam().registerFor)(CEC_A, late), RegFailException);

    EXPECT_EQ(slotsAt(4), (Slots{0, kept}));
    // The refusal leaves path 3 as it was, including the number of the client that no longer
    // exists.
    EXPECT_EQ(slotsAt(3), (Slots{stale, kept}));
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(late) +
                       ", refused registration for " + CEC_A + " withdrawn from 1 earlier paths."));
}

TEST_P(SlotKindTest, SameConnectionRegisteringAgainKeepsOneSlot) {
    pathUp(CEC_A, 3);
    const ClientId id = registered(CEC_A);

    // If the repeat were not recognised, it would take the next free slot and leave {id, id},
    // using up the room for a second client.
    registerAgain(id, CEC_A);

    EXPECT_EQ(slotsAt(3), (Slots{id, 0}));
}

TEST_P(SlotKindTest, ResignClearsEveryPath) {
    pathUp(CEC_A, 3);
    pathUp(CEC_A, 4);
    // The only client on both paths, so it sits at index 0, which is the connection number the
    // trace below expects.
    const ClientId id = registered(CEC_A);

    (lced.*GetParam().resignFrom)(CEC_A, id);

    EXPECT_EQ(slotsAt(3), (Slots{0, 0}));
    EXPECT_EQ(slotsAt(4), (Slots{0, 0}));
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(id) + ", " + word() + " for " +
                       CEC_A + ", vport " + hexText(vportAt(3)) +
                       ", connection = 0, gone offline, removed from csp_table"));
}

// ---- VCON windows: registration ----

TEST_F(LcedConfigTest, VconRegistrationsRefused) {
    // With the path up, the first refusal can come only from session number 2, and the second only
    // from CEC_B having no path.
    pathUp(CEC_A, 3);
    const ClientId id = add(LCED_CLIENT).getClientNumber();

    EXPECT_THROW(lced.registerVconWindow(CEC_A, id, 3, 2), ClientNotFoundException);
    EXPECT_TRUE(
        traced("QKRVLCCD: Registration request for VCON session_number != 1, unsupported."));
    EXPECT_THROW(lced.registerVconWindow(CEC_B, id, 3, 1), ClientNotFoundException);
    EXPECT_TRUE(
        traced("QKRVLCCD: registerVconWindow() could not find mtms " + CEC_B + " in mtms_map."));
    // Neither refused call may leave a client number behind in the entry for partition 3.
    EXPECT_EQ(lced.cspRecord(vportAt(3)).vcon_session[3], 0u);
}

TEST_F(LcedConfigTest, VconWindowRegisteredOnEveryPath) {
    pathUp(CEC_A, 3);
    pathUp(CEC_A, 4);

    const ClientId window = vconWindow(CEC_A, 3);

    // vcon_session is indexed by partition number, and each path's record holds the same client
    // number for it.
    EXPECT_EQ(lced.cspRecord(vportAt(3)).vcon_session[3], window);
    EXPECT_EQ(lced.cspRecord(vportAt(4)).vcon_session[3], window);
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(window) + ", VCON Window for " +
                       CEC_A + ", vport " + hexText(vportAt(4)) + ", lpar 3, come online"));
}

TEST_F(LcedConfigTest, SameWindowRegisteringItsPartitionAgainKeepsIt) {
    const ClientId path = pathUp(CEC_A, 3);
    const ClientId window = vconWindow(CEC_A, 3);

    // Taking this for a second window would close the live one. The log is not cleared in this
    // test, so the empty list below shows that no close request went out on the path at all.
    lced.registerVconWindow(CEC_A, window, 3, 1);

    EXPECT_TRUE(manager.isClientAlive(window));
    EXPECT_EQ(lced.cspRecord(vportAt(3)).vcon_session[3], window);
    EXPECT_TRUE(sentTo(path).empty());
}

// ---- VCON windows: a second window for the partition ----

TEST_F(LcedConfigTest, SecondWindowDisconnectsTheFirstWithOneNotification) {
    const ClientId older_path = pathUp(CEC_A, 3);
    const ClientId newer_path = pathUp(CEC_A, 4);
    const ClientId cim_daemon = daemon();
    const ClientId first = vconWindow(CEC_A, 3);
    log.clear();
    std::vector<unsigned int> slot_when_told;
    // Samples the slot at the moment the daemon is sent to, so the vector records both how often
    // it was told and when. A single 0 means one notification, after the first window left the
    // slot and before the second entered it.
    client(cim_daemon).on_send = [this, &slot_when_told](const Message&) {
        slot_when_told.push_back(lced.cspRecord(vportAt(4)).vcon_session[3]);
    };

    const ClientId second = vconWindow(CEC_A, 3);

    EXPECT_FALSE(manager.isClientAlive(first));
    // Each path carries its own close request, although the daemon hears of the close once.
    EXPECT_EQ(sentTo(newer_path), (Wires{CLOSE_LPAR_3}));
    EXPECT_EQ(sentTo(older_path), (Wires{CLOSE_LPAR_3}));
    EXPECT_EQ(sentTo(cim_daemon), (Wires{closeVcon(3, CEC_A)}));
    EXPECT_EQ(slot_when_told, (std::vector<unsigned int>{0})) << "told before the new window";
    EXPECT_EQ(lced.cspRecord(vportAt(3)).vcon_session[3], second);
    EXPECT_EQ(lced.cspRecord(vportAt(4)).vcon_session[3], second);
}

// The CEC answers the close request sent for the first window once per path; neither answer
// closes the window registered since.
TEST_F(LcedConfigTest, NewWindowSurvivesTheAnswersToTheOldWindowsCloseRequests) {
    const ClientId older_path = pathUp(CEC_A, 3);
    pathUp(CEC_A, 4);
    const ClientId cim_daemon = daemon();
    const ClientId first = vconWindow(CEC_A, 3);
    // Replacing the first window sends a close request on both paths, so two answers are now due.
    const ClientId second = vconWindow(CEC_A, 3);
    log.clear();

    // A close report names the CEC, partition and session but not the window. Answers can
    // therefore be told from a fresh close only by counting the requests still outstanding, here
    // 2, and each of these calls uses up one.
    lced.vconSessionClosed(CEC_A, 3, 1);
    lced.vconSessionClosed(CEC_A, 3, 1);

    EXPECT_TRUE(manager.isClientAlive(second));
    EXPECT_EQ(lced.cspRecord(vportAt(3)).vcon_session[3], second);
    EXPECT_TRUE(log.empty()) << "no close request, no notification";
    EXPECT_EQ(countTraced("QKRVLCCD: VCON session close for " + CEC_A +
                          ", lpar 3, answers the close request for LcedClient " +
                          std::to_string(first) + ", LcedClient " + std::to_string(second) +
                          " registered since keeps the window."),
              2);

    // A report beyond the answers due is the new window's own.
    lced.vconSessionClosed(CEC_A, 3, 1);
    EXPECT_FALSE(manager.isClientAlive(second));
    EXPECT_EQ(sentTo(older_path), (Wires{CLOSE_LPAR_3}));
    EXPECT_EQ(sentTo(cim_daemon), (Wires{closeVcon(3, CEC_A), closeVcon(3, CEC_A)}));
}

TEST_F(LcedConfigTest, WindowThatClosedItselfDoesNotTakeTheNextOneAlong) {
    pathUp(CEC_A, 3);
    const ClientId first = vconWindow(CEC_A, 3);
    manager.deleteClient(first);  // its close sends the close request
    const ClientId next = vconWindow(CEC_A, 3);

    // The one path owes one answer and this is it. It belongs to the first window although the
    // slot already holds the next.
    lced.vconSessionClosed(CEC_A, 3, 1);

    EXPECT_TRUE(manager.isClientAlive(next));
    EXPECT_EQ(lced.cspRecord(vportAt(3)).vcon_session[3], next);
}

TEST_F(LcedConfigTest, CloseRequestsOfAPathThatWentAreNotAwaited) {
    pathUp(CEC_A, 3);
    const ClientId newer_path = pathUp(CEC_A, 4);
    const ClientId first = vconWindow(CEC_A, 3);
    manager.deleteClient(first);  // close requests on both paths
    // Two answers were due, and losing this path leaves one. If its answer were still awaited, the
    // second report below would be swallowed and the next window would stay open on a session that
    // has ended.
    manager.deleteClient(newer_path);
    const ClientId next = vconWindow(CEC_A, 3);

    lced.vconSessionClosed(CEC_A, 3, 1);  // the remaining path's answer
    EXPECT_TRUE(manager.isClientAlive(next));

    lced.vconSessionClosed(CEC_A, 3, 1);
    EXPECT_FALSE(manager.isClientAlive(next));
}

TEST_F(LcedConfigTest, CloseRequestUnansweredOnOnePathLeavesTheOtherPathsAnswerAwaited) {
    const ClientId older_path = pathUp(CEC_A, 3);
    pathUp(CEC_A, 4);
    const ClientId first = vconWindow(CEC_A, 3);
    const ClientId second = vconWindow(CEC_A, 3);

    // Gives up the answer of this one path, named by its client number, so the count goes from 2
    // to 1. The first report below is then still an answer, and the second closes the window.
    lced.vconCloseUnanswered(CEC_A, 3, older_path);
    EXPECT_TRUE(traced("QKRVLCCD: Close request for " + CEC_A + ", lpar 3, on CspClient " +
                       std::to_string(older_path) + " went unanswered, answer for LcedClient " +
                       std::to_string(first) + " no longer awaited."));
    lced.vconSessionClosed(CEC_A, 3, 1);  // the newer path's answer
    EXPECT_TRUE(manager.isClientAlive(second));

    lced.vconSessionClosed(CEC_A, 3, 1);
    EXPECT_FALSE(manager.isClientAlive(second));
}

TEST_F(LcedConfigTest, AnswerWithNoWindowSinceClosesAsUsual) {
    pathUp(CEC_A, 3);
    const ClientId cim_daemon = daemon();
    manager.deleteClient(vconWindow(CEC_A, 3));
    // Drops the notification from the window's own close, so the one checked below comes from the
    // report. With no newer window to protect, an awaited answer is handled like an ordinary
    // close.
    log.clear();

    lced.vconSessionClosed(CEC_A, 3, 1);

    EXPECT_EQ(sentTo(cim_daemon), (Wires{closeVcon(3, CEC_A)}));
}

// ---- VCON windows: sessions the CEC closes ----

TEST_F(LcedConfigTest, SessionClosedByTheCecNotifiesTwice) {
    const ClientId path = pathUp(CEC_A, 3);
    const ClientId cim_daemon = daemon();
    const ClientId window = vconWindow(CEC_A, 3);
    log.clear();

    lced.vconSessionClosed(CEC_A, 3, 1);

    EXPECT_FALSE(manager.isClientAlive(window));
    EXPECT_EQ(lced.cspRecord(vportAt(3)).vcon_session[3], 0u);
    // The window's own close sends a request to the CEC even though the CEC was the one to end the
    // session.
    EXPECT_EQ(sentTo(path), (Wires{CLOSE_LPAR_3}));
    // Once from the window's own close, once from the session's.
    EXPECT_EQ(sentTo(cim_daemon), (Wires{closeVcon(3, CEC_A), closeVcon(3, CEC_A)}));
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(window) + ", VCON Session for " +
                       CEC_A + ", lpar 3, closed (vport " + hexText(vportAt(3)) + ")."));
}

TEST_F(LcedConfigTest, ClosingAnUnreachableCecsWindowEmptiesItsOrphanRecord) {
    const ClientId path = pathUp(CEC_A, 3);
    const ClientId window = vconWindow(CEC_A, 3);
    // Takes away the only path while the window stays registered, so the registration has to be
    // kept in an orphan record. Without that record the rest of the test would prove nothing,
    // hence the ASSERT.
    manager.deleteClient(path);
    ASSERT_EQ(lced.orphans().size(), 1u);

    lced.closeVconSession(CEC_A, 3, 1);

    EXPECT_FALSE(manager.isClientAlive(window));
    // The window was the record's only entry, so the record must go with it.
    EXPECT_TRUE(lced.orphans().empty());
    EXPECT_TRUE(traced("QKRVLCCD: LcedClient " + std::to_string(window) + ", VCON Session for " +
                       CEC_A + ", lpar 3, closed (orphan)."));
}

TEST_F(LcedConfigTest, CloseOfAnotherSessionNumberIsIgnored) {
    pathUp(CEC_A, 3);
    const ClientId window = vconWindow(CEC_A, 3);

    // Session 1 is the one accepted at registration, so a close for session 2 must not touch the
    // window of session 1.
    lced.vconSessionClosed(CEC_A, 3, 2);

    EXPECT_TRUE(manager.isClientAlive(window));
    EXPECT_TRUE(traced("QKRVLCCD: Invalid session_number = 2 in closeVconSession."));
}

// ---- VCON windows: console output ----

TEST_F(LcedConfigTest, ConsoleOutputReachesThePartitionsWindow) {
    pathUp(CEC_A, 3);
    const ClientId window = vconWindow(CEC_A, 3);

    // Counted from 0, byte 6 names partition 3 and byte 7 session 1; the console text 41 42
    // follows.
    lced.upstreamVconData(packet("80 00 00 00 10 00 03 01 41 42"), vportAt(3), 0);

    // The window gets the packet unchanged behind a two-byte length, high byte first: ten bytes
    // give 00 0A.
    EXPECT_EQ(sentTo(window), (Wires{"00 0A 80 00 00 00 10 00 03 01 41 42"}));
}

TEST_F(LcedConfigTest, ConsoleOutputWithoutWindowClosesTheSessionOnce) {
    const ClientId path = pathUp(CEC_A, 3);
    const ClientId cim_daemon = daemon();
    log.clear();

    lced.upstreamVconData(packet("80 00 00 00 10 00 03 01 41 42"), vportAt(3), 0);

    EXPECT_EQ(sentTo(cim_daemon), (Wires{closeVcon(3, CEC_A)}));
    // The daemon is told, but no close request goes to the CEC, since there is no window whose
    // close would send one.
    EXPECT_TRUE(sentTo(path).empty());
    EXPECT_TRUE(traced("QKRVLCCD: No VCON window for CEC = " + CEC_A +
                       ", lpar = 3, session = 1, vport = " + hexText(vportAt(3))));
}

TEST_F(LcedConfigTest, ConsoleOutputToAFailingWindowNotifiesTwice) {
    pathUp(CEC_A, 3);
    const ClientId cim_daemon = daemon();
    const ClientId window = vconWindow(CEC_A, 3);
    // Makes the delivery fail, which costs the window its client. Its own close then adds a
    // notification to the one for the session, giving two where the test without a window sees
    // one.
    client(window).send_fails = true;
    log.clear();

    lced.upstreamVconData(packet("80 00 00 00 10 00 03 01 41 42"), vportAt(3), 0);

    EXPECT_FALSE(manager.isClientAlive(window));
    EXPECT_EQ(sentTo(cim_daemon), (Wires{closeVcon(3, CEC_A), closeVcon(3, CEC_A)}));
}

// A refused write towards a partition names it in bytes 8 and 9, not 6 and 7.
TEST_F(LcedConfigTest, RefusedWriteReachesThePartitionItNames) {
    pathUp(CEC_A, 3);
    const ClientId window = vconWindow(CEC_A, 3);
    // Sits on partition 6 because byte 6 of the packet below is 06. Reading the partition from the
    // usual place would deliver the packet here instead of to partition 3, named in byte 8.
    const ClientId bystander = vconWindow(CEC_A, 6);

    lced.upstreamVconData(packet("80 00 05 00 09 02 06 14 03 01"), vportAt(3), 0);

    EXPECT_EQ(sentTo(window), (Wires{"00 0A 80 00 05 00 09 02 06 14 03 01"}));
    EXPECT_TRUE(sentTo(bystander).empty());
}

TEST_F(LcedConfigTest, ConsolePacketTooShortToNameAPartitionIsDropped) {
    pathUp(CEC_A, 3);
    const ClientId cim_daemon = daemon();
    log.clear();

    // Six bytes end just before index 6, where the partition would be read. With no partition
    // known there is no session to close, so the daemon hears nothing.
    lced.upstreamVconData(packet("80 00 00 00 10 00"), vportAt(3), 0);

    EXPECT_TRUE(sentTo(cim_daemon).empty());
    EXPECT_TRUE(
        traced("QKRVLCCD: upstreamVconData() dropped a console packet of 6 bytes from "
               "vport " +
               hexText(vportAt(3)) + ", too short to name its partition."));
}

}  // namespace
