#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ClientManager.h"
#include "core/DaemonCounters.h"
#include "core/KvException.h"
#include "core/TracedRoot.h"
#include "support/PollStandIn.h"
#include "support/Undelivered.h"

namespace {

// What the fake clients were asked to do, in order.
using Journal = std::vector<std::string>;

// A client without a socket. Its overrides note the call first and fail afterwards, so a call that
// throws is in the journal too. The failure is fixed at construction, while the hooks and flags
// may be changed by a test at any time.
class FakeClient : public Client {
  public:
    // INPUT_FAILS and WRITE_FAILS throw an IoException without a message, SEND_FAILS throws one
    // that carries the message back, and TIMERS_FAIL throws a ClientDownException.
    enum Failure { NONE, INPUT_FAILS, TIMERS_FAIL, SEND_FAILS, WRITE_FAILS };

    FakeClient(Journal& journal, ClientType type, int descriptor, Failure failure)
        : Client(type), journal(journal), failure(failure) {
        fd = descriptor;
    }
    ~FakeClient() override {
        // The base class is still whole at this point, so the id can be noted and the hook can
        // look at the registry's state during the destruction.
        note("destroyed");
        if (on_destroy) on_destroy();
    }

    void sendMessage(MessagePtr msg) override {
        note("send");
        // The message moves into the exception, which is how the sender gets it back. Nothing is
        // stored or queued on this path.
        if (failure == SEND_FAILS) throw IoException(std::move(msg));
        // Runs inside the send, so a test can make the queue full by the very message being
        // delivered.
        if (on_send) on_send();
        received = std::move(msg);
        // With the default of 0 a send leaves nothing queued, like a socket that took it all; with
        // 30 the client asks for a later write.
        queued += queue_per_send;
    }
    size_t queuedOutputBytes() const override { return queued; }
    void processWritable() override {
        note("write");
        if (failure == WRITE_FAILS) throw IoException();
        // One write empties the queue whatever its size; a failed write has thrown above and
        // leaves the figure as it was.
        queued = 0;
    }
    void processMessages() override {
        note("input");
        // The hook comes before the failure, so a client can act on the manager during its input
        // and still fail afterwards.
        if (on_input) on_input();
        if (failure == INPUT_FAILS) throw IoException();
    }
    void checkTimers(const timeval&) override {
        note("timers");
        if (failure == TIMERS_FAIL) throw ClientDownException();
    }
    void globalVportUpdate(unsigned int global_vport, unsigned int global_mask) override {
        note("vport");
        // Keeps the bits under the mask and takes the others from the new global number:
        // 0x14000003 with mask 0x1FF leaves 3, and 0x15000000 makes it 0x15000003.
        vport_number = (vport_number & global_mask) | global_vport;
    }
    // The marks are independent flags and not worked out from queued, so a test can place the
    // queue between them: neither over the high mark nor below the low one.
    bool overHighMark() const override { return over_high_mark; }
    bool belowLowMark() const override { return below_low_mark; }
    bool holdsSenders() const override { return holds_senders; }
    bool atHardLimit() const override { return at_hard_limit; }
    void senderHeld() override { ++senders_held; }
    void senderReleased(uint64_t) override { ++senders_released; }
    void requestRefused() override { ++requests_refused; }

    // The state of the queue this client keeps for its senders.
    bool over_high_mark = false;
    // True as for an empty queue. A test that wants a hold to last must clear it, since
    // checkTimers() lets held senders go once the queue is below its low mark.
    bool below_low_mark = true;
    // When false, a full queue refuses a console's request instead of holding the console.
    bool holds_senders = true;
    bool at_hard_limit = false;
    // These three count the manager's notices to the queue's owner, which is the target of the
    // messages and not their sender.
    int senders_held = 0;
    int senders_released = 0;
    int requests_refused = 0;

    // The hooks run on the stack of the manager's own call, so they can call back into the manager
    // in the middle of a walk.
    std::function<void()> on_input;
    std::function<void()> on_send;
    std::function<void()> on_destroy;
    MessagePtr received;        // the message this client took over
    size_t queue_per_send = 0;  // bytes each send leaves queued, as a socket that is full
    size_t queued = 0;

  private:
    void note(const std::string& what) {
        // The id is read when the note is written, so entries such as "send 17" carry the id that
        // addClient() gave.
        journal.push_back(what + " " + std::to_string(client_number));
    }

    // A reference to the test's journal, which must outlive the client because the destructor
    // writes to it.
    Journal& journal;
    Failure failure;
};

// A new manager is built for each test, so ids start at 17 again and the tests can name them as
// plain numbers in the order of their add() calls.
class ClientManagerTest : public ::testing::Test {
  protected:
    // Registers a fake client; a descriptor above 0 is put in the read set as KvMain would.
    FakeClient* add(ClientType type, int fd = 0, FakeClient::Failure failure = FakeClient::NONE,
                    ClientStatus_t status = CLIENT_ACTIVE) {
        auto client = std::make_unique<FakeClient>(journal, type, fd, failure);
        // Taken before the ownership moves to the manager; the pointer is good until the manager
        // deletes the client.
        FakeClient* added = client.get();
        client->setStatus(status);
        if (fd > 0) io_watch.addReadFd(fd);
        manager.addClient(std::move(client));
        return added;
    }
    // Adds a client that gets exactly the id `id` (ids are handed out in order).
    FakeClient* addAs(ClientId id, ClientType type, ClientStatus_t status = CLIENT_ACTIVE) {
        // The manager tries the number after its highest value first, so setting id - 1 yields id
        // as long as it is free. The check below catches an id already in use.
        manager.setMaxValueForTest(id - 1);
        FakeClient* added = add(type, 0, FakeClient::NONE, status);
        EXPECT_EQ(added->getClientNumber(), id);
        return added;
    }

    // The first member, so tracing is set up before the watch and the manager are built and stays
    // until both are gone.
    TracedRoot traced;
    Journal journal;  // outlives the registry, whose remaining clients note their end
    PollStandIn poll_stand_in;
    IoWatch io_watch{poll_stand_in.call()};
    // Built on io_watch and therefore declared after it: members are destroyed in reverse order,
    // so the watch outlives the manager.
    ClientManager manager{io_watch};
};

TEST_F(ClientManagerTest, IdsStartAt17AndGoUp) {
    auto first = std::make_unique<FakeClient>(journal, KV_CLIENT, 40, FakeClient::NONE);
    // The trace prints the vport in hexadecimal without a prefix, hence "1ff", but the descriptor
    // in decimal.
    first->setVportNumber(0x1FF);
    EXPECT_EQ(manager.addClient(std::move(first)), 17u);
    EXPECT_EQ(add(CSP_CLIENT)->getClientNumber(), 18u);
    EXPECT_EQ(add(CSP_CLIENT)->getClientNumber(), 19u);
    EXPECT_TRUE(traced.traced("QKRVCLMD: Client 17 added with fd 40 and vport 1ff."));
    EXPECT_EQ(manager.getClientPtr(18)->getClientNumber(), 18u);
}

TEST_F(ClientManagerTest, IdsWrapTo17AndSkipIdsInUse) {
    // MAX_KEY_VALUE itself is not handed out; the highest id is one below it.
    constexpr ClientId LAST_ID = ClientManager::MAX_KEY_VALUE - 1;  // 4026531838
    struct Case {
        const char* name;
        std::vector<ClientId> in_use;
        ClientId max_value;
        ClientId expected;
    };
    // In the third row the value after the last id wraps to 17, which is taken, so 18 follows. In
    // the fourth the search starts at 17 and passes 18 and 19 before it finds 20.
    for (const Case& c : {Case{"last id is still handed out", {}, LAST_ID - 1, LAST_ID},
                          Case{"after the last id comes 17", {}, LAST_ID, 17},
                          Case{"17 in use gives 18", {17}, LAST_ID, 18},
                          Case{"ids in use are skipped", {17, 18, 19}, 16, 20}}) {
        SCOPED_TRACE(c.name);
        // A registry of its own for each row, so ids used in one row cannot be skipped in the
        // next.
        ClientManager registry(io_watch);
        for (ClientId id : c.in_use) {
            registry.setMaxValueForTest(id - 1);
            registry.addClient(
                std::make_unique<FakeClient>(journal, KV_CLIENT, 0, FakeClient::NONE));
        }
        registry.setMaxValueForTest(c.max_value);
        EXPECT_EQ(registry.addClient(
                      std::make_unique<FakeClient>(journal, KV_CLIENT, 0, FakeClient::NONE)),
                  c.expected);
        registry.deleteAllClients();
    }
}

// The registered client must keep both its place in the registry and its watched descriptor when
// the id does not match.
TEST_F(ClientManagerTest, DeletingAnUnknownIdThrowsAndTouchesNothing) {
    add(KV_CLIENT, 40);
    EXPECT_THROW(manager.deleteClient(99), ClientNotFoundException);
    EXPECT_TRUE(
        traced.traced("QKRVCLMD: ClientManager got a request to delete a Client it couldn't find, "
                      "client_id = 99"));
    EXPECT_EQ(manager.size(), 1u);
    EXPECT_TRUE(io_watch.isInSet(40));
}

TEST_F(ClientManagerTest, DeletionTakesTheDescriptorOutFirstThenDestroys) {
    FakeClient* doomed = add(KV_CLIENT, 40);
    add(KV_CLIENT, 41);
    // Starts as true so that the test fails if the hook does not run; only a look at the watch
    // during the destruction can make it false.
    bool watched_while_destroyed = true;
    doomed->on_destroy = [&] { watched_while_destroyed = io_watch.isInSet(40); };

    manager.deleteClient(17);

    EXPECT_EQ(journal, Journal{"destroyed 17"});
    EXPECT_FALSE(watched_while_destroyed);
    EXPECT_TRUE(io_watch.isInSet(41));
    EXPECT_FALSE(manager.isClientAlive(17));
    EXPECT_THROW(manager.getClientPtr(17), ClientNotFoundException);
    const std::vector<std::string> messages = traced.messages();
    // Compares the last five trace lines, in order. The highest descriptor stays 41 in both
    // removeFd() lines because the other client is still watched.
    EXPECT_EQ(std::vector<std::string>(messages.end() - 5, messages.end()),
              (std::vector<std::string>{"QKRVCLMT: -> ClientManager::deleteClient(list_itr)",
                                        "QKRVIOWF: removeFd() max_fd = 41",
                                        "QKRVIOWF: removeFd() max_fd = 41",
                                        "QKRVIOWD: Removing fd 40 from the set.",
                                        "QKRVCLMT: <- ClientManager::deleteClient()"}));
}

TEST_F(ClientManagerTest, ErrorOnADescriptorDeletesItsClientWithoutReadingIt) {
    // POLLIN together with POLLHUP is the telling case: the hang-up wins, and data that may still
    // be readable is not read.
    for (short error : {short(POLLHUP), short(POLLIN | POLLHUP), short(POLLERR), short(POLLNVAL)}) {
        SCOPED_TRACE(error);
        journal.clear();
        // One manager serves all the rounds, so the ids are taken from the clients and not written
        // as numbers.
        const ClientId first = add(KV_CLIENT, 40)->getClientNumber();
        const ClientId failed = add(KV_CLIENT, 41)->getClientNumber();
        const ClientId last = add(KV_CLIENT, 42)->getClientNumber();
        poll_stand_in.report(io_watch, 40, POLLIN);
        poll_stand_in.report(io_watch, 41, error);
        poll_stand_in.report(io_watch, 42, POLLIN);

        manager.checkFds();

        // The failed client has no "input" entry, and its neighbours on both sides are still
        // served in the same pass.
        EXPECT_EQ(journal,
                  (Journal{"input " + std::to_string(first), "destroyed " + std::to_string(failed),
                           "input " + std::to_string(last)}));
        EXPECT_FALSE(io_watch.isInSet(41));
        EXPECT_TRUE(
            traced.traced("QKRVCLMD: ClientManager deleting Client = " + std::to_string(failed)));
        manager.deleteAllClients();
    }
    EXPECT_TRUE(traced.traced("QKRVCLMD: ClientManager::checkFds() got an IoException"));
}

TEST_F(ClientManagerTest, FailedInputIsDeletedAndEveryOtherClientServedOnce) {
    add(KV_CLIENT, 40);
    add(LCED_CLIENT, 41, FakeClient::INPUT_FAILS);
    add(KV_CLIENT, 42);
    add(KV_CLIENT, 43);
    // Descriptor 43 gets no event, so client 20 must not show up in the journal.
    for (int fd : {40, 41, 42}) poll_stand_in.report(io_watch, fd, POLLIN);

    manager.checkFds();

    EXPECT_EQ(journal, (Journal{"input 17", "input 18", "destroyed 18", "input 19"}));
    // The reported readiness is used up by the pass. This is apart from isInSet(), which tells
    // whether the descriptor is watched.
    EXPECT_FALSE(io_watch.isReadFdSet(40));
    EXPECT_FALSE(io_watch.isReadFdSet(42));
    EXPECT_EQ(manager.size(), 3u);
}

TEST_F(ClientManagerTest, InputThatDeletesAnotherClientDoesNotBreakTheWalk) {
    FakeClient* first = add(GLOBAL_PEER, 40);
    add(KV_CLIENT, 41);
    add(KV_CLIENT, 42);
    // Client 18 is the next one in the walk and has input reported, so a walk that held on to its
    // successor would touch a destroyed client.
    first->on_input = [this] { manager.deleteClient(18); };
    for (int fd : {40, 41, 42}) poll_stand_in.report(io_watch, fd, POLLIN);

    manager.checkFds();

    EXPECT_EQ(journal, (Journal{"input 17", "destroyed 18", "input 19"}));
}

TEST_F(ClientManagerTest, ClientDownDeletesAndRestartsTheTimerWalk) {
    add(CSP_CLIENT);
    add(BPA_CLIENT, 0, FakeClient::TIMERS_FAIL);
    add(CSP_CLIENT);

    manager.checkTimers({50, 0});

    // After the deletion the walk starts from the beginning: client 17 is asked twice in one pass
    // and 19 once. Timer checks must therefore bear being repeated with the same time.
    EXPECT_EQ(journal,
              (Journal{"timers 17", "timers 18", "destroyed 18", "timers 17", "timers 19"}));
    EXPECT_TRUE(traced.traced("QKRVCCMD: Caught a ClientDownException during checkTimers."));
}

TEST_F(ClientManagerTest, DeliveredMessageBelongsToTheTarget) {
    FakeClient* target = add(KV_CLIENT, 40);
    auto msg = std::make_unique<Message>();
    Message* sent = msg.get();

    // No client 33 is registered: the source id is stamped on the message without having to name a
    // live client.
    manager.sendToClient(std::move(msg), 33, target->getClientNumber());

    // The addresses are compared, which shows that the message itself was handed over and not a
    // copy.
    ASSERT_EQ(target->received.get(), sent);
    EXPECT_EQ(sent->getSourceClient(), 33u);
    EXPECT_EQ(sent->getTargetClient(), 17u);
}

TEST_F(ClientManagerTest, MessageToAnUnknownTargetStaysTheCallers) {
    auto msg = std::make_unique<Message>();
    // The lambda moves msg away and the assignment puts the returned message back, so msg is whole
    // again after this statement.
    msg = undeliveredBy([&] { manager.sendToClient(std::move(msg), 33, 17); });
    ASSERT_NE(msg, nullptr);
    // The message comes back with target 0, not with the 17 it was sent to.
    EXPECT_EQ(msg->getTargetClient(), 0u);
}

TEST_F(ClientManagerTest, FailedSendDeletesTheTargetAndLeavesTheMessageWithTheCaller) {
    add(KV_CLIENT, 40, FakeClient::SEND_FAILS);
    auto msg = std::make_unique<Message>();
    // A marker in the payload, to show that the contents survive the trip through the failing
    // send.
    msg->payload[0] = 0x5A;

    msg = undeliveredBy([&] { manager.sendToClient(std::move(msg), 33, 17); });

    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->payload[0], 0x5A);
    EXPECT_EQ(journal, (Journal{"send 17", "destroyed 17"}));
    EXPECT_FALSE(io_watch.isInSet(40));
    EXPECT_TRUE(traced.traced("QKRVCLMD: ClientManager::sendToClient() caught an IoException"));
}

// The client's own input is still on the stack when its send to itself fails: the deletion
// waits until the input has returned, and the walk then goes on as after a failed input.
TEST_F(ClientManagerTest, ClientFailingASendToItselfIsDeletedOnlyAfterItsInputReturns) {
    FakeClient* console = add(KV_CLIENT, 40, FakeClient::SEND_FAILS);
    add(KV_CLIENT, 41);
    const ClientId id = console->getClientNumber();
    console->on_input = [&] {
        auto answer = std::make_unique<Message>();
        // Source and target are the same client, so the failing send asks for the deletion of a
        // client whose processMessages() has not returned yet.
        answer = undeliveredBy([&] { manager.sendToClient(std::move(answer), id, id); });
        EXPECT_NE(answer, nullptr);
        // Destroying the client here would also destroy the function object that is running, so it
        // must still be registered after the failed send.
        EXPECT_TRUE(manager.isClientAlive(id));
        journal.push_back("input returns");
    };
    for (int fd : {40, 41}) poll_stand_in.report(io_watch, fd, POLLIN);

    manager.checkFds();

    EXPECT_EQ(journal,
              (Journal{"input 17", "send 17", "input returns", "destroyed 17", "input 18"}));
    EXPECT_FALSE(manager.isClientAlive(id));
    EXPECT_FALSE(io_watch.isInSet(40));
    EXPECT_TRUE(traced.traced("QKRVCLMD: ClientManager deleting Client = 17"));
}

TEST_F(ClientManagerTest, WritabilityIsAskedOnlyWhileOutputIsQueued) {
    FakeClient* console = add(KV_CLIENT, 40);
    console->queue_per_send = 30;
    auto msg = std::make_unique<Message>();
    manager.sendToClient(std::move(msg), 33, 17);
    // POLLIN comes from add(); POLLOUT was added because the send left 30 bytes queued.
    EXPECT_EQ(io_watch.getEvents(40), POLLIN | POLLOUT);

    poll_stand_in.report(io_watch, 40, POLLOUT);
    manager.checkFds();
    EXPECT_EQ(journal, (Journal{"send 17", "write 17"}));
    // The write emptied the queue, so POLLOUT is taken out again. Left in, a writable socket would
    // wake poll time after time with nothing to write.
    EXPECT_EQ(io_watch.getEvents(40), POLLIN);

    // Output queued by the client's own input (an answer) is watched too.
    console->on_input = [console] { console->queued = 12; };
    // The input queues 12 bytes without going through sendToClient(), so the manager has to look
    // at the queue after the input as well.
    poll_stand_in.report(io_watch, 40, POLLIN);
    manager.checkFds();
    EXPECT_EQ(io_watch.getEvents(40), POLLIN | POLLOUT);
    EXPECT_TRUE(traced.traced("QKRVIOWD: Adding fd 40 to the write_set."));
}

TEST_F(ClientManagerTest, WritableAndReadableInOnePassAreWrittenThenRead) {
    FakeClient* console = add(KV_CLIENT, 40);
    console->queued = 5;
    // The queue was filled directly, not by a send. An empty action run for the client lets the
    // manager see the queued bytes and watch for writability.
    manager.runForClient(17, [] {});
    poll_stand_in.report(io_watch, 40, POLLIN | POLLOUT);
    manager.checkFds();
    EXPECT_EQ(journal, (Journal{"write 17", "input 17"}));
}

TEST_F(ClientManagerTest, FailedWriteOfQueuedOutputDeletesTheClient) {
    add(KV_CLIENT, 40, FakeClient::WRITE_FAILS)->queued = 100;
    add(KV_CLIENT, 41);
    // As above, this makes the manager notice the 100 bytes before writability is reported.
    manager.runForClient(17, [] {});
    poll_stand_in.report(io_watch, 40, POLLOUT);
    poll_stand_in.report(io_watch, 41, POLLIN);
    manager.checkFds();
    EXPECT_EQ(journal, (Journal{"write 17", "destroyed 17", "input 18"}));
    EXPECT_FALSE(io_watch.isInSet(40));
}

TEST_F(ClientManagerTest, PendingConnectKeepsTheWriteSetItWasPutIn) {
    add(GLOBAL_PEER, 40);
    // add() watches for input, which a connection still being set up does not want.
    io_watch.removeReadFd(40);
    io_watch.addWriteFd(40);  // as a connect in progress is watched
    poll_stand_in.report(io_watch, 40, POLLOUT);
    manager.checkFds();
    manager.checkTimers({50, 0});
    // Writability of a client with nothing queued leads to no "write" entry, and neither walk
    // takes away the POLLOUT that the manager did not ask for itself.
    EXPECT_EQ(journal, (Journal{"timers 17"}));
    EXPECT_EQ(io_watch.getEvents(40), POLLOUT);
}

TEST_F(ClientManagerTest, FindNextClientByTypeVisitsActiveClientsInIdOrder) {
    addAs(20, CSP_CLIENT);
    addAs(22, BPA_CLIENT);
    addAs(25, CSP_CLIENT, CLIENT_INACTIVE);
    addAs(31, CSP_CLIENT);
    struct Case {
        ClientId after;
        ClientType type;
        ClientId found;  // 0: ClientNotFoundException
    };
    // The search takes ids strictly above the given one, which need not exist: 21 leads to 31.
    // Client 25 is passed over as inactive, and nothing wraps round after 31.
    for (const Case& c :
         {Case{0, CSP_CLIENT, 20}, Case{20, CSP_CLIENT, 31}, Case{21, CSP_CLIENT, 31},
          Case{31, CSP_CLIENT, 0}, Case{0, BPA_CLIENT, 22}, Case{0, KV_CLIENT, 0}}) {
        SCOPED_TRACE(::testing::Message() << "after " << c.after << " type " << c.type);
        if (c.found == 0) {
            EXPECT_THROW(manager.findNextClientByType(c.after, c.type), ClientNotFoundException);
        } else {
            EXPECT_EQ(manager.findNextClientByType(c.after, c.type), c.found);
        }
    }
}

TEST_F(ClientManagerTest, MtmsOnlyOfActiveServiceProcessors) {
    addAs(17, CSP_CLIENT)->setIdString("9117-MMA*10ABCDE");
    addAs(18, CSP_CLIENT, CLIENT_INACTIVE)->setIdString("9117-MMA*10FFFFF");
    addAs(19, BPA_CLIENT)->setIdString("9458-100*BPA0001");
    addAs(20, CSP_CLIENT)->setIdString("9119-595*0200000");

    // A lookup by id fails in the same way for an inactive service processor, for another type and
    // for an unknown id.
    EXPECT_EQ(manager.getClientMtms(17), "9117-MMA*10ABCDE");
    EXPECT_THROW(manager.getClientMtms(18), ClientNotFoundException);
    EXPECT_THROW(manager.getClientMtms(19), ClientNotFoundException);
    EXPECT_THROW(manager.getClientMtms(99), ClientNotFoundException);

    // How a query for every service processor walks them.
    std::vector<std::string> all;
    try {
        // The loop has no end condition: the search throws when no further client is found, and
        // the try block around it also covers a first search that finds none.
        for (ClientId id = manager.findNextClientByType(0, CSP_CLIENT);;
             id = manager.findNextClientByType(id, CSP_CLIENT)) {
            all.push_back(manager.getClientMtms(id));
        }
    } catch (ClientNotFoundException&) {
    }
    EXPECT_EQ(all, (std::vector<std::string>{"9117-MMA*10ABCDE", "9119-595*0200000"}));
}

TEST_F(ClientManagerTest, FindClientByMtmsTakesTheLowestServiceProcessor) {
    addAs(17, BPA_CLIENT)->setIdString("9117-MMA*10ABCDE");
    addAs(18, CSP_CLIENT, CLIENT_INACTIVE)->setIdString("9117-MMA*10ABCDE");
    addAs(19, CSP_CLIENT)->setIdString("9117-MMA*10ABCDE");

    // Client 17 has the same string but the wrong type. Client 18 is inactive and is found all the
    // same, unlike in getClientMtms().
    EXPECT_EQ(manager.findClientByMtms("9117-MMA*10ABCDE"), 18u);
    // The string given is a prefix of the registered ones, so this shows that the whole string
    // must match.
    EXPECT_THROW(manager.findClientByMtms("9117-MMA*1"), ClientNotFoundException);
}

TEST_F(ClientManagerTest, ChangeClientStatusOfKnownAndUnknownIds) {
    add(CSP_CLIENT, 0, FakeClient::NONE, CLIENT_INACTIVE);
    manager.changeClientStatus(17, CLIENT_ACTIVE);
    EXPECT_EQ(manager.getClientPtr(17)->getStatus(), CLIENT_ACTIVE);
    EXPECT_THROW(manager.changeClientStatus(18, CLIENT_ACTIVE), ClientNotFoundException);
    EXPECT_FALSE(manager.isClientAlive(18));
}

TEST_F(ClientManagerTest, DeleteAllClientsGoesPeersThenDevicesThenTheRest) {
    for (ClientType type :
         {KV_CLIENT, GLOBAL_PEER, CSP_CLIENT, LCED_CLIENT, BPA_CLIENT, GLOBAL_PEER, KV_CLIENT}) {
        // The size before the addition gives descriptors 40 to 46, for the ids 17 to 23.
        add(type, 40 + static_cast<int>(manager.size()));
    }

    manager.deleteAllClients();

    // Peers 18 and 22 go first, then the devices 19 and 21, then 17, 20 and 23; within a group the
    // ids go up.
    EXPECT_EQ(journal, (Journal{"destroyed 18", "destroyed 22", "destroyed 19", "destroyed 21",
                                "destroyed 17", "destroyed 20", "destroyed 23"}));
    EXPECT_EQ(manager.size(), 0u);
    EXPECT_EQ(io_watch.getMaxFd(), 0);
    EXPECT_TRUE(traced.traced("QKRVCLMD: deleteAllClients() needs to delete 7 clients."));
    EXPECT_TRUE(traced.traced("QKRVCLMD: deleteAllClients() deleted 7 clients."));
}

TEST_F(ClientManagerTest, LocalAddressChangeDropsConsolesAndRenumbersTheRest) {
    add(KV_CLIENT);
    FakeClient* device = add(CSP_CLIENT);
    device->setVportNumber(0x14000003);
    add(KV_CLIENT);
    add(LCED_CLIENT);

    manager.globalVportUpdate(0x15000000, 0x1FF);

    // Both consoles are gone before the first remaining client gets its new number, and the LCED
    // client stays.
    EXPECT_EQ(journal, (Journal{"destroyed 17", "destroyed 19", "vport 18", "vport 20"}));
    EXPECT_EQ(device->getVportNumber(), 0x15000003u);
}

// ---- Flow control: a full queue slows a local sender and refuses a peer ----

class ClientManagerFlowTest : public ClientManagerTest {
  protected:
    // Looks at the events asked of poll, not at those reported, so it tells whether the manager
    // currently wants to read the descriptor.
    bool polledForInput(int fd) const { return (io_watch.getEvents(fd) & POLLIN) != 0; }
    bool readInput(ClientId id) const {
        return std::find(journal.begin(), journal.end(), "input " + std::to_string(id)) !=
               journal.end();
    }
    // Stays at zero throughout: a hold ends because of the queue's marks and not because time has
    // passed.
    timeval now{};
};

TEST_F(ClientManagerFlowTest, LocalSenderIsNotReadWhileTheQueueItFilledIsAboveItsLowMark) {
    for (ClientType sender_type : {KV_CLIENT, LCED_CLIENT}) {
        SCOPED_TRACE(sender_type);
        journal.clear();
        FakeClient* line = add(CSP_CLIENT);
        FakeClient* sender = add(sender_type, 40);
        const ClientId line_id = line->getClientNumber();
        const ClientId sender_id = sender->getClientNumber();

        // Below the high mark nothing is held.
        manager.sendToClient(std::make_unique<Message>(), sender_id, line_id);
        EXPECT_FALSE(sender->readingHeld());

        line->over_high_mark = true;
        line->below_low_mark = false;
        // The mark does not stop a local sender's message. It is delivered first and the sender
        // held afterwards, so nothing has to be handed back.
        manager.sendToClient(std::make_unique<Message>(), sender_id, line_id);
        EXPECT_TRUE(line->received);  // the message that filled the queue was taken
        EXPECT_TRUE(sender->readingHeld());
        EXPECT_EQ(manager.holderOf(sender_id), line_id);
        EXPECT_FALSE(polledForInput(40));
        EXPECT_EQ(line->senders_held, 1);

        // Readable or not, a held connection is not read; under the high mark but above the
        // low mark it stays held.
        poll_stand_in.report(io_watch, 40, POLLIN);
        manager.checkFds();
        // Now between the two marks. The gap keeps a sender from being held and released again
        // with each message around a single limit.
        line->over_high_mark = false;
        manager.checkTimers(now);
        EXPECT_FALSE(readInput(sender_id));
        EXPECT_TRUE(sender->readingHeld());

        // Below the low mark it is read again at once, without waiting for poll: what it sent
        // meanwhile may wait in its buffer already.
        line->below_low_mark = true;
        manager.checkTimers(now);
        EXPECT_FALSE(sender->readingHeld());
        EXPECT_TRUE(polledForInput(40));
        // Poll cannot report bytes that were already read into a buffer, so the manager itself
        // must remember that this client is due for a read.
        EXPECT_TRUE(manager.hasPendingInput());
        manager.checkFds();
        EXPECT_TRUE(readInput(sender_id));
        EXPECT_FALSE(manager.hasPendingInput());
        // One hold counts once, however many timer walks passed while it lasted.
        EXPECT_EQ(sender->senderFlow().times_slowed, 1u);
        EXPECT_EQ(line->senders_released, 1);

        manager.deleteAllClients();
    }
}

TEST_F(ClientManagerFlowTest, PeerRequestAtAFullQueueIsRefusedAndTheLinkReadOn) {
    FakeClient* line = add(CSP_CLIENT);
    FakeClient* peer = add(GLOBAL_PEER, 40);
    line->over_high_mark = true;
    // The counter belongs to the whole process and other tests may have raised it, so the
    // difference is checked.
    const unsigned long refused_before = DaemonCounters::get().refused_full_queue;

    MessagePtr handed_back = undeliveredBy([&] {
        manager.sendToClient(std::make_unique<Message>(), peer->getClientNumber(),
                             line->getClientNumber());
    });

    ASSERT_TRUE(handed_back);  // for the peer link to answer it as undeliverable
    // For a peer the mark is checked before the send, so the full queue does not get the message,
    // unlike with a console.
    EXPECT_FALSE(line->received);
    EXPECT_TRUE(manager.isClientAlive(line->getClientNumber()));
    EXPECT_FALSE(peer->readingHeld());
    EXPECT_TRUE(polledForInput(40));
    EXPECT_EQ(line->requests_refused, 1);
    EXPECT_EQ(peer->senderFlow().requests_refused, 1u);
    EXPECT_EQ(DaemonCounters::get().refused_full_queue, refused_before + 1);
    EXPECT_TRUE(
        traced.traced("QKRVCLMD: ClientManager refused a request of client 18, "
                      "the queue of client 17 is full"));

    // A request that fills the queue is taken, and the peer link is read on: peers are
    // never held.
    line->over_high_mark = false;
    line->received.reset();
    // The mark rises during the send, after the manager has found room. The same step would hold a
    // local sender.
    line->on_send = [line] { line->over_high_mark = true; };
    manager.sendToClient(std::make_unique<Message>(), peer->getClientNumber(),
                         line->getClientNumber());
    EXPECT_TRUE(line->received);
    EXPECT_FALSE(peer->readingHeld());
}

// A peer link's full list of waiting requests holds no console: one silent peer would hold
// the console's other traffic too. Its requests are refused instead, and answers from devices
// still go through.
TEST_F(ClientManagerFlowTest, AFullQueueThatHoldsNoSenderRefusesConsolesButNotAnswers) {
    FakeClient* link = add(GLOBAL_PEER);
    FakeClient* console = add(KV_CLIENT, 40);
    FakeClient* device = add(CSP_CLIENT);
    link->over_high_mark = true;
    link->holds_senders = false;

    EXPECT_TRUE(undeliveredBy([&] {
        manager.sendToClient(std::make_unique<Message>(), console->getClientNumber(),
                             link->getClientNumber());
    }));
    EXPECT_FALSE(console->readingHeld());
    EXPECT_EQ(link->requests_refused, 1);

    // The link is still over its high mark here. The device's message passes because of who sends
    // it, not because there is room.
    manager.sendToClient(std::make_unique<Message>(), device->getClientNumber(),
                         link->getClientNumber());
    EXPECT_TRUE(link->received);
}

// Past the hard limit a queue that holds its senders refuses them all, held or new: each new
// connection would otherwise add one more request before it is held.
TEST_F(ClientManagerFlowTest, AQueueAtItsHardLimitRefusesEveryLocalSender) {
    FakeClient* line = add(CSP_CLIENT);
    line->over_high_mark = true;
    line->below_low_mark = false;
    line->at_hard_limit = true;
    for (ClientType sender_type : {KV_CLIENT, LCED_CLIENT}) {
        SCOPED_TRACE(sender_type);
        FakeClient* sender = add(sender_type, 40);
        // Being over the high mark alone would let this message in and hold its sender; at the
        // hard limit it comes back and no hold is made.
        EXPECT_TRUE(undeliveredBy([&] {
            manager.sendToClient(std::make_unique<Message>(), sender->getClientNumber(),
                                 line->getClientNumber());
        }));
        EXPECT_FALSE(sender->readingHeld());
        EXPECT_EQ(sender->senderFlow().requests_refused, 1u);
    }
    EXPECT_FALSE(line->received);
    // One refusal for each of the two sender types, while each sender counted just its own.
    EXPECT_EQ(line->requests_refused, 2);
    EXPECT_EQ(line->senders_held, 0);
}

TEST_F(ClientManagerFlowTest, HeldSendersAreReadAgainWhenTheFullQueueGoes) {
    FakeClient* line = add(CSP_CLIENT);
    FakeClient* first = add(KV_CLIENT, 40);
    FakeClient* second = add(LCED_CLIENT, 41);
    FakeClient* other_line = add(BPA_CLIENT);
    FakeClient* third = add(KV_CLIENT, 42);
    // Two full queues with different senders, to tell apart holds that end with their queue from
    // holds that must stay.
    line->over_high_mark = other_line->over_high_mark = true;
    line->below_low_mark = other_line->below_low_mark = false;
    for (FakeClient* sender : {first, second}) {
        manager.sendToClient(std::make_unique<Message>(), sender->getClientNumber(),
                             line->getClientNumber());
    }
    manager.sendToClient(std::make_unique<Message>(), third->getClientNumber(),
                         other_line->getClientNumber());

    // With the line gone, no low mark could ever release its senders, so the deletion itself has
    // to let them go.
    manager.deleteClient(line->getClientNumber());

    EXPECT_FALSE(first->readingHeld());
    EXPECT_FALSE(second->readingHeld());
    EXPECT_TRUE(third->readingHeld());  // held by the other line, which is still full
    EXPECT_TRUE(polledForInput(40) && polledForInput(41));
    EXPECT_FALSE(polledForInput(42));

    // A held sender that goes is forgotten with its hold.
    const ClientId third_id = third->getClientNumber();
    manager.deleteClient(third_id);
    // An id of 0 means that nobody holds the client.
    EXPECT_EQ(manager.holderOf(third_id), 0u);
    other_line->below_low_mark = true;
    manager.checkTimers(timeval{});
    // The line falls below its low mark after its held sender has gone, so there is no one left to
    // release and no notice is sent.
    EXPECT_EQ(other_line->senders_released, 0);
}

}  // namespace
