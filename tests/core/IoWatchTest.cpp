#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/IoWatch.h"
#include "core/TracedRoot.h"
#include "support/PollStandIn.h"

namespace {

class IoWatchTest : public ::testing::Test {
  protected:
    TracedRoot traced;
    PollStandIn poll_stand_in;
    IoWatch io_watch{poll_stand_in.call()};
};

TEST_F(IoWatchTest, StartsEmpty) {
    // An empty table gives 0, the same as a table holding only descriptor 0; isInSet tells the two
    // apart.
    EXPECT_EQ(io_watch.getMaxFd(), 0);
    for (int fd : {0, 1, 255, 511}) {
        EXPECT_FALSE(io_watch.isInSet(fd)) << fd;
        EXPECT_EQ(io_watch.getEvents(fd), 0) << fd;
    }
}

TEST_F(IoWatchTest, ReadAndWriteShareOneSlot) {
    EXPECT_EQ(io_watch.addReadFd(5), 5);
    EXPECT_EQ(io_watch.addWriteFd(5), 5);
    EXPECT_EQ(io_watch.getEvents(5), POLLIN | POLLOUT);
    EXPECT_EQ(io_watch.getMaxFd(), 5);

    // Taking away one direction keeps the slot while the other is still wanted; only the removal
    // of the last one frees it and lowers the maximum.
    EXPECT_EQ(io_watch.removeWriteFd(5), 5);
    EXPECT_TRUE(io_watch.isInSet(5));
    EXPECT_EQ(io_watch.getEvents(5), POLLIN);
    EXPECT_EQ(io_watch.getMaxFd(), 5);

    EXPECT_EQ(io_watch.removeReadFd(5), 5);
    EXPECT_FALSE(io_watch.isInSet(5));
    EXPECT_EQ(io_watch.getMaxFd(), 0);

    // Each removal traces the maximum twice, before and after its work: 5 and 5 while reading is
    // still watched, then 5 and 0 once the slot is free.
    EXPECT_EQ(traced.messages(), (std::vector<std::string>{
                                     "QKRVIOWD: Adding fd 5 to the read_set.",
                                     "QKRVIOWD: Adding fd 5 to the write_set.",
                                     "QKRVIOWF: removeWriteFd() max_fd = 5",
                                     "QKRVIOWF: removeWriteFd() max_fd = 5",
                                     "QKRVIOWD: Removing fd 5 from the write_set.",
                                     "QKRVIOWF: removeReadFd() max_fd = 5",
                                     "QKRVIOWF: removeReadFd() max_fd = 0",
                                     "QKRVIOWD: Removing fd 5 from the read_set.",
                                 }));
}

TEST_F(IoWatchTest, EdgesOfTheRangeAreAccepted) {
    EXPECT_EQ(io_watch.addWriteFd(0), 0);
    // The last valid descriptor is one below MAX_FDS; 512 itself is refused in the range cases
    // below.
    EXPECT_EQ(io_watch.addReadFd(IoWatch::MAX_FDS - 1), 511);
    EXPECT_EQ(io_watch.getMaxFd(), 511);
    EXPECT_EQ(io_watch.removeFd(511), 511);
    // The search for a new maximum runs down to slot 0, which is still in use as the next check
    // shows.
    EXPECT_EQ(io_watch.getMaxFd(), 0);
    EXPECT_TRUE(io_watch.isInSet(0));
}

struct OutOfRangeCase {
    const char* name;
    std::function<int(IoWatch&)> call;
    // The lines the refused call must add, in order, to those already traced.
    std::vector<std::string> trace;
};

class IoWatchRangeTest : public IoWatchTest,
                         public ::testing::WithParamInterface<OutOfRangeCase> {};

TEST_P(IoWatchRangeTest, RefusesWithItsOwnLineAndChangesNothing) {
    const OutOfRangeCase& c = GetParam();
    // One valid entry gives the refused call something it could damage; its maximum and events are
    // compared at the end.
    io_watch.addReadFd(3);
    const std::vector<std::string> before = traced.messages();

    EXPECT_EQ(c.call(io_watch), -1);

    // The full trace is compared, so an extra line fails the test just as a missing one does.
    std::vector<std::string> expected = before;
    expected.insert(expected.end(), c.trace.begin(), c.trace.end());
    EXPECT_EQ(traced.messages(), expected);
    EXPECT_EQ(io_watch.getMaxFd(), 3);
    EXPECT_EQ(io_watch.getEvents(3), POLLIN);
}

// The boolean questions and clearReadFd have no -1 to give; -1 stands for "false" and for
// "returned" here, so every case reads the same way.
int asResult(bool answer) {
    // A wrong true becomes 1 and fails the common check against -1.
    return answer ? 1 : -1;
}

// The add calls trace their Adding line before they check the range, so a refused add leaves two
// lines, while removals and questions leave only the refusal.
INSTANTIATE_TEST_SUITE_P(
    Operations, IoWatchRangeTest,
    ::testing::Values(
        OutOfRangeCase{"AddRead512",
                       [](IoWatch& w) { return w.addReadFd(512); },
                       {"QKRVIOWD: Adding fd 512 to the read_set.",
                        "QKRVIOWF: addReadFd() _fd = 512 out of range MAX_FDS = 512"}},
        OutOfRangeCase{"AddReadMinus1",
                       [](IoWatch& w) { return w.addReadFd(-1); },
                       {"QKRVIOWD: Adding fd -1 to the read_set.",
                        "QKRVIOWF: addReadFd() _fd = -1 out of range MAX_FDS = 512"}},
        OutOfRangeCase{"AddWrite512",
                       [](IoWatch& w) { return w.addWriteFd(512); },
                       {"QKRVIOWD: Adding fd 512 to the write_set.",
                        "QKRVIOWF: addWriteFd() _fd = 512 out of range MAX_FDS = 512"}},
        OutOfRangeCase{"RemoveMinus1",
                       [](IoWatch& w) { return w.removeFd(-1); },
                       {"QKRVIOWF: removeFd() _fd = -1 out of range MAX_FDS = 512"}},
        OutOfRangeCase{"RemoveWrite512",
                       [](IoWatch& w) { return w.removeWriteFd(512); },
                       {"QKRVIOWF: removeWriteFd() _fd = 512 out of range MAX_FDS = 512"}},
        OutOfRangeCase{"RemoveReadMinus1",
                       [](IoWatch& w) { return w.removeReadFd(-1); },
                       {"QKRVIOWF: removeReadFd() _fd = -1 out of range MAX_FDS = 512"}},
        OutOfRangeCase{"ClearRead600",
                       [](IoWatch& w) {
                           // Nothing is returned by this call, so -1 is fixed and only the trace
                           // and the untouched slot 3 can fail this case.
                           w.clearReadFd(600);
                           return -1;
                       },
                       {"QKRVIOWF: clearReadFd() _fd = 600 out of range MAX_FDS = 512"}},
        OutOfRangeCase{"IsReadSetMinus1",
                       [](IoWatch& w) { return asResult(w.isReadFdSet(-1)); },
                       {"QKRVIOWF: isReadFdSet() _fd = -1 out of range MAX_FDS = 512"}},
        OutOfRangeCase{"IsWriteSet512",
                       [](IoWatch& w) { return asResult(w.isWriteFdSet(512)); },
                       {"QKRVIOWF: isWriteFdSet() _fd = 512 out of range MAX_FDS = 512"}},
        OutOfRangeCase{"IsErrorSetMinus1",
                       [](IoWatch& w) { return asResult(w.isErrorSet(-1)); },
                       {"QKRVIOWF: isErrorSet() _fd = -1 out of range MAX_FDS = 512"}}),
    [](const ::testing::TestParamInfo<OutOfRangeCase>& info) { return info.param.name; });

// Removing the highest descriptor makes the maximum drop past free slots to the next one in use: 9
// gives 7, and after 3 has gone, removing 7 gives 0.
TEST_F(IoWatchTest, MaxFdFallsToTheHighestSlotStillInUse) {
    for (int fd : {3, 7, 9}) io_watch.addReadFd(fd);
    EXPECT_EQ(io_watch.getMaxFd(), 9);

    EXPECT_EQ(io_watch.removeFd(9), 9);
    EXPECT_EQ(io_watch.getMaxFd(), 7);
    EXPECT_EQ(io_watch.removeFd(3), 3);  // below max_fd: max_fd stays
    EXPECT_EQ(io_watch.getMaxFd(), 7);
    EXPECT_EQ(io_watch.removeFd(7), 7);
    EXPECT_EQ(io_watch.getMaxFd(), 0);

    // Two lines for each removal, before and after: 9 and 7, then 7 and 7 for the lower
    // descriptor, then 7 and 0.
    EXPECT_EQ(traced.messagesStartingWith("QKRVIOWF: removeFd()"),
              (std::vector<std::string>{
                  "QKRVIOWF: removeFd() max_fd = 9", "QKRVIOWF: removeFd() max_fd = 7",
                  "QKRVIOWF: removeFd() max_fd = 7", "QKRVIOWF: removeFd() max_fd = 7",
                  "QKRVIOWF: removeFd() max_fd = 7", "QKRVIOWF: removeFd() max_fd = 0"}));
    EXPECT_TRUE(traced.traced("QKRVIOWD: Removing fd 9 from the set."));
}

// A free slot within the range is refused by removeFd and removeWriteFd with -1, but removeReadFd
// returns the descriptor all the same. Its result therefore does not tell whether the slot was in
// use.
TEST_F(IoWatchTest, RemovingAFreeSlot) {
    io_watch.addReadFd(9);

    EXPECT_EQ(io_watch.removeFd(4), -1);
    EXPECT_TRUE(traced.traced("QKRVIOWF: removeFd() _fd = 4 is not set."));
    EXPECT_EQ(io_watch.removeWriteFd(4), -1);
    EXPECT_TRUE(traced.traced("QKRVIOWF: removeWriteFd() _fd = 4 is not set."));
    // removeReadFd does not look whether the slot is in use.
    EXPECT_EQ(io_watch.removeReadFd(4), 4);
    EXPECT_TRUE(traced.traced("QKRVIOWD: Removing fd 4 from the read_set."));

    EXPECT_EQ(io_watch.getMaxFd(), 9);
    EXPECT_TRUE(io_watch.isInSet(9));
    EXPECT_FALSE(io_watch.isInSet(4));
}

TEST_F(IoWatchTest, ErrorBitsAreReportedWithTheirLine) {
    struct Case {
        short revents;
        bool error;
        bool readable;
    };
    io_watch.addReadFd(4);
    // The last case sets a data bit and an error bit together: both questions must answer true, so
    // a hang-up does not hide data still to be read.
    for (const Case& c : {Case{POLLIN, false, true}, Case{POLLOUT, false, false},
                          Case{POLLERR, true, false}, Case{POLLHUP, true, false},
                          Case{POLLNVAL, true, false}, Case{POLLIN | POLLHUP, true, true}}) {
        SCOPED_TRACE(c.revents);
        poll_stand_in.report(io_watch, 4, c.revents);
        EXPECT_EQ(io_watch.isErrorSet(4), c.error);
        EXPECT_EQ(io_watch.isReadFdSet(4), c.readable);
    }
    // The bits are traced in hexadecimal: POLLIN is 1 and POLLHUP is 10, so the last case shows
    // 11. Reordering the cases would change this line.
    EXPECT_EQ(traced.messagesStartingWith("QKRVIOWF: isErrorSet()").back(),
              "QKRVIOWF: isErrorSet() returning true, fd = 4, events = 1, revents = 11 ");
}

// Despite its name, clearReadFd wipes the write and error results as well. The requested events
// stay, so the next poll still watches both directions.
TEST_F(IoWatchTest, ClearReadFdClearsEveryResultBit) {
    io_watch.addReadFd(4);
    io_watch.addWriteFd(4);
    poll_stand_in.report(io_watch, 4, POLLIN | POLLOUT | POLLHUP);
    io_watch.clearReadFd(4);
    EXPECT_FALSE(io_watch.isReadFdSet(4));
    EXPECT_FALSE(io_watch.isWriteFdSet(4));
    EXPECT_FALSE(io_watch.isErrorSet(4));
    EXPECT_EQ(io_watch.getEvents(4), POLLIN | POLLOUT);
}

// A pipe the test owns; both ends are closed at the end.
struct Pipe {
    // A failed pipe call is only reported here and does not stop the test; the descriptors then
    // stay at -1 and are not closed.
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    void closeWriteEnd() {
        close(fds[1]);
        // Keeps the destructor from closing this number a second time.
        fds[1] = -1;
    }
    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    int fds[2] = {-1, -1};
};

TEST_F(IoWatchTest, PollReportsReadableWritableAndHangUp) {
    IoWatch io_watch;  // waits in poll(2) itself, unlike the fixture's
    Pipe pipe;
    // With a timeout of 0 doSelect only looks and returns; the first call finds an empty pipe and
    // must not wait for data.
    io_watch.setTimeout(0);
    io_watch.addReadFd(pipe.read_end());
    EXPECT_EQ(io_watch.doSelect(), 0);
    EXPECT_FALSE(io_watch.isReadFdSet(pipe.read_end()));

    io_watch.addWriteFd(pipe.write_end());
    // The count is of descriptors with something to report: only the writing end now, both ends
    // once a byte is in the pipe.
    EXPECT_EQ(io_watch.doSelect(), 1);
    EXPECT_TRUE(io_watch.isWriteFdSet(pipe.write_end()));

    ASSERT_EQ(write(pipe.write_end(), "x", 1), 1);
    EXPECT_EQ(io_watch.doSelect(), 2);
    EXPECT_TRUE(io_watch.isReadFdSet(pipe.read_end()));

    // Removed before it is closed, or poll would report the closed number as invalid and count it
    // too.
    io_watch.removeFd(pipe.write_end());
    pipe.closeWriteEnd();
    // The unread byte and the hang-up both fall on the reading end, which still counts once.
    EXPECT_EQ(io_watch.doSelect(), 1);
    EXPECT_TRUE(io_watch.isErrorSet(pipe.read_end()));
}

}  // namespace
