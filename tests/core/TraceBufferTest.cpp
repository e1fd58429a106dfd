/*
 * Checks when a TraceBuffer hands its lines to the file descriptor: on writeOut(), on the variant
 * for signal handlers, or when the next text does not fit. Text is appended in pieces and becomes
 * a line at endLine(); until then it is unfinished and a signal write-out leaves it alone. The
 * tests read the file after each step to see what has left the buffer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/TraceBuffer.h"
#include "support/TempRoot.h"

namespace {

// A buffer that writes to a file of a private tree; the test reads what reached the file.
class TraceBufferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fd = open(root.file(PATH).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        buffer->attach(fd);
    }
    // detach() gives the descriptor back, and closing it is the caller's task.
    void TearDown() override { close(buffer->detach()); }

    void line(const std::string& text) {
        buffer->append(text.data(), text.size());
        buffer->endLine();
    }
    std::string file() const { return root.read(PATH); }

    static constexpr const char* PATH = "/trace";
    TempRoot root;
    std::unique_ptr<TraceBuffer> buffer = std::make_unique<TraceBuffer>();
    int fd = -1;
};

TEST_F(TraceBufferTest, SignalWriteOutTakesTheWholeLinesAndNothingOfTheLineBeingBuilt) {
    line("first");
    line("second");
    buffer->append("half of a", 9);

    // A signal can strike in the middle of a line, so only finished lines may go out; the rest is
    // completed and written below without a gap.
    buffer->writeOutFromSignal();
    EXPECT_EQ(file(), "first\nsecond\n");

    buffer->append(" line", 5);
    buffer->endLine();
    buffer->writeOut();
    EXPECT_EQ(file(), "first\nsecond\nhalf of a line\n");
}

// Both ways of writing share the record of what is already out, so mixing them in either order
// gives no line twice.
TEST_F(TraceBufferTest, WriteOutAfterASignalWriteOutRepeatsNothing) {
    line("once");
    buffer->writeOutFromSignal();
    buffer->writeOut();
    buffer->writeOutFromSignal();
    EXPECT_EQ(file(), "once\n");
}

TEST_F(TraceBufferTest, LineThatDoesNotFitWritesTheEarlierLinesOutAndKeepsItsBeginning) {
    // With its line end the earlier line leaves 99 bytes; "begin " takes 6, so the 200 that follow
    // cannot fit in the remaining 93.
    const std::string earlier(TraceBuffer::CAPACITY - 100, 'a');
    line(earlier);
    buffer->append("begin ", 6);
    const std::string rest(200, 'b');
    buffer->append(rest.data(), rest.size());

    // Only the finished line has been written. The beginning stays in the buffer to be joined with
    // the rest.
    EXPECT_EQ(file(), earlier + "\n");
    buffer->endLine();
    buffer->writeOut();
    EXPECT_EQ(file(), earlier + "\nbegin " + rest + "\n");
}

TEST_F(TraceBufferTest, FormattedLineThatDoesNotFitIsFormattedWhole) {
    // Nine bytes stay free after the line end, fewer than the formatted text needs, so it must be
    // formatted in full once room is made.
    const std::string earlier(TraceBuffer::CAPACITY - 10, 'a');
    line(earlier);
    auto format = [this](const char* text, ...) {
        va_list args;
        va_start(args, text);
        buffer->appendFormatted(text, args);
        va_end(args);
    };
    format("value = %d, name = %s", 123456, "twenty characters...");
    buffer->endLine();
    buffer->writeOut();
    EXPECT_EQ(file(), earlier + "\nvalue = 123456, name = twenty characters...\n");
}

TEST_F(TraceBufferTest, LineLongerThanTheWholeBufferStillArrivesWhole) {
    line("before");
    buffer->append("start ", 6);
    // Twice the capacity cannot fit even in an empty buffer, yet the order of the lines around it
    // must hold.
    const std::string huge(TraceBuffer::CAPACITY * 2, 'x');
    buffer->append(huge.data(), huge.size());
    buffer->endLine();
    line("after");
    buffer->writeOut();
    EXPECT_EQ(file(), "before\nstart " + huge + "\nafter\n");
}

TEST_F(TraceBufferTest, FailedWriteDropsTheLinesAndReportsItsErrorOnce) {
    line("kept");
    buffer->writeOut();
    // Writing to a descriptor opened for reading only fails with EBADF, which gives a write error
    // without a full disk.
    const int read_only = open(root.file(PATH).c_str(), O_RDONLY);
    close(buffer->detach());
    buffer->attach(read_only);
    line("lost");
    buffer->writeOut();
    EXPECT_EQ(buffer->takeWriteError(), EBADF);
    EXPECT_EQ(buffer->takeWriteError(), 0);
    // Had the lost line been kept, this call would try it again and report a second error.
    buffer->writeOut();
    EXPECT_EQ(buffer->takeWriteError(), 0);
    EXPECT_EQ(file(), "kept\n");
}

}  // namespace
