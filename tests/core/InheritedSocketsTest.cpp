#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/InheritedSockets.h"
#include "core/TracedRoot.h"

namespace {

// F_GETFD changes nothing and fails on a closed number. Numbers are reused, so ask before opening
// anything else.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A socket of `type` on 127.0.0.1 at a free port (or at `port`, shared), listening when asked.
int localSocket(int type, bool listening, int port = 0) {
    const int fd = socket(AF_INET, type, 0);
    const int on = 1;
    // Must be set before bind and on both sockets, or a second one could not share the port of the
    // first.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (listening) listen(fd, 5);
    return fd;
}

int portOf(int fd) {
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    // Reads back the port the kernel chose when bind was given 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The descriptors from 3 on that the service manager's sockets would take, freed for the test:
// whatever the test process holds there (ctest and gtest leave some open) is moved aside, and
// put back at the end.
class HandOverDescriptors {
  public:
    explicit HandOverDescriptors(int count) {
        for (int fd = InheritedSockets::FIRST_FD; fd < InheritedSockets::FIRST_FD + count; ++fd) {
            const int aside = isOpen(fd) ? fcntl(fd, F_DUPFD_CLOEXEC, 1000) : -1;
            if (aside >= 0) close(fd);
            saved.push_back({fd, aside});
        }
    }
    ~HandOverDescriptors() {
        for (const auto& [fd, aside] : saved) {
            if (aside >= 0) {
                dup2(aside, fd);
                close(aside);
            } else {
                close(fd);
            }
        }
    }
    // Puts `socket` at the descriptor `fd`, as the service manager hands it over.
    static void place(int socket, int fd) {
        if (socket == fd) return;
        dup2(socket, fd);
        close(socket);
    }

  private:
    std::vector<std::pair<int, int>> saved;  // a descriptor, and where it waits meanwhile
};

class InheritedSocketsTest : public ::testing::Test {
  protected:
    TracedRoot traced;
};

TEST_F(InheritedSocketsTest, EachListeningSocketIsTakenByItsPortNonBlockingAndNotInherited) {
    const int first = localSocket(SOCK_STREAM, true);
    const int second = localSocket(SOCK_STREAM, true);
    // Handed over in either order: the port tells them apart.
    InheritedSockets sockets({second, first}, {portOf(first), portOf(second), 1});

    EXPECT_EQ(sockets.take(portOf(first)), first);
    EXPECT_EQ(sockets.take(portOf(second)), second);
    // Port 1 is in the served list but no socket came for it, so the answer is -1 and nothing else
    // is disturbed.
    EXPECT_EQ(sockets.take(1), -1);
    EXPECT_EQ(sockets.take(portOf(first)), -1);  // taken once only
    EXPECT_TRUE(sockets.empty());
    for (int fd : {first, second}) {
        // The sockets were created blocking and inheritable, so both flags can only have been set
        // by InheritedSockets.
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
    }
}

struct Unusable {
    const char* name;
    int type;
    bool listening;
    // Whether the socket's own port is put in the served list; if not, the list holds only port 1.
    bool known_port;
    const char* traced_reason;
};

class UnusableSocket : public InheritedSocketsTest,
                       public ::testing::WithParamInterface<Unusable> {};

// What the service manager handed over may be anything the parent left open: it is reported
// and left as it is, never closed.
TEST_P(UnusableSocket, IsReportedAndLeftOpen) {
    const Unusable& sample = GetParam();
    const int fd = localSocket(sample.type, sample.listening);
    const int port = portOf(fd);

    InheritedSockets sockets({fd}, {sample.known_port ? port : 1});
    sockets.report();

    EXPECT_TRUE(sockets.empty());
    EXPECT_TRUE(isOpen(fd));
    const std::string text = traced.traceText();
    EXPECT_NE(text.find("QKRVSSOF: handed-over socket fd = " + std::to_string(fd)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string(sample.traced_reason) + ", left alone"), std::string::npos)
        << text;
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, UnusableSocket,
    ::testing::Values(
        Unusable{"OfAPortNotServed", SOCK_STREAM, true, false, "a port the daemon does not serve"},
        Unusable{"NotListening", SOCK_STREAM, false, true, "not an IPv4 listening TCP socket"},
        Unusable{"Datagram", SOCK_DGRAM, false, true, "not an IPv4 listening TCP socket"}),
    [](const ::testing::TestParamInfo<Unusable>& info) { return info.param.name; });

TEST_F(InheritedSocketsTest, ADescriptorThatIsNoSocketIsRejectedAndLeftOpen) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    InheritedSockets sockets({pipe_ends[0]}, {8877});
    EXPECT_TRUE(sockets.empty());
    EXPECT_TRUE(isOpen(pipe_ends[0]));
    EXPECT_EQ(fcntl(pipe_ends[0], F_GETFD) & FD_CLOEXEC, 0);  // not even marked
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

// A count larger than what was handed over names descriptors that are not open; the daemon
// may open its own there later, and must find them still its own.
TEST_F(InheritedSocketsTest, ADescriptorThatIsNotOpenIsReportedAsSuch) {
    const int fd = localSocket(SOCK_STREAM, true);
    close(fd);
    InheritedSockets sockets({fd}, {8877});
    sockets.report();
    EXPECT_TRUE(sockets.empty());
    EXPECT_TRUE(traced.traced("QKRVSSOF: handed-over socket fd = " + std::to_string(fd) +
                              " is not open, left alone"))
        << traced.traceText();
}

TEST_F(InheritedSocketsTest, ASecondSocketForAPortIsLeftOpenAndTheFirstKept) {
    const int first = localSocket(SOCK_STREAM, true);
    const int second = localSocket(SOCK_STREAM, true, portOf(first));
    ASSERT_EQ(portOf(second), portOf(first));

    InheritedSockets sockets({first, second}, {portOf(first)});

    EXPECT_TRUE(isOpen(second));
    EXPECT_EQ(sockets.take(portOf(first)), first);
    close(first);
    close(second);
}

TEST_F(InheritedSocketsTest, SocketsNotTakenAreClosedWithTheObject) {
    const int fd = localSocket(SOCK_STREAM, true);
    { InheritedSockets sockets({fd}, {portOf(fd)}); }
    EXPECT_FALSE(isOpen(fd));
}

// Sockets meant for another process (the one that started this one) are not taken, and the
// variables never reach a process the daemon starts.
TEST_F(InheritedSocketsTest, EnvironmentForAnotherProcessTakesNothingAndIsRemoved) {
    HandOverDescriptors hand_over(1);
    const int fd = InheritedSockets::FIRST_FD;
    HandOverDescriptors::place(localSocket(SOCK_STREAM, true), fd);
    const int port = portOf(fd);
    setenv("LISTEN_PID", std::to_string(getpid() + 1).c_str(), 1);
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_FDNAMES", "korvan", 1);

    InheritedSockets sockets = InheritedSockets::fromEnvironment({port});

    EXPECT_TRUE(sockets.empty());
    EXPECT_EQ(sockets.take(port), -1);
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(portOf(fd), port);  // still the other process's socket
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
}

// The largest count there is: every one of the 64 sockets is taken by its port.
TEST_F(InheritedSocketsTest, SixtyFourSocketsForThisProcessAreAllTaken) {
    const int count = InheritedSockets::MAX_FDS;
    EXPECT_EQ(count, 64);
    HandOverDescriptors hand_over(count);
    std::vector<int> ports;
    for (int fd = InheritedSockets::FIRST_FD; fd < InheritedSockets::FIRST_FD + count; ++fd) {
        HandOverDescriptors::place(localSocket(SOCK_STREAM, true), fd);
        ports.push_back(portOf(fd));
    }
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);

    InheritedSockets sockets = InheritedSockets::fromEnvironment(ports);

    for (size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(sockets.take(ports[i]), InheritedSockets::FIRST_FD + static_cast<int>(i));
    }
    EXPECT_TRUE(sockets.empty());
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
}

TEST_F(InheritedSocketsTest, ACountThatIsNoNumberTakesNothing) {
    for (const char* count : {"", "-1", "2x", "65", "99999999999999999999"}) {
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        setenv("LISTEN_FDS", count, 1);
        InheritedSockets sockets = InheritedSockets::fromEnvironment({8877});
        EXPECT_TRUE(sockets.empty()) << count;
        EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
        sockets.report();
    }
    EXPECT_EQ(traced.messagesStartingWith("QKRVSSOF: LISTEN_FDS is not a number").size(), 5u);
}

// The environment is read before the trace file is open: reading writes nothing (the first
// trace line would open the file on a descriptor that may be one of those handed over), and
// what was found is told once the trace is there.
TEST_F(InheritedSocketsTest, ReadingTheEnvironmentTracesNothingUntilReported) {
    // High enough to be clear of the test's own descriptors, with two closed ones after it.
    constexpr int fd = 50;
    ASSERT_FALSE(isOpen(fd) || isOpen(fd + 1) || isOpen(fd + 2));
    const int opened = localSocket(SOCK_STREAM, true);
    ASSERT_EQ(dup2(opened, fd), fd);
    close(opened);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", std::to_string(fd + 3 - InheritedSockets::FIRST_FD).c_str(), 1);

    InheritedSockets sockets = InheritedSockets::fromEnvironment({portOf(fd)});
    EXPECT_FALSE(std::filesystem::exists(traced.temp().file(TraceLog::TRACE_FILE_PATH)));
    sockets.report();
    sockets.report();

    EXPECT_EQ(traced
                  .messagesStartingWith("QKRVSSOD: handed-over socket fd = " + std::to_string(fd) +
                                        " listens on port ")
                  .size(),
              1u);
    for (int after : {fd + 1, fd + 2}) {
        EXPECT_TRUE(traced.traced("QKRVSSOF: handed-over socket fd = " + std::to_string(after) +
                                  " is not open, left alone"))
            << after << traced.traceText();
    }
    EXPECT_EQ(sockets.take(portOf(fd)), fd);
    close(fd);
}

}  // namespace
