#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "core/KvException.h"
#include "core/TracedRoot.h"
#include "daemon/KvMain.h"
#include "support/FrozenClock.h"
#include "support/NetNamespace.h"

namespace {

// A descriptor the test owns.
class Fd {
  public:
    // A negative value owns nothing and is not closed.
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // The source gives up its descriptor, so that it is closed once. Declaring this move also
    // removes the implicit copy, which would close it twice.
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd; }

  private:
    int fd;
};

// Takes the port in host order and stores it in network order. Port 0 leaves the choice to the
// kernel.
sockaddr_in loopback(const char* dotted, uint16_t port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &address.sin_addr);
    return address;
}

// A TCP connection from `from` (any 127/8 address) to `to_port` on 127.0.0.1.
Fd connectFrom(const char* from, uint16_t to_port) {
    Fd client(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in source = loopback(from, 0);
    // Binding before connecting fixes the source address, which is what the accepting side sees as
    // its peer. Without it the kernel would choose the address, and no test could pose as another
    // machine.
    EXPECT_EQ(bind(client.get(), reinterpret_cast<const sockaddr*>(&source), sizeof(source)), 0);
    const sockaddr_in target = loopback("127.0.0.1", to_port);
    EXPECT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&target), sizeof(target)), 0);
    return client;
}

// Listens on an ephemeral port of 127.0.0.1.
struct Listener {
    Listener() : fd(socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in address = loopback("127.0.0.1", 0);
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(fd.get(), 4), 0);
        sockaddr_in bound = {};
        socklen_t length = sizeof(bound);
        // The kernel chose the port at bind, so it has to be asked for.
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        port = ntohs(bound.sin_port);
    }
    // Blocks until a connection is pending, so connect first.
    Fd acceptOne() const { return Fd(accept(fd.get(), nullptr, nullptr)); }

    Fd fd;
    uint16_t port = 0;
};

// The order of the members matters: the root is set up before the daemon is built and outlives it,
// so lines traced by the daemon's destructor still go to the test's root.
class KvMainTest : public ::testing::Test {
  protected:
    TracedRoot traced;
    std::unique_ptr<KvMain> korvan = std::make_unique<KvMain>();
};

// One connection and what it must leave in the trace. The comparisons are listed in order and end
// at the first match, so an address after the matching one must not appear.
struct AdmissionCase {
    const char* name;
    const char* from;
    std::string allow_file;
    bool allowed;
    std::vector<std::string> comparisons;  // the "remote address = %x, allowed address" lines
    const char* refusal;                   // the F line of a refused connection, or empty
};

class AdmissionTest : public KvMainTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(AdmissionTest, LocalConnectionsAndListedAddressesOnly) {
    const AdmissionCase& c = GetParam();
    traced.temp().write(KvMain::ALLOW_FILE_NAME, c.allow_file);
    // The daemon was built before this file was written, so the list has to be parsed now.
    korvan->parseAllowList();
    Listener listener;
    const Fd client = connectFrom(c.from, listener.port);
    const Fd accepted = listener.acceptOne();

    EXPECT_EQ(korvan->isConnectionAllowed(accepted.get()), c.allowed);

    char local_remote[80];
    std::snprintf(local_remote, sizeof(local_remote),
                  "QKRVKVMD: local address = 7f000001, remote address = %x",
                  ntohl(loopback(c.from, 0).sin_addr.s_addr));
    EXPECT_TRUE(traced.traced(local_remote)) << local_remote;
    EXPECT_EQ(traced.messagesStartingWith("QKRVKVMD: remote address = "), c.comparisons);
    std::vector<std::string> refusals;
    if (*c.refusal != '\0') {
        // "@" stands for the listener's port.
        std::string refusal = c.refusal;
        refusal.replace(refusal.find('@'), 1, std::to_string(listener.port));
        refusals.push_back("QKRVKVMF: KvMain refused a connection from " + refusal +
                           " address(es) of " + traced.temp().file(KvMain::ALLOW_FILE_NAME) +
                           " may connect");
    }
    // Compared as a whole list, so an admitted connection must leave no refusal line and a refused
    // one exactly one.
    EXPECT_EQ(traced.messagesStartingWith("QKRVKVMF: KvMain refused"), refusals);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AdmissionTest,
    ::testing::Values(
        AdmissionCase{"SameAddressWithAnEmptyList", "127.0.0.1", "", true, {}, ""},
        AdmissionCase{"OtherAddressWithAnEmptyList",
                      "127.0.0.2",
                      "",
                      false,
                      {},
                      "127.0.0.2 to port @: only this machine and the 0"},
        AdmissionCase{"OtherAddressListed",
                      "127.0.0.2",
                      "10.0.0.5\n127.0.0.2\n127.0.0.3\n",
                      true,
                      {"QKRVKVMD: remote address = 7f000002, allowed address = a000005",
                       "QKRVKVMD: remote address = 7f000002, allowed address = 7f000002"},
                      ""},
        AdmissionCase{"OtherAddressNotListed",
                      "127.0.0.2",
                      "10.0.0.5 #127.0.0.2\n",
                      false,
                      {"QKRVKVMD: remote address = 7f000002, allowed address = a000005"},
                      "127.0.0.2 to port @: only this machine and the 1"}),
    [](const ::testing::TestParamInfo<AdmissionCase>& info) { return info.param.name; });

// Each descriptor fails at a different step. A pipe is no socket, so getsockname() already fails
// with 88 (ENOTSOCK on Linux). An unconnected socket has a local name but no peer, so
// getpeername() fails with 107 (ENOTCONN).
TEST_F(KvMainTest, DescriptorThatIsNoConnectionIsNotAllowed) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const Fd read_end(ends[0]), write_end(ends[1]);
    const Fd unconnected(socket(AF_INET, SOCK_STREAM, 0));

    EXPECT_FALSE(korvan->isConnectionAllowed(read_end.get()));
    EXPECT_TRUE(traced.traced("QKRVKVMD: getsockname() returned rc = -1, errno = 88"));
    EXPECT_FALSE(korvan->isConnectionAllowed(unconnected.get()));
    EXPECT_TRUE(traced.traced("QKRVKVMD: getpeername() returned rc = -1, errno = 107"));
}

// A client that only counts its timer checks.
class TimerCountingClient : public Client {
  public:
    // The count lives in the test, since the client itself is handed over to the client manager.
    explicit TimerCountingClient(int& checks) : Client(CSP_CLIENT), checks(checks) { fd = -1; }
    void sendMessage(MessagePtr) override {}
    void processMessages() override {}
    void checkTimers(const timeval&) override { ++checks; }

  private:
    int& checks;
};

// An empty handler is needed: the default action of SIGALRM would end the process, and an ignored
// signal would not interrupt poll.
void ignoreSignal(int) {}

TEST_F(KvMainTest, InterruptedPollSkipsTheTimersOfThatPass) {
    int checks = 0;
    korvan->getClientManager().addClient(std::make_unique<TimerCountingClient>(checks));
    struct sigaction interrupt = {}, previous = {};
    interrupt.sa_handler = ignoreSignal;  // no SA_RESTART: poll returns EINTR
    sigaction(SIGALRM, &interrupt, &previous);
    // Signals every few milliseconds for as long as the pass lasts, so its 100 ms poll is
    // interrupted however the threads are scheduled.
    std::atomic<bool> pass_over = false;
    // Taken here, because inside the lambda pthread_self() would name the interrupter instead.
    const pthread_t loop_thread = pthread_self();
    std::thread interrupter([&pass_over, loop_thread] {
        while (!pass_over) {
            pthread_kill(loop_thread, SIGALRM);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    korvan->runOnePass();
    pass_over = true;
    // Joined before the second pass, so that its poll runs undisturbed, and before the old handler
    // returns, so that no late SIGALRM meets the default action.
    interrupter.join();
    const int checks_after_interrupt = checks;
    korvan->runOnePass();

    sigaction(SIGALRM, &previous, nullptr);
    // The interrupted pass checked no timers; the total of 1 comes from the second pass alone.
    EXPECT_EQ(checks_after_interrupt, 0);
    EXPECT_EQ(checks, 1);
}

// A line whose queue is full until the test says it has room, and a console that counts its
// reads.
class FullLine : public Client {
  public:
    // The two marks are opposites here, so clearing the flag moves the line from over the high
    // mark to below the low one in one step.
    FullLine() : Client(CSP_CLIENT) { fd = -1; }
    void sendMessage(MessagePtr) override {}
    void processMessages() override {}
    bool overHighMark() const override { return full; }
    bool belowLowMark() const override { return !full; }
    bool full = true;
};

class CountingConsole : public Client {
  public:
    // Counts calls without reading any bytes from the descriptor.
    CountingConsole(int descriptor, int& reads) : Client(KV_CLIENT), reads(reads) {
        fd = descriptor;
    }
    void sendMessage(MessagePtr) override {}
    void processMessages() override { ++reads; }

  private:
    int& reads;
};

// A console read again after a hold may have whole messages in its buffer already, which no
// poll reports: the pass that follows does not wait the poll's time for them.
TEST_F(KvMainTest, ConsoleReleasedFromAHoldIsReadInAPassThatDoesNotWait) {
    ClientManager& clients = korvan->getClientManager();
    IoWatch& io_watch = korvan->getIoWatch();
    int ends[2];
    // Nothing is ever written to the far end, so poll never reports the console readable. A read
    // counted below can therefore come only from the release of the hold.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const Fd console_end(ends[0]), far_end(ends[1]);
    int reads = 0;
    auto made_line = std::make_unique<FullLine>();
    // Kept because the manager takes ownership on the next line, while the test still has to
    // change the flag.
    FullLine& line = *made_line;
    const ClientId line_id = clients.addClient(std::move(made_line));
    io_watch.addReadFd(console_end.get());
    const ClientId console =
        clients.addClient(std::make_unique<CountingConsole>(console_end.get(), reads));
    // Sending to a line over its high mark puts the sender's reading on hold.
    clients.sendToClient(std::make_unique<Message>(), console, line_id);
    ASSERT_TRUE(clients.getClientPtr(console)->readingHeld());

    // While the console is held, a pass waits the full poll time and does not read it.
    korvan->runOnePass();
    EXPECT_EQ(io_watch.getTimeout(), KvMain::POLL_TIME_OUT_MS);
    EXPECT_EQ(reads, 0);

    line.full = false;
    clients.checkTimers(Clock::now());  // the line has room: the console is released
    ASSERT_FALSE(clients.getClientPtr(console)->readingHeld());
    korvan->runOnePass();
    EXPECT_EQ(io_watch.getTimeout(), 0);
    EXPECT_EQ(reads, 1);

    // Once served, the loop waits for poll again.
    korvan->runOnePass();
    EXPECT_EQ(io_watch.getTimeout(), KvMain::POLL_TIME_OUT_MS);
    EXPECT_EQ(reads, 1);
    // The console refers to a local counter of this test, while the daemon lives on until the
    // fixture is destroyed.
    clients.deleteAllClients();
}

TEST_F(KvMainTest, PollFailureEndsTheLoop) {
    rlimit saved = {};
    getrlimit(RLIMIT_NOFILE, &saved);
    korvan->getIoWatch().addReadFd(400);  // poll is then asked for more slots than allowed
    rlimit low = saved;
    // Only the soft limit is lowered; with the hard limit unchanged, the process may raise it
    // again without privileges.
    low.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &low);

    EXPECT_THROW(korvan->runOnePass(), KvException);

    setrlimit(RLIMIT_NOFILE, &saved);
    // 22 is EINVAL, which poll gives when asked for more slots than the descriptor limit.
    EXPECT_TRUE(traced.traced("QKRVKVMD: poll() error errno = 22"));
    EXPECT_TRUE(traced.traced("QKRVKVMT: <~ KvMain::run()"));
}

// The daemon's fixed ports, in a network namespace of the test's own; the test's original
// namespace is entered again at the end.
class KvMainPortsTest : public KvMainTest {
  protected:
    void SetUp() override {
        // Opened before the switch, as this descriptor is the way back to the original namespace.
        original_namespace = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original_namespace, 0);
        if (!NetNamespace::enterPrivate()) {
            GTEST_SKIP() << NetNamespace::failure();
        }
        FrozenClock::set({1000, 0});
        // A socket belongs to the namespace it is created in, so the ports are opened only after
        // the switch. The daemon object itself already exists by then. The clock is frozen
        // beforehand, so time moves only when a test advances it.
        korvan->startPortMonitoring();
    }
    // Also runs when SetUp skipped the test, so each step has to cope with a setup that stopped
    // early.
    void TearDown() override {
        korvan.reset();  // closes the listening sockets and every accepted connection
        FrozenClock::release();
        // Entered again even when the private one came up only half-way.
        if (original_namespace >= 0) {
            EXPECT_EQ(setns(original_namespace, CLONE_NEWNET), 0);
            close(original_namespace);
        }
    }

    size_t clientCount() { return korvan->getClientManager().size(); }

    int original_namespace = -1;
};

// Both connections are already waiting before the first pass, yet each pass takes just one from
// the port. The other stays in the backlog for the next pass.
TEST_F(KvMainPortsTest, TwoConnectionsAreAcceptedInTwoPasses) {
    const Fd first = connectFrom("127.0.0.1", KvMain::KV_PORT);
    const Fd second = connectFrom("127.0.0.1", KvMain::KV_PORT);

    korvan->runOnePass();
    EXPECT_EQ(clientCount(), 1u);
    korvan->runOnePass();
    EXPECT_EQ(clientCount(), 2u);
    EXPECT_EQ(traced.messagesStartingWith("QKRVKVMD: new KvClient created fd = ").size(), 2u);
}

TEST_F(KvMainPortsTest, ConnectionNotAllowedIsClosedAtOnce) {
    for (uint16_t port : {KvMain::KV_PORT, KvMain::LCED_PORT}) {
        SCOPED_TRACE(port);
        const Fd refused = connectFrom("127.0.0.2", port);
        korvan->runOnePass();

        EXPECT_EQ(clientCount(), 0u);
        char byte;
        // Zero means the daemon has closed its end. Had it kept the connection open, the call
        // would return -1 at once instead of blocking.
        EXPECT_EQ(recv(refused.get(), &byte, 1, MSG_DONTWAIT), 0);  // end of stream
    }
    EXPECT_TRUE(traced.messagesStartingWith("QKRVKVMD: new KvClient").empty());
    EXPECT_TRUE(traced.messagesStartingWith("QKRVKVMD: new LcedClient").empty());
}

// Whether the peer link then keeps the connection is its own affair; the admission test of
// the console ports is never made for it.
TEST_F(KvMainPortsTest, PeerConnectionIsNeverSubjectToTheAllowList) {
    const Fd peer = connectFrom("127.0.0.2", KvMain::GLOBAL_PORT);
    korvan->runOnePass();
    EXPECT_TRUE(traced.traced("QKRVKVMT: -> KvMain::acceptPeerConnection()"));
    // isConnectionAllowed() traces this line for a connection whose addresses it can read, so its
    // absence shows that it was not called.
    EXPECT_TRUE(traced.messagesStartingWith("QKRVKVMD: local address = ").empty());
}

// Calls the accept step directly with no connection waiting. It must return without blocking, add
// no client and trace no error; its exit line is the last one written.
TEST_F(KvMainPortsTest, AcceptWithNothingPendingCostsOnlyTheClientObject) {
    korvan->createNewKvClient();
    EXPECT_EQ(clientCount(), 0u);
    EXPECT_TRUE(traced.messagesStartingWith("QKRVKVMD: createNewKvClient errno").empty());
    EXPECT_EQ(traced.messages().back(), "QKRVKVMT: <- KvMain::createNewKvClient()");
}

TEST_F(KvMainPortsTest, HousekeepingRunsOnceTheAlarmHasPassed) {
    // Reads the trace anew at each call and gives the number of housekeeping runs so far.
    const auto housekeeping = [this] {
        return traced.messagesStartingWith("QKRVKVMT: -> KvMain::checkConfigFiles()").size();
    };
    // The limit itself is not yet due: after exactly CONFIG_FILE_TIME_OUT nothing runs, and one
    // further step of the clock triggers it. The last check, at the same frozen time, shows that
    // the run has set a new alarm.
    FrozenClock::advance(KvMain::CONFIG_FILE_TIME_OUT);
    korvan->checkTimers(Clock::now());
    EXPECT_EQ(housekeeping(), 0u);

    FrozenClock::advance(1);
    korvan->checkTimers(Clock::now());
    EXPECT_EQ(housekeeping(), 1u);
    korvan->checkTimers(Clock::now());  // the new alarm counts from now
    EXPECT_EQ(housekeeping(), 1u);
}

}  // namespace
