// What one read of a serial line brings in is handed out as the framing's reads ask for it,
// and the line itself is read once per round.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "serial/LineInput.h"
#include "support/Wire.h"

namespace {

class LineInputTest : public ::testing::Test {
  protected:
    LineInputTest() {
        EXPECT_EQ(pipe(ends), 0);
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
    }
    ~LineInputTest() override {
        close(ends[0]);
        if (ends[1] >= 0) close(ends[1]);
    }
    // What a read of `count` gets, as hexadecimal, or "EAGAIN" / "EOF".
    std::string readOf(size_t count) {
        unsigned char area[64] = {};
        const ssize_t n = input.read(ends[0], area, count);
        if (n < 0) return errno == EAGAIN ? "EAGAIN" : "error";
        if (n == 0) return "EOF";
        return toHex(area, static_cast<size_t>(n));
    }

    int ends[2] = {-1, -1};
    LineInput input;
};

TEST_F(LineInputTest, ReadsGetNoMoreThanTheyAskAndTheLineIsReadOncePerRound) {
    writeBytes(ends[1], hexBytes("C0 03 01 02 03 FC C0 C0 01"));
    EXPECT_EQ(readOf(2), "C0 03");
    EXPECT_EQ(readOf(5), "01 02 03 FC C0");
    EXPECT_TRUE(input.holdsBytes());
    EXPECT_EQ(readOf(2), "C0 01");
    writeBytes(ends[1], hexBytes("05"));
    EXPECT_EQ(readOf(2), "EAGAIN");  // the line was read in this round already
    input.endRound();
    EXPECT_EQ(readOf(2), "05");
    input.endRound();
    EXPECT_EQ(readOf(2), "EAGAIN");  // nothing on the line
    close(ends[1]);
    ends[1] = -1;
    input.endRound();
    EXPECT_EQ(readOf(2), "EOF");
}

TEST_F(LineInputTest, ClearingForgetsWhatIsBuffered) {
    writeBytes(ends[1], hexBytes("01 02 03"));
    EXPECT_EQ(readOf(1), "01");
    input.clear();
    EXPECT_FALSE(input.holdsBytes());
    EXPECT_EQ(readOf(1), "EAGAIN");
}

}  // namespace
