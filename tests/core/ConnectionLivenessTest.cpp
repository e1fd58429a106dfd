// The figures that find a dead connection: read from the environment's texts, and put on a
// TCP connection as keepalive and a time-out for unacknowledged data.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "core/ConnectionLiveness.h"

namespace {

// One row of the table: the two texts as the environment would give them, with a null pointer for
// a variable that is not set, and the figures expected from them.
struct Figures {
    const char* name;
    const char* keepalive;
    const char* connect;
    int idle, interval, count, connect_seconds;
    // The start of each refusal line, in order.
    std::vector<std::string> refused;
};

// Each text is taken whole or not at all: "1,x,1" gives 10, 5 and 3, and its two good numbers are
// not used. The texts are judged separately, so "1,2" is refused while the "4" beside it is taken.
const Figures FIGURES[] = {
    {"DefaultsWhenNothingIsSet", nullptr, nullptr, 10, 5, 3, 10, {}},
    {"EmptyTextsAreNoRefusal", "", "", 10, 5, 3, 10, {}},
    {"BothTextsTaken", "1,2,3", "4", 1, 2, 3, 4, {}},
    {"LargestFiguresTheKernelTakes", "32767,32767,127", "3600", 32767, 32767, 127, 3600, {}},
    {"TwoNumbersAreNoKeepalive",
     "1,2",
     "4",
     10,
     5,
     3,
     4,
     {"KORVAN_KEEPALIVE=1,2 refused (three figures are wanted"}},
    {"FourNumbersAreNoKeepalive",
     "1,2,3,4",
     nullptr,
     10,
     5,
     3,
     10,
     {"KORVAN_KEEPALIVE=1,2,3,4 refused (three figures are wanted"}},
    {"ZeroIsRefused",
     "0,1,1",
     "0",
     10,
     5,
     3,
     10,
     {"KORVAN_KEEPALIVE=0,1,1 refused (the idle time must be 1 to 32767)",
      "KORVAN_PEER_CONNECT_TIMEOUT=0 refused (the time-out must be 1 to 3600)"}},
    {"WordsAreRefused",
     "1,x,1",
     "ten",
     10,
     5,
     3,
     10,
     {"KORVAN_KEEPALIVE=1,x,1 refused (not whole numbers",
      "KORVAN_PEER_CONNECT_TIMEOUT=ten refused (not whole numbers"}},
    {"TrailingCommaIsRefused",
     "1,1,1,",
     "",
     10,
     5,
     3,
     10,
     {"KORVAN_KEEPALIVE=1,1,1, refused (not whole numbers"}},
    {"MoreProbesThanTheKernelTakes",
     "1,3600,600",
     nullptr,
     10,
     5,
     3,
     10,
     {"KORVAN_KEEPALIVE=1,3600,600 refused (the probe count must be 1 to 127); the defaults "
      "10,5,3 apply"}},
    {"IdleAndIntervalPastTheKernelsBound",
     "32768,1,1",
     "3601",
     10,
     5,
     3,
     10,
     {"KORVAN_KEEPALIVE=32768,1,1 refused (the idle time must be 1 to 32767)",
      "KORVAN_PEER_CONNECT_TIMEOUT=3601 refused (the time-out must be 1 to 3600); the defaults "
      "10 apply"}},
    {"IntervalPastTheKernelsBound",
     "1,32768,1",
     nullptr,
     10,
     5,
     3,
     10,
     {"KORVAN_KEEPALIVE=1,32768,1 refused (the interval must be 1 to 32767)"}},
    {"NumberPastWhatALongHolds",
     "99999999999999999999,1,1",
     nullptr,
     10,
     5,
     3,
     10,
     {"KORVAN_KEEPALIVE=99999999999999999999,1,1 refused (the idle time"}},
};

class ConnectionLivenessParse : public ::testing::TestWithParam<Figures> {};

TEST_P(ConnectionLivenessParse, TakesWholeNumbersWithinTheBoundsOrKeepsTheDefaults) {
    const Figures& c = GetParam();
    const ConnectionLiveness figures = ConnectionLiveness::parse(c.keepalive, c.connect);
    EXPECT_EQ(figures.idle_seconds, c.idle);
    EXPECT_EQ(figures.interval_seconds, c.interval);
    EXPECT_EQ(figures.probe_count, c.count);
    EXPECT_EQ(figures.peer_connect_seconds, c.connect_seconds);
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(figures.refused.size(), c.refused.size());
    for (size_t i = 0; i < c.refused.size(); ++i) {
        // Searching backwards from position 0 can only match at the start, so this asks whether
        // the line begins with the expected text; the rest of the line is free.
        EXPECT_EQ(figures.refused[i].rfind(c.refused[i], 0), 0u) << figures.refused[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionLivenessParse, ::testing::ValuesIn(FIGURES),
                         [](const ::testing::TestParamInfo<Figures>& info) {
                             return std::string(info.param.name);
                         });

TEST(ConnectionLiveness, UserTimeOutOfTheLargestFiguresIsClampedToWhatTheKernelTakes) {
    const ConnectionLiveness largest = ConnectionLiveness::parse("32767,32767,127", nullptr);
    // The time-out is the idle time plus all probe intervals: 32767 + 32767 * 127 is 4194176
    // seconds, or 4194176000 milliseconds. That is more than INT_MAX, so the sum needs 64 bits and
    // the socket option is cut to INT_MAX. The figures 1000,1000,127 give 128000 seconds, which
    // fits.
    EXPECT_EQ(largest.userTimeoutMilliseconds(), int64_t{(32767 + 32767 * 127)} * 1000);
    EXPECT_EQ(largest.userTimeoutOption(), static_cast<unsigned int>(INT_MAX));
    const ConnectionLiveness within = ConnectionLiveness::parse("1000,1000,127", nullptr);
    EXPECT_EQ(within.userTimeoutOption(), 128000000u);

    // The socket is never connected; the options can be set and read back without a peer.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    largest.applyTo(fd);
    int value = 0;
    socklen_t length = sizeof(value);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &length), 0);
    EXPECT_EQ(value, INT_MAX);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &value, &length), 0);
    EXPECT_EQ(value, 127);
    close(fd);
}

TEST(ConnectionLiveness, DefaultsFindASilentPeerWithinTwentyFiveSeconds) {
    const ConnectionLiveness defaults;
    // The defaults 10, 5 and 3 give 10 + 5 * 3 = 25 seconds.
    EXPECT_EQ(defaults.userTimeoutMilliseconds(), 25000);
    EXPECT_LT(defaults.idle_seconds + defaults.interval_seconds * defaults.probe_count, 30);
}

// Reads one integer socket option back. The check is an EXPECT because a fatal ASSERT can only be
// used in a function that returns void; if the call fails, the result stays 0.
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
    // Follows from the three figures above: 7 + 2 * 4 = 15 seconds, in milliseconds.
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 15000);
    close(fd);

    int pair[2];
    // A local socket pair has no TCP level, so the TCP options cannot be set on it. The call has
    // to return normally all the same, since the caller may hand over either kind of connection.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ConnectionLiveness().applyTo(pair[0]);  // no TCP: left as it is, without complaint
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
