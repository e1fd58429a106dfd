/*
 * Drives GatheredWrite over a local stream pair whose writing end is non-blocking and holds far
 * less than the message. A second thread drains the other end at a chosen pace, so the write has
 * to stop and resume many times. The tests tell three endings apart: DONE when all bytes are out,
 * STALLED when no progress is made for the limit, and FAILED with errno kept. The writer's side
 * must be shut before the reader thread is joined, because that thread ends only at end of stream
 * or on an error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/GatheredWrite.h"

namespace {

using Milliseconds = std::chrono::milliseconds;

// A connected stream pair: the writer's end non-blocking with a small send buffer, as a
// daemon socket to a slow application would be.
class SocketPair {
  public:
    SocketPair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        const int small = 4096;
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        // Non-blocking mode makes a full buffer return at once, so the waiting and its limit are
        // left to writeAll; a blocking write would hang when nobody reads.
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
    }
    ~SocketPair() {
        for (int fd : ends) {
            if (fd >= 0) close(fd);
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    int writer() const { return ends[0]; }
    int reader() const { return ends[1]; }
    void closeReader() {
        close(ends[1]);
        // Marks the end as closed, so the destructor does not close the same number again after it
        // may have gone to another descriptor.
        ends[1] = -1;
    }

  private:
    int ends[2] = {-1, -1};
};

// Ignores SIGPIPE for the length of a test and then restores the earlier action, since signal
// actions belong to the whole process.
class GatheredWriteTest : public ::testing::Test {
  protected:
    // A write to a closed connection must fail, not end the test process.
    void SetUp() override { previous_pipe_action = std::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { std::signal(SIGPIPE, previous_pipe_action); }

    sighandler_t previous_pipe_action = SIG_DFL;
};

// Header, payload and trailer of distinct bytes, much larger than the socket holds at once.
struct Pieces {
    Pieces(size_t header_len, size_t trailer_len)
        : header(header_len, 'H'), payload(200000, 0), trailer(trailer_len, 'T') {
        // The repeating alphabet makes a lost, doubled or swapped stretch show up when the
        // received text is compared, unless it is a multiple of 26 bytes.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    }
    // The entries point into the three strings, so this object must outlive the write and its
    // strings must stay unchanged meanwhile.
    std::vector<iovec> iovecs() {
        return {{header.data(), header.size()},
                {payload.data(), payload.size()},
                {trailer.data(), trailer.size()}};
    }
    std::string whole() const { return header + payload + trailer; }

    std::string header, payload, trailer;
};

// Reads everything until the writer shuts its side; `pause` before each of the first
// `slow_reads` reads.
std::thread startReader(int fd, std::string& received, std::chrono::microseconds pause,
                        int slow_reads) {
    // Captures received by reference: the caller must keep it alive and may read it only after the
    // join.
    return std::thread([fd, &received, pause, slow_reads] {
        char chunk[4096];
        for (int reads = 0;; ++reads) {
            if (reads < slow_reads) std::this_thread::sleep_for(pause);
            const ssize_t n = read(fd, chunk, sizeof(chunk));
            if (n <= 0) return;
            received.append(chunk, static_cast<size_t>(n));
        }
    });
}

TEST_F(GatheredWriteTest, PartialWritesResumeUntilASlowReaderHasEverything) {
    // A console message whose header has been cleared has empty pieces around its payload.
    for (const auto& [header_len, trailer_len] : {std::pair{30, 24}, std::pair{0, 0}}) {
        SCOPED_TRACE(header_len);
        Pieces pieces(header_len, trailer_len);
        SocketPair link;
        std::string received;
        std::thread reader_thread =
            startReader(link.reader(), received, std::chrono::microseconds(200), 1000);

        GatheredWrite write(pieces.iovecs());
        int partials = 0;
        bool counts_add_up = true;
        const GatheredWrite::Result result =
            write.writeAll(link.writer(), 2000, [&](int sent, int remaining) {
                ++partials;
                // Holds only if sent counts from the start of the message: with 200054 bytes in
                // all, 8000 sent must come with 192054 remaining.
                counts_add_up = counts_add_up && sent > 0 && sent + remaining == write.total();
            });
        // Gives the reader its end of stream; without it the join below would wait forever.
        shutdown(link.writer(), SHUT_WR);
        reader_thread.join();

        EXPECT_EQ(result, GatheredWrite::DONE);
        EXPECT_GT(partials, 1);
        EXPECT_TRUE(counts_add_up);
        EXPECT_EQ(write.sent(), write.total());
        EXPECT_EQ(received, pieces.whole());
    }
}

TEST_F(GatheredWriteTest, LimitCountsFromTheLastProgressNotFromTheStart) {
    Pieces pieces(30, 24);
    SocketPair link;
    std::string received;
    // Four pauses of 100 ms: the whole write takes longer than the limit, no pause does.
    std::thread reader_thread =
        startReader(link.reader(), received, std::chrono::milliseconds(100), 4);
    GatheredWrite write(pieces.iovecs());
    const auto started = std::chrono::steady_clock::now();

    const GatheredWrite::Result result = write.writeAll(link.writer(), 300, [](int, int) {});

    const auto took =
        std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - started);
    shutdown(link.writer(), SHUT_WR);
    reader_thread.join();
    EXPECT_EQ(result, GatheredWrite::DONE);
    // Shows that the case was a real one: had the write finished within 300 ms, a limit counted
    // from the start would have passed too.
    EXPECT_GT(took, Milliseconds(300));
    EXPECT_EQ(received, pieces.whole());
}

TEST_F(GatheredWriteTest, StallsAfterTheLimitWhenNobodyReads) {
    Pieces pieces(30, 24);
    SocketPair link;
    GatheredWrite write(pieces.iovecs());
    const auto started = std::chrono::steady_clock::now();

    const GatheredWrite::Result result = write.writeAll(link.writer(), 200, [](int, int) {});

    const auto waited =
        std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(result, GatheredWrite::STALLED);
    // The socket buffer took the first bytes although nobody read, so a stall leaves a message
    // partly sent.
    EXPECT_GT(write.sent(), 0);
    EXPECT_LT(write.sent(), write.total());
    EXPECT_GE(waited, Milliseconds(200));
    EXPECT_LT(waited, Milliseconds(1500));
}

TEST_F(GatheredWriteTest, ClosedConnectionFailsWithItsErrno) {
    Pieces pieces(30, 24);
    SocketPair link;
    link.closeReader();
    GatheredWrite write(pieces.iovecs());
    EXPECT_EQ(write.writeAll(link.writer(), 200, [](int, int) {}), GatheredWrite::FAILED);
    // writeAll must return with errno as the failed write left it, with no later call overwriting
    // it.
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(write.sent(), 0);
}

TEST_F(GatheredWriteTest, NothingToWriteIsDoneAtOnce) {
    SocketPair link;
    std::string empty;
    GatheredWrite write({{empty.data(), 0}});
    // The callback reports partial writes only, so any call to it here is a failure.
    EXPECT_EQ(write.writeAll(link.writer(), 200, [](int, int) { ADD_FAILURE(); }),
              GatheredWrite::DONE);
    EXPECT_EQ(write.total(), 0);
}

}  // namespace
