/*
 * Follows a ServerSocket from opening or adopting a descriptor to closing it, on real loopback
 * sockets. After each step the tests ask the kernel whether the descriptor is open, listening and
 * non-blocking, and compare the trace. They also cover a failed bind, which must leak nothing, and
 * a shared socket, which must go on listening for its owner after the daemon's copy is closed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/KvException.h"
#include "core/ServerSocket.h"
#include "core/TracedRoot.h"

namespace {

// The count includes the descriptor opened to read the folder itself; it is there in each call, so
// two counts can still be compared.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

class ServerSocketTest : public ::testing::Test {
  protected:
    TracedRoot traced;
};

TEST_F(ServerSocketTest, OpensANonBlockingListeningSocket) {
    ServerSocket server;
    EXPECT_EQ(server.getFd(), -1);

    const int fd = server.openSocket(0);  // port 0: any free port

    EXPECT_EQ(server.getFd(), fd);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    int listening = 0;
    socklen_t length = sizeof(listening);
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(traced.messages(),
              (std::vector<std::string>{
                  "QKRVSSOT: -> ServerSocket::openSocket()",
                  "QKRVSSOD: ServerSocket port = 0, opened on fd = " + std::to_string(fd),
                  "QKRVSSOT: <- ServerSocket::openSocket()"}));

    server.closeSocket();
    EXPECT_EQ(server.getFd(), -1);
    EXPECT_FALSE(isOpen(fd));
}

TEST_F(ServerSocketTest, PortInUseFailsWithoutLeavingADescriptor) {
    ServerSocket holder;
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    // The holder stays open to the end of the test, which keeps its port taken while the second
    // server tries it.
    getsockname(holder.openSocket(0), reinterpret_cast<sockaddr*>(&address), &length);
    // Counted after the holder has its socket, so any surplus later comes from the failed open.
    const size_t descriptors_before = openDescriptors();

    ServerSocket server;
    EXPECT_THROW(server.openSocket(ntohs(address.sin_port)), IoException);

    EXPECT_EQ(server.getFd(), -1);
    EXPECT_EQ(openDescriptors(), descriptors_before);
    EXPECT_TRUE(
        traced.traced("QKRVSSOD: ServerSocket::openSocket() failed during bind(), errno = 98"));
    // The arrow with a tilde takes the place of the usual one when openSocket is left by an
    // exception.
    EXPECT_EQ(traced.messages().back(), "QKRVSSOT: <~ ServerSocket::openSocket()");
}

TEST_F(ServerSocketTest, DestructorClosesAnOpenSocket) {
    int fd = -1;
    {
        ServerSocket server;
        fd = server.openSocket(0);
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST_F(ServerSocketTest, ClosingAClosedSocketTracesBothFailures) {
    ServerSocket server;
    // Both system calls are made even with no socket, and each fails with errno 9, a bad
    // descriptor; closeSocket does not throw.
    server.closeSocket();
    EXPECT_EQ(traced.messages(),
              (std::vector<std::string>{"QKRVSSOD: shutdown() fd = -1, errno = 9",
                                        "QKRVSSOD: close() fd = -1, errno = 9"}));
}

// A socket handed over by the service manager is shared with it: closing the daemon's copy
// must leave it listening, with connections that wait in its backlog, for the next start.
TEST_F(ServerSocketTest, AHandedOverSocketIsClosedButKeepsListeningForItsOwner) {
    const int owner = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(owner, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(owner, 5), 0);
    socklen_t length = sizeof(address);
    getsockname(owner, reinterpret_cast<sockaddr*>(&address), &length);
    // The copy has its own number but refers to the same socket. A shutdown through it would stop
    // the owner's listening too, whereas close drops only the copy.
    const int handed_over = dup(owner);

    {
        ServerSocket server;
        EXPECT_EQ(server.adoptSocket(handed_over, ntohs(address.sin_port)), handed_over);
        EXPECT_EQ(server.getFd(), handed_over);
        server.closeSocket();
    }

    EXPECT_FALSE(isOpen(handed_over));
    int listening = 0;
    // Set again because it still holds the size of the address, and getsockopt reads it as the
    // size of its buffer.
    length = sizeof(listening);
    getsockopt(owner, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
    EXPECT_EQ(listening, 1);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    // A connection made after the daemon's copy has gone must still reach the owner's backlog,
    // where accept finds it.
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const int accepted = accept(owner, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    EXPECT_TRUE(
        traced.traced("QKRVSSOD: ServerSocket port = " + std::to_string(ntohs(address.sin_port)) +
                      ", handed over on fd = " + std::to_string(handed_over)));
    close(accepted);
    close(client);
    close(owner);
}

}  // namespace
