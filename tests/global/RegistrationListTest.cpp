// The registration list, the master candidate lists and the distribution of asynchronous
// messages to local applications and peers.

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "global/GlobalConfigFixture.h"

namespace {

using Entries = std::vector<std::vector<unsigned int>>;
using Minors = std::vector<int>;

constexpr unsigned int PEER_IP = ipv4(10, 0, 0, 9);

// Application addresses lie in 10.0.1.x and peer and console addresses in 10.0.0.x, so a record
// with the two fields swapped shows up in the compared values.
unsigned int app(unsigned int n) {
    return ipv4(10, 0, 1, n);
}

// The registration record a REG_UP_ASYNC or REG_DOWN_ASYNC carries.
RegListRecord carried(const Message& message) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a record. A wrong length is reported and the payload is still parsed.
    EXPECT_EQ(message.payload_len, RegListRecord::RECORD_SIZE);
    return RegListRecord::fromPayload(message, 0);
}

// The message is handed over to the distribution method it is passed to, so a test that sends
// twice builds two.
MessagePtr vportAsync(unsigned char minor, unsigned int vport) {
    auto message = std::make_unique<Message>();
    message->kvVportAsync(minor, vport);
    return message;
}

// A comparison adds 0 or 1, so {A, B, A} asked for A gives 2. It serves tests that fix how many
// messages of a kind went out but not their place among the others.
int count(const std::vector<int>& minors, int minor) {
    int n = 0;
    for (int m : minors) n += m == minor;
    return n;
}

using RegistrationTest = GlobalConfigTest;

// Entries sort by seconds, then by microseconds, and equal times keep their order of insertion. So
// 99 s 9 us precedes 100 s 2 us, and app(2) stays ahead of app(4) although both started at 100 s 2
// us.
TEST_F(RegistrationTest, RegistrationsAreKeptInOrderOfTheirStartTime) {
    global.insertRegistration(record(PEER_IP, 20, app(1), 100, 5, KV_SERVER));
    global.insertRegistration(record(PEER_IP, 21, app(2), 100, 2, KV_SERVER));
    global.insertRegistration(record(PEER_IP, 22, app(3), 99, 9, KV_SERVER));
    global.insertRegistration(record(PEER_IP, 23, app(4), 100, 2, KV_SERVER));
    // Goes in last and must come out first: seconds compare as signed. Compared as unsigned, the
    // 0xFFFFFFFF that listed() shows would put it at the end.
    global.insertRegistration(record(PEER_IP, 24, app(5), -1, 0, KV_SERVER));

    EXPECT_EQ(listed(), (Entries{{app(5), 0xFFFFFFFF, 0},
                                 {app(3), 99, 9},
                                 {app(2), 100, 2},
                                 {app(4), 100, 2},
                                 {app(1), 100, 5}}));
}

TEST_F(RegistrationTest, EachMasterClassHoldsAtMost32) {
    struct Case {
        const char* name;
        unsigned int master;
        unsigned int (GlobalConfig::*count)() const;
    };
    // Both cases run on the same list, so the EL case starts with the ZOR masters still
    // registered. It reaches 32 because the two classes are counted apart.
    for (const Case& c : {Case{"ZOR", KV_ZOR_MASTER, &GlobalConfig::getZorRegs},
                          Case{"EL", KV_EL_MASTER, &GlobalConfig::getElRegs}}) {
        SCOPED_TRACE(c.name);
        // Console address and client id together identify a registration. With one shared address,
        // the second case would renew entries of the first instead of adding its own.
        const unsigned int console = ipv4(10, 0, 0, c.master);  // one console per case
        for (unsigned int n = 0; n < 32; ++n) {
            global.insertRegistration(record(console, n, app(n), 100, 0, c.master));
        }
        EXPECT_EQ((global.*c.count)(), 32u);

        EXPECT_THROW(global.insertRegistration(record(console, 40, app(40), 100, 0, c.master)),
                     RegMaxExceededException);
        // A renewal of a master already counted is refused as well.
        EXPECT_THROW(
            global.insertRegistration(record(console, 5, app(5), 100, 0, c.master | KV_SERVER)),
            RegMaxExceededException);
        // The limit is on masters, not on the length of the list, so a mask without the class's
        // master bit still gets in.
        global.insertRegistration(record(console, 41, app(41), 100, 0, KV_SERVER));

        EXPECT_EQ((global.*c.count)(), 32u);
        EXPECT_EQ(global.getRegList().back().reg_mask, KV_SERVER);
        // Deleting a master gives its place back, and the count goes 32, 31, 32. Client 40,
        // refused above, is now accepted, so its refusal left nothing behind.
        global.deleteRegistration(console, 3);
        global.insertRegistration(record(console, 40, app(40), 100, 0, c.master));
        EXPECT_EQ((global.*c.count)(), 32u);
    }
    EXPECT_TRUE(traced.traced("QKRVGLCD: insertRegistration() RegMaxExceededException"));
}

TEST_F(RegistrationTest, APeersRegistrationBeyondTheLimitIsSkipped) {
    for (unsigned int n = 0; n < 32; ++n) {
        global.insertRegistration(record(LOCAL_IP, n, app(n), 100, 0, KV_ZOR_MASTER));
    }
    // The record over the limit stands first, so the second is reached just because remoteRegUp()
    // carries on after the exception. The EL count is still 0, which gives 32 + 1 = 33 entries.
    const RegListRecord arriving[] = {record(PEER_IP, 20, app(50), 100, 0, KV_ZOR_LIST),
                                      record(PEER_IP, 21, app(51), 100, 0, KV_EL_LIST)};

    global.remoteRegUp(arriving, 2);

    EXPECT_EQ(global.getRegList().size(), 33u);
    EXPECT_EQ(global.getRegList().back().client_id, 21u);
    EXPECT_TRUE(traced.traced("QKRVGLCD: RegMaxExceededException in remoteRegUp."));
    EXPECT_TRUE(log.empty());
}

TEST_F(RegistrationTest, AnApplicationAddressHoldsEachMasterClassOnceAcrossConsoles) {
    struct Case {
        const char* name;
        RegListRecord first;
        RegListRecord second;
        bool refused;
        unsigned int masters_after;  // zor_regs + el_regs
    };
    // Two registrations conflict when they share a master bit at the same application address,
    // whatever their console or client id. A list mask conflicts with the bare master mask too,
    // since the other bits do not matter. A listener bit, the other class or another address
    // causes no conflict.
    for (const Case& c : {
             Case{"ZOR on two consoles", record(LOCAL_IP, 20, app(1), 100, 0, KV_ZOR_LIST),
                  record(PEER_IP, 20, app(1), 101, 0, KV_ZOR_LIST), true, 1},
             Case{"EL on two consoles", record(LOCAL_IP, 20, app(1), 100, 0, KV_EL_LIST),
                  record(PEER_IP, 30, app(1), 101, 0, KV_EL_MASTER), true, 1},
             Case{"ZOR on two connections of one console",
                  record(LOCAL_IP, 20, app(1), 100, 0, KV_ZOR_LIST),
                  record(LOCAL_IP, 21, app(1), 101, 0, KV_ZOR_MASTER), true, 1},
             Case{"ZOR and EL", record(LOCAL_IP, 20, app(1), 100, 0, KV_ZOR_LIST),
                  record(PEER_IP, 20, app(1), 101, 0, KV_EL_LIST), false, 2},
             Case{"ZOR master and ZOR listener", record(LOCAL_IP, 20, app(1), 100, 0, KV_ZOR_LIST),
                  record(PEER_IP, 20, app(1), 101, 0, KV_ZOR_LISTEN), false, 1},
             Case{"ZOR for two addresses", record(LOCAL_IP, 20, app(1), 100, 0, KV_ZOR_LIST),
                  record(PEER_IP, 20, app(2), 101, 0, KV_ZOR_LIST), false, 2},
         }) {
        SCOPED_TRACE(c.name);
        // A new list for each case starts the counts at zero and keeps app(1) of one case from
        // conflicting with app(1) of the next.
        GlobalConfig fresh(manager, sys_event);
        fresh.localAddressUpdate(LOCAL_IP, "10.0.0.5");
        fresh.insertRegistration(c.first);

        if (c.refused) {
            EXPECT_THROW(fresh.insertRegistration(c.second), RegDupException);
        } else {
            fresh.insertRegistration(c.second);
        }

        // A refusal leaves the list as it was: one entry and one counted master. The accepted
        // pairs differ in the master count, 1 for master plus listener and 2 for two masters.
        EXPECT_EQ(fresh.getRegList().size(), c.refused ? 1u : 2u);
        EXPECT_EQ(fresh.getZorRegs() + fresh.getElRegs(), c.masters_after);
    }
    EXPECT_TRUE(traced.traced("QKRVGLCD: insertRegistration() RegDupException"));
}

TEST_F(RegistrationTest, ARefusedLocalRegistrationSendsNothing) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    const RegListRecord remote = record(PEER_IP, 20, app(1), 100, 0, KV_ZOR_LIST);
    // The address is taken by a registration that came from the peer, so the conflict is found in
    // the shared list and not among local consoles.
    global.remoteRegUp(&remote, 1);
    const ClientId console = add(KV_CLIENT).getClientNumber();

    // The exception reaches the caller, and the check comes before the announcement. Announced
    // first, the registration would stand in the peer's list but not in this one.
    EXPECT_THROW(registerConsole(console, REG_ZOR_REQUEST, KV_ZOR_LIST, app(1)), RegDupException);

    EXPECT_EQ(global.getRegList().size(), 1u);
    EXPECT_TRUE(sentTo(peer_client).empty());
    EXPECT_TRUE(sentTo(console).empty());
}

TEST_F(RegistrationTest, RegisteringAgainMergesTheMasksAndCountsOnlyNewMasterBits) {
    const ClientId console = add(KV_CLIENT).getClientNumber();
    // Three requests from one client end as one entry with the masks OR-ed together. The first
    // counts a ZOR master. The second repeats that bit and adds EL, so just EL goes up. The third
    // adds a listener bit and moves neither count.
    registerConsole(console, REG_ZOR_REQUEST, KV_ZOR_LIST, app(1), 100, 5);
    registerConsole(console, REG_MASK_REQUEST, KV_ZOR_MASTER | KV_EL_MASTER, app(1), 50, 0);
    registerConsole(console, REG_MASK_REQUEST, KV_EL_LISTEN, app(1), 50, 0);

    ASSERT_EQ(global.getRegList().size(), 1u);
    const RegListRecord& merged = global.getRegList().front();
    EXPECT_EQ(merged.reg_mask, KV_ZOR_LIST | KV_EL_MASTER | KV_EL_LISTEN);
    // The first start time stays, although the later requests carry the earlier time 50. Since the
    // list is sorted by start time, a renewal cannot change a candidate's position.
    EXPECT_EQ(merged.start_time.tv_sec, 100);
    EXPECT_EQ(merged.start_time.tv_usec, 5);
    EXPECT_EQ(global.getZorRegs(), 1u);
    EXPECT_EQ(global.getElRegs(), 1u);
}

TEST_F(RegistrationTest, ACandidateListHoldsTheRegistrationsOfItsClassInListOrder) {
    global.insertRegistration(record(LOCAL_IP, 20, app(1), 103, 0, KV_ZOR_LIST));
    global.insertRegistration(record(PEER_IP, 20, app(2), 101, 7, KV_ZOR_MASTER | KV_SERVER));
    global.insertRegistration(record(LOCAL_IP, 21, app(3), 102, 0, KV_EL_LIST));
    global.insertRegistration(record(LOCAL_IP, 22, app(4), 100, 0, KV_ZOR_LISTEN));
    Message msg;
    // A length left over from earlier use, which the builder must replace rather than add to.
    msg.payload_len = 8;

    global.buildRegListMessage(msg, KV_ZOR_MASTER);
    // app(1) went in first but started later, so it comes second. Local and peer entries are both
    // taken, and the ZOR listener is left out because it has no master bit.
    EXPECT_EQ(entries(msg), (Entries{{app(2), 101, 7}, {app(1), 103, 0}}));
    // Each entry is an address, seconds and microseconds of 4 bytes each, so two entries make 2 *
    // 12 = 24.
    EXPECT_EQ(msg.payload_len, 24);

    global.buildRegListMessage(msg, KV_EL_MASTER);
    EXPECT_EQ(entries(msg), (Entries{{app(3), 102, 0}}));

    global.deleteRegistration(LOCAL_IP, 21);
    global.buildRegListMessage(msg, KV_EL_MASTER);
    // A class without candidates gives an empty payload, not an error. That is how receivers learn
    // that the last master has gone.
    EXPECT_EQ(msg.payload_len, 0);
}

TEST_F(RegistrationTest, ALocalMasterIsAnnouncedToPeersThenEveryCandidateGetsTheList) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    const ClientId earlier = addRegisteredConsole(KV_ZOR_LIST, app(1), 99, 0);
    const ClientId listener = addRegisteredConsole(KV_ZOR_LISTEN, app(2), 98, 0);
    const ClientId console = add(KV_CLIENT).getClientNumber();
    // The two registrations above have already sent messages of their own. Clearing the log leaves
    // what the third one causes.
    log.clear();

    registerConsole(console, REG_ZOR_REQUEST, KV_ZOR_LIST, app(3), 100, 0);

    // The order matters to the peer: it gets the new record first and then the list that already
    // includes it.
    ASSERT_EQ(minorsTo(peer_client), (Minors{REG_UP_ASYNC, REG_ZOR_RESPONSE}));
    const Message& announcement = *sentTo(peer_client)[0];
    // The announcement goes out with an empty class mask in its trailer, while the list that
    // follows names the class it is for.
    EXPECT_EQ(trailerMask(announcement), 0u);
    const RegListRecord announced = carried(announcement);
    EXPECT_EQ(announced.kv_address, LOCAL_IP);
    EXPECT_EQ(announced.client_id, console);
    EXPECT_EQ(announced.ip_address, app(3));
    EXPECT_EQ(announced.reg_mask, KV_ZOR_LIST);
    EXPECT_EQ(trailerMask(*sentTo(peer_client)[1]), KV_ZOR_MASTER);
    // The earlier console receives the new list as well, although it asked for nothing, so that
    // all candidates hold the same order.
    const Entries candidates{{app(1), 99, 0}, {app(3), 100, 0}};
    for (ClientId candidate : {earlier, console}) {
        ASSERT_EQ(minorsTo(candidate), Minors{REG_ZOR_RESPONSE});
        const Message& answer = *sentTo(candidate)[0];
        EXPECT_EQ(entries(answer), candidates);
        EXPECT_EQ(answer.kvGetMajorOpcode(), KV_REGISTER);
        EXPECT_EQ(answer.kvGetHdrPtr()->corr[0], 0x5A);
    }
    // The listener's entry has no master bit, so it gets no candidate list even though it started
    // first.
    EXPECT_TRUE(sentTo(listener).empty());
    EXPECT_TRUE(traced.traced("QKRVGLCD: localRegUp for client_id = " + std::to_string(console) +
                              ", reg_mask = 73"));
}

TEST_F(RegistrationTest, AnEndingConsoleIsWithdrawnAndItsClassListsResent) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    const ClientId leaving = addRegisteredConsole(KV_ZOR_LIST, app(1), 99, 0);
    const ClientId el_master = addRegisteredConsole(KV_EL_LIST, app(2), 100, 0);
    const ClientId staying = addRegisteredConsole(KV_ZOR_LIST, app(3), 101, 0);
    log.clear();

    // Deleting the client is enough to withdraw its registration; the test makes no call of its
    // own to localRegDown().
    manager.deleteClient(leaving);

    // The withdrawal goes before the shortened list. The list is an ASYNC here and not a RESPONSE,
    // as there is no request to answer.
    ASSERT_EQ(minorsTo(peer_client), (Minors{REG_DOWN_ASYNC, ZOR_LIST_ASYNC}));
    EXPECT_EQ(carried(*sentTo(peer_client)[0]).client_id, leaving);
    ASSERT_EQ(minorsTo(staying), Minors{ZOR_LIST_ASYNC});
    EXPECT_EQ(entries(*sentTo(staying)[0]), (Entries{{app(3), 101, 0}}));
    // Just the classes of the ending console are sent again. It was no EL candidate, so the EL
    // list has not changed.
    EXPECT_TRUE(sentTo(el_master).empty());
    EXPECT_EQ(global.getZorRegs(), 1u);
    EXPECT_TRUE(traced.traced("QKRVGLCD: localRegDown for client_id = " + std::to_string(leaving) +
                              ", reg_mask = 73"));
}

TEST_F(RegistrationTest, WithdrawingWhatWasNeverRegisteredIsTracedOnly) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    const RegListRecord known = record(PEER_IP, 20, app(1), 100, 0, KV_ZOR_LIST);
    global.remoteRegUp(&known, 1);
    // The unknown client stands first. The known one after it is still listed once the call is
    // over, so the exception ends the whole batch, unlike remoteRegUp(), which skips a refused
    // record and goes on.
    const RegListRecord unknown[] = {record(PEER_IP, 21, app(1), 100, 0, KV_ZOR_LIST), known};

    // Client 20 does exist, but under the peer's address. A local withdrawal looks under the local
    // address and so must not find it.
    global.localRegDown(20);
    global.remoteRegDown(unknown, 2);

    EXPECT_TRUE(traced.traced("QKRVGLCD: ClientNotFoundException in localRegDown"));
    EXPECT_TRUE(traced.traced("QKRVGLCD: ClientNotFoundException in remoteRegDown"));
    EXPECT_EQ(global.getRegList().size(), 1u);
    EXPECT_TRUE(sentTo(peer_client).empty());

    global.remoteRegDown(&known, 1);

    EXPECT_TRUE(global.getRegList().empty());
    EXPECT_EQ(global.getZorRegs(), 0u);
    EXPECT_TRUE(traced.traced(
        "QKRVGLCD: remoteRegDown for kv_address = a000009, client_id = 14, reg_mask = 73"));
    // A withdrawal that came from a peer is not passed on to peers.
    EXPECT_TRUE(sentTo(peer_client).empty());
}

TEST_F(RegistrationTest, AnAsyncNobodyTakesIsDroppedOnBothSides) {
    // One registration exists but its mask has nothing in common with KV_SERVER, so the local side
    // counts as empty although the list is not.
    global.insertRegistration(record(LOCAL_IP, 20, app(1), 100, 0, KV_BPA));

    global.sendAsyncToGlobalList(vportAsync(CSP_UP_ASYNC, 0x200), KV_SERVER);

    EXPECT_TRUE(traced.traced(
        "QKRVCLMD: ClientManager::sendAsyncToGlobalPeers() empty Remote list, dropped async."));
    EXPECT_TRUE(traced.traced(
        "QKRVGLCD: GlobalConfig::sendAsyncToLocalList() empty Local list, dropped async."));
}

TEST_F(RegistrationTest, PeersGetTheAsyncWithItsClassesInTheTrailer) {
    configurePeers({"10.0.0.3", "10.0.0.4", "10.0.0.9"});
    const ClientId outbound = connectPeer(ipv4(10, 0, 0, 3), GlobalConfig::OUTBOUND_CONNECTION);
    const ClientId inbound = connectPeer(PEER_IP);
    const ClientId pending = add(GLOBAL_PEER).getClientNumber();
    // The pending connection is set up by hand: it has a client and a peer entry, and its status
    // alone keeps it from getting the message.
    peer(ipv4(10, 0, 0, 4))->client_number = pending;
    peer(ipv4(10, 0, 0, 4))->status = GlobalConfig::CONNECTION_PENDING;
    const ClientId server = addRegisteredConsole(KV_SERVER, app(1));
    log.clear();
    MessagePtr message = vportAsync(CSP_ASYNC, 0x201);
    // This length marks the caller's message. Peers must see 24 and the local console 7, which
    // shows that the trailer for peers is not written into the message local applications get.
    message->trailer_len = 7;

    global.sendAsyncToGlobalList(std::move(message), KV_BPA | KV_SERVER);

    // The elements not named are zero, and the comparison covers all 24 bytes, so stale bytes in
    // the trailer would fail the test too.
    const unsigned char expected_trailer[24] = {0x13, 0, 0, 0, 0x14};
    for (ClientId connected : {outbound, inbound}) {
        ASSERT_EQ(sentTo(connected).size(), 1u);
        const Message& sent = *sentTo(connected)[0];
        EXPECT_EQ(sent.getMessageType(), KV_ASYNC_MSG);
        EXPECT_EQ(sent.trailer_len, 24);
        EXPECT_EQ(std::memcmp(sent.trailer, expected_trailer, 24), 0);
    }
    EXPECT_TRUE(sentTo(pending).empty());
    ASSERT_EQ(sentTo(server).size(), 1u);
    EXPECT_EQ(sentTo(server)[0]->trailer_len, 7);
}

TEST_F(RegistrationTest, AFailedPeerIsTracedAndTheOthersStillServed) {
    configurePeers({"10.0.0.3", "10.0.0.9"});
    const ClientId failing = connectPeer(ipv4(10, 0, 0, 3), GlobalConfig::OUTBOUND_CONNECTION);
    const ClientId healthy = connectPeer(PEER_IP);
    client(failing).send_fails = true;

    global.sendAsyncToGlobalPeers(vportAsync(CSP_UP_ASYNC, 0x200), KV_SERVER);
    // Names the failing peer directly, after the broadcast has already failed on it. The healthy
    // peer is not addressed here, hence its single message below.
    global.sendAsyncToGlobalPeer(vportAsync(CSP_UP_ASYNC, 0x200), KV_SERVER, failing);

    EXPECT_FALSE(manager.isClientAlive(failing));
    // The peer's entry outlives its client and goes back to waiting, so that a connection can be
    // made again.
    EXPECT_EQ(peer(ipv4(10, 0, 0, 3))->status, GlobalConfig::WAITING_TO_CONNECT);
    EXPECT_EQ(sentTo(healthy).size(), 1u);
    EXPECT_TRUE(
        traced.traced("QKRVGLCD: Unexpected missing GlobalPeer in sendAsyncToGlobalPeers()"));
    EXPECT_TRUE(
        traced.traced("QKRVGLCD: Unexpected missing GlobalPeer in sendAsyncToGlobalPeer()"));
}

TEST_F(RegistrationTest, LocalDistributionSurvivesFailuresThatDeleteRegisteredConsoles) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    const ClientId first = addRegisteredConsole(KV_ZOR_LIST, app(1), 100, 0);
    const ClientId broken = addRegisteredConsole(KV_ZOR_LIST, app(2), 101, 0);
    const ClientId nested_broken = addRegisteredConsole(KV_ZOR_LIST, app(3), 102, 0);
    const ClientId last = addRegisteredConsole(KV_ZOR_LIST, app(4), 103, 0);
    // The walk fails on this console, whose removal withdraws its registration and sends a new
    // candidate list. That list then fails on the next console, which is removed in turn while the
    // walk is still under way.
    client(broken).send_fails = true;
    // Fails on the candidate list that its neighbour's departure sends, inside the walk.
    client(nested_broken).fails_on_minor = ZOR_LIST_ASYNC;
    log.clear();

    // The consoles registered with KV_ZOR_LIST, yet this KV_SERVER message reaches them: one bit
    // in common is enough.
    global.sendAsyncToLocalList(vportAsync(CSP_UP_ASYNC, 0x200), KV_SERVER);

    for (ClientId remaining : {first, last}) {
        SCOPED_TRACE(remaining);
        EXPECT_EQ(count(minorsTo(remaining), CSP_UP_ASYNC), 1);
        // Lists sent between the two removals may still name nested_broken. The last one received
        // must hold just the two survivors.
        EXPECT_EQ(entries(*sentTo(remaining).back()),
                  (Entries{{app(1), 100, 0}, {app(4), 103, 0}}));
    }
    EXPECT_FALSE(manager.isClientAlive(broken));
    EXPECT_FALSE(manager.isClientAlive(nested_broken));
    EXPECT_EQ(global.getRegList().size(), 2u);
    EXPECT_EQ(global.getZorRegs(), 2u);
    // One withdrawal for each failed console: the nested removal neither swallows one nor repeats
    // it.
    EXPECT_EQ(count(minorsTo(peer_client), REG_DOWN_ASYNC), 2);
    for (ClientId failed : {broken, nested_broken}) {
        EXPECT_TRUE(traced.traced(
            "QKRVGLCD: GlobalConfig::sendAsyncToLocalList() ClientNotFoundException, client_id = " +
            std::to_string(failed)));
    }
}

TEST_F(RegistrationTest, ARegistrationWhoseClientIsGoneIsWithdrawnEverywhere) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    const ClientId console = addRegisteredConsole(KV_ZOR_LIST, app(1), 100, 0);
    // Inserted directly, with an id that has no client behind it. Its start time 99 sorts it ahead
    // of the real console.
    global.insertRegistration(record(LOCAL_IP, 999, app(2), 99, 0, KV_ZOR_LIST));
    log.clear();

    global.sendAsyncToLocalList(vportAsync(CSP_UP_ASYNC, 0x200), KV_SERVER);

    // The console gets the async first and the corrected list second, although the stale entry
    // sorts before its own. Withdrawing it must not hold back or drop the delivery.
    EXPECT_EQ(minorsTo(console), (Minors{CSP_UP_ASYNC, ZOR_LIST_ASYNC}));
    EXPECT_EQ(entries(*sentTo(console).back()), (Entries{{app(1), 100, 0}}));
    EXPECT_EQ(global.getRegList().size(), 1u);
    EXPECT_EQ(global.getZorRegs(), 1u);
    ASSERT_EQ(minorsTo(peer_client), (Minors{REG_DOWN_ASYNC, ZOR_LIST_ASYNC}));
    EXPECT_EQ(carried(*sentTo(peer_client)[0]).client_id, 999u);
    EXPECT_TRUE(traced.traced(
        "QKRVGLCD: GlobalConfig::sendAsyncToLocalList() ClientNotFoundException, client_id = 999"));
}

// The console's own answer fails while it is handling its request: the registry deletes it
// only after its input, by which time its registration has gone.
TEST_F(RegistrationTest, AConsoleThatFailsOnItsOwnAnswerIsWithdrawnFromPeersToo) {
    configurePeers({"10.0.0.9"});
    const ClientId peer_client = connectPeer(PEER_IP);
    FakeClient& console = add(KV_CLIENT);
    const ClientId console_id = console.getClientNumber();
    // The same number has to be used for the client, the watch and the reported event, because
    // checkFds() finds the client to serve by its descriptor.
    console.setDescriptor(40);
    console.send_fails = true;
    console.on_input = [&] { registerConsole(console_id, REG_ZOR_REQUEST, KV_ZOR_LIST, app(1)); };
    io_watch.addReadFd(40);
    poll_stand_in.report(io_watch, 40, POLLIN);

    // Runs on_input, which registers the console, announces it to the peer and then fails on the
    // answer to the console itself.
    manager.checkFds();

    EXPECT_FALSE(manager.isClientAlive(console_id));
    EXPECT_TRUE(global.getRegList().empty());
    EXPECT_EQ(global.getZorRegs(), 0u);
    const std::vector<int> minors = minorsTo(peer_client);
    // Exactly one of each: a second withdrawal, from the later deletion of the client, would show
    // up here.
    ASSERT_EQ(count(minors, REG_UP_ASYNC), 1);
    ASSERT_EQ(count(minors, REG_DOWN_ASYNC), 1);
    for (const Message* sent : sentTo(peer_client)) {
        if (sent->kvGetMinorOpcode() == REG_DOWN_ASYNC) {
            EXPECT_EQ(carried(*sent).client_id, console_id);
        }
    }
    // The peer's last word is an empty list, since the failed console was the sole candidate.
    EXPECT_EQ(minors.back(), ZOR_LIST_ASYNC);
    EXPECT_EQ(sentTo(peer_client).back()->payload_len, 0);
}

TEST_F(RegistrationTest, TheLowerAddressResendsBothListsWhenAPeerHasConnected) {
    configurePeers({"10.0.0.3", "10.0.0.9"});
    const ClientId lower = connectPeer(ipv4(10, 0, 0, 3), GlobalConfig::OUTBOUND_CONNECTION);
    const ClientId higher = connectPeer(PEER_IP);
    const ClientId zor = addRegisteredConsole(KV_ZOR_LIST, app(1));
    const ClientId el = addRegisteredConsole(KV_EL_LIST, app(2));

    log.clear();
    global.peerConnectionRegBroadcast(ipv4(10, 0, 0, 3));
    EXPECT_TRUE(log.empty());

    // Now the local address is the lower one. The lists go to both connected peers, not just to
    // the new one, and each console gets the list of its own class.
    global.peerConnectionRegBroadcast(PEER_IP);
    EXPECT_EQ(minorsTo(higher), (Minors{ZOR_LIST_ASYNC, EL_LIST_ASYNC}));
    EXPECT_EQ(minorsTo(lower), (Minors{ZOR_LIST_ASYNC, EL_LIST_ASYNC}));
    EXPECT_EQ(minorsTo(zor), Minors{ZOR_LIST_ASYNC});
    EXPECT_EQ(minorsTo(el), Minors{EL_LIST_ASYNC});
    EXPECT_TRUE(traced.traced("QKRVGLCD: Sending out a KV_ZOR_MASTER reglist update."));
    // The check is a bitwise AND in hexadecimal: a0 and 80 have 80 in common, so the entry counts
    // as an EL candidate.
    EXPECT_TRUE(traced.traced("QKRVGLCD: reg_mask = a0, el_mask_check = 80, KV_EL_MASTER = 80"));
}

}  // namespace
