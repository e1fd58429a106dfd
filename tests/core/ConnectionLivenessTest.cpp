// The figures that find a dead connection: read from the environment's texts, and put on a
// TCP connection as keepalive and a time-out for unacknowledged data.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/ConnectionLiveness.h"

namespace {

struct Figures {
    const char* name;
    const char* keepalive;
    const char* connect;
    int idle, interval, count, connect_seconds;
};

const Figures FIGURES[] = {
    {"DefaultsWhenNothingIsSet", nullptr, nullptr, 10, 5, 3, 10},
    {"BothTextsTaken", "1,2,3", "4", 1, 2, 3, 4},
    {"TwoNumbersAreNoKeepalive", "1,2", "4", 10, 5, 3, 4},
    {"ZeroIsRefused", "0,1,1", "0", 10, 5, 3, 10},
    {"WordsAreRefused", "1,x,1", "ten", 10, 5, 3, 10},
    {"TrailingCommaIsRefused", "1,1,1,", "", 10, 5, 3, 10},
    {"MoreThanAnHourIsRefused", "3601,1,1", "3601", 10, 5, 3, 10},
};

class ConnectionLivenessParse : public ::testing::TestWithParam<Figures> {};

TEST_P(ConnectionLivenessParse, TakesWholeNumbersAboveZeroOrKeepsTheDefaults) {
    const Figures& c = GetParam();
    const ConnectionLiveness figures = ConnectionLiveness::parse(c.keepalive, c.connect);
    EXPECT_EQ(figures.idle_seconds, c.idle);
    EXPECT_EQ(figures.interval_seconds, c.interval);
    EXPECT_EQ(figures.probe_count, c.count);
    EXPECT_EQ(figures.peer_connect_seconds, c.connect_seconds);
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionLivenessParse, ::testing::ValuesIn(FIGURES),
                         [](const ::testing::TestParamInfo<Figures>& info) {
                             return std::string(info.param.name);
                         });

TEST(ConnectionLiveness, DefaultsFindASilentPeerWithinTwentyFiveSeconds) {
    const ConnectionLiveness defaults;
    EXPECT_EQ(defaults.userTimeoutMilliseconds(), 25000);
    EXPECT_LT(defaults.idle_seconds + defaults.interval_seconds * defaults.probe_count, 30);
}

int option(int fd, int level, int name) {
    int value = 0;
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

TEST(ConnectionLiveness, ATcpConnectionGetsKeepaliveAndTheTimeOut) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ConnectionLiveness::parse("7,2,4", nullptr).applyTo(fd);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 15000);
    close(fd);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ConnectionLiveness().applyTo(pair[0]);  // no TCP: left as it is, without complaint
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
