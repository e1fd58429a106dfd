/*
 * Checks the trace log end to end: the format of lines and byte dumps, buffering, the entry count,
 * rotation, and how the file is created. xtr_trace() and xtr_dump_bytes() add to a buffer; the
 * file is prepared at the first trace line, so tests that plant older files or links do so before
 * it. A test that reads the file directly sees only what was written out, while traceText() also
 * includes lines that were still buffered. The log is process-wide state, which the fixture resets
 * around each test together with the clock and the trace switch.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/CommandLine.h"
#include "core/TraceLog.h"
#include "core/TracedRoot.h"
#include "support/FrozenClock.h"

namespace {

constexpr const char* DUMP_PREFIX = "QKRVTSTL: TEST_OUT ";

// Splits at line ends and leaves them out. The text must end with a newline, as trace text does;
// that last newline adds no empty element, and empty text gives an empty list.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

size_t countLines(const std::string& text) {
    size_t count = 0;
    for (char c : text) count += (c == '\n');
    return count;
}

class TraceLogTest : public ::testing::Test {
  protected:
    void TearDown() override {
        FrozenClock::release();
        // The trace-off test clears this global switch, and later tests would then trace nothing.
        TRACE_ON = true;
    }

    TracedRoot traced;
};

TEST_F(TraceLogTest, LineIsTimeStampSixDigitMicrosecondsAndMessage) {
    FrozenClock::set({1234, 5});
    xtr_trace("QKRVTSTD: value = %d, name = %s", 7, "ttyS0");
    FrozenClock::set({1700000000, 999999});
    xtr_trace("QKRVTSTD: second");

    EXPECT_EQ(traced.traceText(),
              "1234.000005 QKRVTSTD: value = 7, name = ttyS0\n"
              "1700000000.999999 QKRVTSTD: second\n");
    EXPECT_EQ(TraceLog::entryCount(), 2);
}

// Plain conversions are written by hand; every line must read as printf would have written it.
TEST_F(TraceLogTest, LinesReadAsPrintfWouldWriteThem) {
    FrozenClock::set({1, 0});
    std::vector<std::string> expected;
    char text[256];
// Gives the same arguments to the log and to snprintf, so the expected text comes from the C
// library and not from a copy typed here. It expands to several statements and cannot be the body
// of an if without braces.
#define TRACED_AS_PRINTF(...)                       \
    xtr_trace(__VA_ARGS__);                         \
    std::snprintf(text, sizeof(text), __VA_ARGS__); \
    expected.push_back(std::string("1.000000 ") + text);
    // The smallest int is written as a subtraction because 2147483648 does not fit an int before
    // the minus sign applies.
    TRACED_AS_PRINTF("QKRVTSTD: ids %d %d %d %d", 0, -7, 2147483647, -2147483647 - 1);
    // Above the int range the value shows as negative under %d: 4026531838 - 4294967296 =
    // -268435458. The hand-written conversion must give the same.
    TRACED_AS_PRINTF("QKRVTSTD: client %d of 4026531838 shows as printf shows it", 4026531838u);
    TRACED_AS_PRINTF("QKRVTSTD: %u and %x and %x", 4294967295u, 0xAB12u, 0u);
    TRACED_AS_PRINTF("QKRVTSTD: name = %s, empty = %s, 100%%", "ttyS0", "");
    TRACED_AS_PRINTF("%d", 5);
    TRACED_AS_PRINTF("QKRVTSTD: widths go through stdio: %08X %.2X %li %zu", 0xABu, 7u, -3L,
                     size_t{9});
    // The first two conversions are plain and only the third has a width, so a decision made on
    // the first alone would write this line wrongly.
    TRACED_AS_PRINTF("QKRVTSTD: a later conversion decides too: %d %s %5d", 1, "two", 3);
#undef TRACED_AS_PRINTF
    EXPECT_EQ(lines(traced.traceText()), expected);
}

TEST_F(TraceLogTest, NothingReachesTheFileBeforeTheFlushAndEverythingAfterIt) {
    FrozenClock::set({1234, 5});
    xtr_trace("QKRVTSTD: first");
    const unsigned char bytes[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    xtr_dump_bytes(DUMP_PREFIX, bytes, sizeof(bytes));
    FrozenClock::set({1234, 6});
    xtr_trace("QKRVTSTD: last");
    // The file is read directly here, because traceText() would bring the buffered lines in.
    EXPECT_EQ(traced.temp().read(TraceLog::TRACE_FILE_PATH), "");

    TraceLog::flush();
    EXPECT_EQ(traced.temp().read(TraceLog::TRACE_FILE_PATH),
              "1234.000005 QKRVTSTD: first\n"
              "1234.000005 QKRVTSTL: TEST_OUT DEADBEEF 01\n"
              "1234.000006 QKRVTSTD: last\n");
    // The one dump line counts as an entry like the two trace lines.
    EXPECT_EQ(TraceLog::entryCount(), 3);
}

TEST_F(TraceLogTest, FullBufferWritesOutWholeLinesBeforeTheFlush) {
    const std::string filler(100, 'x');
    // Each line is longer than its 100 filler characters, so together they exceed the buffer and
    // some must be written out without a flush.
    constexpr int LINES = 2 * TraceBuffer::CAPACITY / 100;
    for (int i = 0; i < LINES; ++i) xtr_trace("QKRVTSTD: %d %s", i, filler.c_str());

    const std::string early = traced.temp().read(TraceLog::TRACE_FILE_PATH);
    ASSERT_FALSE(early.empty());
    EXPECT_EQ(early.back(), '\n');
    const std::string all = traced.traceText();
    // What went out early must be an unchanged beginning of the final text: nothing reordered,
    // repeated or lost at the moment the buffer was full.
    EXPECT_EQ(all.substr(0, early.size()), early);
    EXPECT_EQ(countLines(all), static_cast<size_t>(LINES));
}

TEST_F(TraceLogTest, LineLongerThanTheBufferIsWrittenWhole) {
    FrozenClock::set({1, 0});
    // The message alone exceeds the buffer, and the line after it shows that logging goes on
    // normally.
    const std::string huge(TraceBuffer::CAPACITY + 1000, 'y');
    xtr_trace("QKRVTSTD: %s", huge.c_str());
    xtr_trace("QKRVTSTD: next");
    EXPECT_EQ(traced.traceText(), "1.000000 QKRVTSTD: " + huge + "\n1.000000 QKRVTSTD: next\n");
}

struct DumpCase {
    const char* name;
    unsigned int n;
    std::vector<std::string> hex_lines;  // the text after time stamp and prefix
};

// Takes the trace fixture and adds the parameter, so each size runs against a fresh log.
class TraceDumpTest : public TraceLogTest, public ::testing::WithParamInterface<DumpCase> {};

// The bytes dumped are 00, 01, 02, ... so every line shows where it starts.
TEST_P(TraceDumpTest, LinesOfAtMost32BytesInGroupsOfFour) {
    const DumpCase& c = GetParam();
    std::vector<unsigned char> bytes(c.n);
    for (unsigned int i = 0; i < c.n; ++i) bytes[i] = static_cast<unsigned char>(i);

    FrozenClock::set({100, 42});
    // This line sets the time stamp that the dump lines carry, 100.000042; a dump that read the
    // clock would show 200.
    xtr_trace("QKRVTSTD: before the dump");
    // The dump repeats the time of the last trace line; it does not read the clock.
    FrozenClock::set({200, 0});
    xtr_dump_bytes(DUMP_PREFIX, bytes.data(), c.n);

    std::vector<std::string> expected = {"100.000042 QKRVTSTD: before the dump"};
    for (const std::string& hex : c.hex_lines) {
        expected.push_back(std::string("100.000042 ") + DUMP_PREFIX + hex);
    }
    EXPECT_EQ(lines(traced.traceText()), expected);
    // One entry for the trace line and one for each dump line: 33 bytes give 1 + 2 = 3.
    EXPECT_EQ(TraceLog::entryCount(), 1 + static_cast<int>(c.hex_lines.size()));
}

// A blank follows each complete group of four bytes, also at the end of a line, which is why both
// texts end in one.
const std::string FIRST_32 =
    "00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F ";
const std::string SECOND_32 =
    "20212223 24252627 28292A2B 2C2D2E2F 30313233 34353637 38393A3B 3C3D3E3F ";

// The sizes sit at the edges of a group, a line and the upper limit. Five bytes end in an
// incomplete group without a blank, 33 put a single byte on a second line, and 10001 is one above
// the largest size that is dumped at all.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TraceDumpTest,
    ::testing::Values(DumpCase{"FiveBytesOneLine", 5, {"00010203 04"}},
                      DumpCase{"FourBytesEndWithTheGroupBlank", 4, {"00010203 "}},
                      DumpCase{"ThirtyTwoBytesOneFullLine", 32, {FIRST_32}},
                      DumpCase{"ThirtyThreeBytesAreThirtyTwoAndOne", 33, {FIRST_32, "20"}},
                      DumpCase{"SixtyFourBytesTwoFullLines", 64, {FIRST_32, SECOND_32}},
                      DumpCase{"ZeroBytesNothing", 0, {}},
                      DumpCase{"MoreThan10000BytesNothing", 10001, {}}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return info.param.name; });

TEST_F(TraceLogTest, DumpOfTheLargestSizeCountsEveryLine) {
    // 10000 is the largest size accepted: 312 lines of 32 bytes make 9984, and 16 remain for the
    // last line.
    std::vector<unsigned char> bytes(10000, 0xAB);
    xtr_trace("QKRVTSTD: before the dump");
    xtr_dump_bytes(DUMP_PREFIX, bytes.data(), bytes.size());

    const std::vector<std::string> written = lines(traced.traceText());
    ASSERT_EQ(written.size(), 1u + 313u);  // 312 full lines and one of 16 bytes
    // Cuts off time stamp and prefix, leaving the four groups of the last line with their blanks.
    EXPECT_EQ(written.back().substr(written.back().find(DUMP_PREFIX) + strlen(DUMP_PREFIX)),
              "ABABABAB ABABABAB ABABABAB ABABABAB ");
    EXPECT_EQ(TraceLog::entryCount(), 314);
}

TEST_F(TraceLogTest, NewStartMovesThePreviousFileAside) {
    // Both files must exist before the first trace line, since that line is what moves the current
    // file to the old name. The older of the two is overwritten, so just one earlier run is kept.
    traced.temp().write(TraceLog::TRACE_FILE_PATH, "line of the last run\n");
    traced.temp().write(TraceLog::OLD_TRACE_FILE_PATH, "line of the run before\n");

    xtr_trace("QKRVMANT: -> main()");

    EXPECT_EQ(traced.temp().read(TraceLog::OLD_TRACE_FILE_PATH), "line of the last run\n");
    EXPECT_EQ(traced.messages(), std::vector<std::string>{"QKRVMANT: -> main()"});
}

TEST_F(TraceLogTest, NewStartWithoutACurrentFileKeepsThePreviousOne) {
    // With no current file there is nothing to move, and the old file must not be removed in
    // preparation for a move.
    traced.temp().write(TraceLog::OLD_TRACE_FILE_PATH, "line of the run before\n");

    xtr_trace("QKRVMANT: -> main()");

    EXPECT_EQ(traced.temp().read(TraceLog::OLD_TRACE_FILE_PATH), "line of the run before\n");
    EXPECT_EQ(traced.messages(), std::vector<std::string>{"QKRVMANT: -> main()"});
}

// A link planted at either trace name is removed and traced; what it points at stays as it was.
TEST_F(TraceLogTest, LinksAtTheTraceNamesAreReplacedNotWrittenThrough) {
    const TempRoot& temp = traced.temp();
    temp.write("/precious/current", "precious current\n");
    temp.write("/precious/old", "precious old\n");
    // Opening the trace file through this link would empty or extend the file it points at, and so
    // would later writing through the old name.
    std::filesystem::create_symlink(temp.file("/precious/current"),
                                    temp.file(TraceLog::TRACE_FILE_PATH));
    std::filesystem::create_symlink(temp.file("/precious/old"),
                                    temp.file(TraceLog::OLD_TRACE_FILE_PATH));

    xtr_trace("QKRVMANT: -> main()");

    EXPECT_EQ(temp.read("/precious/current"), "precious current\n");
    EXPECT_EQ(temp.read("/precious/old"), "precious old\n");
    EXPECT_FALSE(std::filesystem::is_symlink(temp.file(TraceLog::TRACE_FILE_PATH)));
    // symlink_status() looks at the name itself. A plain exists() follows links and would report a
    // dangling one as absent. Nothing is left at the old name, because the link found at the
    // current name is removed and not moved there.
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(temp.file(TraceLog::OLD_TRACE_FILE_PATH))));
    const std::vector<std::string> messages = traced.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "QKRVMANT: -> main()");
    // The notices follow the line that opened the log, the old name before the current one.
    EXPECT_EQ(messages[1], "QKRVMANF: " + temp.file(TraceLog::OLD_TRACE_FILE_PATH) +
                               " was a symbolic link, replaced by a file of the daemon's own");
    EXPECT_EQ(messages[2], "QKRVMANF: " + temp.file(TraceLog::TRACE_FILE_PATH) +
                               " was a symbolic link, replaced by a file of the daemon's own");
}

TEST_F(TraceLogTest, TraceFileIsReadableByTheGroupOnlyWhateverTheUmask) {
    // With an empty umask the mode given at creation is not narrowed, so the result shows the
    // daemon's own choice. The umask belongs to the whole process and is put back before an
    // assertion can leave the test.
    const mode_t saved = umask(0);
    xtr_trace("QKRVMANT: -> main()");
    umask(saved);
    struct stat file {};
    ASSERT_EQ(stat(traced.temp().file(TraceLog::TRACE_FILE_PATH).c_str(), &file), 0);
    // The owner reads and writes, the group reads, and others have no access.
    EXPECT_EQ(file.st_mode & 0777, 0640u);
}

TEST_F(TraceLogTest, TraceOffStillWritesTheFirstLineOnly) {
    traced.temp().write(TraceLog::TRACE_FILE_PATH, "line of the last run\n");
    // The daemon's own order: the first line, then the options.
    xtr_trace("QKRVMANT: -> main()");
    char program[] = "korvan";
    char option[] = "--trace-off";
    char* argv[] = {program, option};
    // Turns tracing off after the log is already open, so neither the next trace line nor the dump
    // is recorded.
    ProcessCommandLineArgs(2, argv);
    xtr_trace("QKRVMAND: Starting Korvan.");
    const unsigned char bytes[4] = {1, 2, 3, 4};
    xtr_dump_bytes(DUMP_PREFIX, bytes, sizeof(bytes));

    // The last run's file was moved aside by the first line, before the option was known.
    EXPECT_EQ(traced.temp().read(TraceLog::OLD_TRACE_FILE_PATH), "line of the last run\n");
    EXPECT_EQ(traced.messages(), std::vector<std::string>{"QKRVMANT: -> main()"});
}

TEST_F(TraceLogTest, MissingLogDirectoryLeavesTheDaemonRunningUntraced) {
    // Without the directory the file cannot be created at the first line below.
    std::filesystem::remove_all(traced.temp().file("/var/qorv/log"));
    ::testing::internal::CaptureStderr();
    xtr_trace("QKRVTSTD: first");
    xtr_trace("QKRVTSTD: second");
    xtr_dump_bytes(DUMP_PREFIX, "abcd", 4);
    const std::string complaint = ::testing::internal::GetCapturedStderr();

    // Three calls find no file but only one complaint appears, so a daemon without its log
    // directory does not flood stderr.
    EXPECT_EQ(countLines(complaint), 1u) << complaint;
    EXPECT_NE(complaint.find("cannot create the trace file"), std::string::npos);
}

// These write a real million lines: rotation is by count, and nothing short of the count
// shows that the count is kept right. The rotation writes the lines out before the file moves,
// so the old file is complete without a flush.
TEST_F(TraceLogTest, MillionthLineRotatesAndTheNextStartsTheNewFile) {
    // Stops one line short of the limit, where no old file may exist yet.
    for (int i = 1; i < TraceLog::TRACE_MAX_LINES; ++i) xtr_trace("QKRVTSTD: %d", i);
    EXPECT_FALSE(std::filesystem::exists(traced.temp().file(TraceLog::OLD_TRACE_FILE_PATH)));
    EXPECT_EQ(TraceLog::entryCount(), TraceLog::TRACE_MAX_LINES - 1);

    xtr_trace("QKRVTSTD: %d", TraceLog::TRACE_MAX_LINES);
    // The line that reaches the limit still belongs to the old file. The count returns to 0 and
    // the new file stays empty until the next line.
    EXPECT_EQ(TraceLog::entryCount(), 0);
    EXPECT_EQ(traced.traceText(), "");
    const std::string old_text = traced.temp().read(TraceLog::OLD_TRACE_FILE_PATH);
    EXPECT_EQ(countLines(old_text), static_cast<size_t>(TraceLog::TRACE_MAX_LINES));
    EXPECT_TRUE(old_text.ends_with(" QKRVTSTD: 1000000\n"));

    xtr_trace("QKRVTSTD: first of the new file");
    EXPECT_EQ(traced.messages(), std::vector<std::string>{"QKRVTSTD: first of the new file"});
    EXPECT_EQ(TraceLog::entryCount(), 1);
}

TEST_F(TraceLogTest, DumpThatPassesTheLimitRotatesAfterItsLastLine) {
    // Leaves room for one line, while the 64 bytes below need two. A dump is not split between
    // files, so the old file ends with 999999 + 2 = 1000001 lines, one above the limit.
    for (int i = 1; i < TraceLog::TRACE_MAX_LINES; ++i) xtr_trace("QKRVTSTD: %d", i);
    const std::vector<unsigned char> bytes(64, 0x5A);
    xtr_dump_bytes(DUMP_PREFIX, bytes.data(), bytes.size());

    // The second dump line is not carried over into the new count.
    EXPECT_EQ(TraceLog::entryCount(), 0);
    EXPECT_EQ(traced.traceText(), "");
    const std::string old_text = traced.temp().read(TraceLog::OLD_TRACE_FILE_PATH);
    EXPECT_EQ(countLines(old_text), static_cast<size_t>(TraceLog::TRACE_MAX_LINES + 1));
    EXPECT_TRUE(old_text.ends_with(std::string(DUMP_PREFIX) +
                                   "5A5A5A5A 5A5A5A5A 5A5A5A5A 5A5A5A5A 5A5A5A5A 5A5A5A5A "
                                   "5A5A5A5A 5A5A5A5A \n"));
}

}  // namespace
