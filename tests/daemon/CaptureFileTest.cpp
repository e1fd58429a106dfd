// The capture file: pcapng blocks as a reader takes them, the interfaces described once per
// file, rotation at the bound, and the words of the capture file.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "../core/TracedRoot.h"
#include "daemon/CaptureFile.h"
#include "daemon/CaptureWords.h"
#include "daemon/LineTap.h"
#include "daemon/PcapngBlocks.h"
#include "support/PcapngReader.h"
#include "support/Wire.h"

namespace {

// Seven bytes, so a record of the whole frame needs one byte of padding. Some tests pass a shorter
// length and record just its first two or three bytes.
const unsigned char FRAME[] = {0xC0, 0x03, 0x61, 0x62, 0x63, 0xD7, 0xC0};

// The block is 28 bytes long, 0x1C, and says so at both ends. The eight FF bytes are a section
// length of -1, meaning unknown, so the header need not be rewritten as the file grows.
TEST(PcapngBlocks, SectionHeaderIsLittleEndianVersionOneOfUnknownLength) {
    std::string out;
    PcapngBlocks::sectionHeader(out);
    EXPECT_EQ(
        toHex(reinterpret_cast<const uint8_t*>(out.data()), out.size()),
        "0A 0D 0D 0A 1C 00 00 00 4D 3C 2B 1A 01 00 00 00 FF FF FF FF FF FF FF FF 1C 00 00 00");
}

// The length 0x40 is 64 bytes: 16 up to the snap length, 16 for the name option, 16 for the
// description (10 bytes padded to 12, plus 4 of option header), 8 for the time resolution, 4 for
// the end of options and 4 for the repeated length.
TEST(PcapngBlocks, InterfaceDescriptionNamesTheLineWithPaddedOptions) {
    std::string out;
    PcapngBlocks::interfaceDescription(out, "/dev/ttyS0", "line 3 csp");
    // type, length, link type 147, reserved, snap length 0
    EXPECT_EQ(toHex(reinterpret_cast<const uint8_t*>(out.data()), 16),
              "01 00 00 00 40 00 00 00 93 00 00 00 00 00 00 00");
    // if_name: 10 bytes padded to 12
    EXPECT_EQ(toHex(reinterpret_cast<const uint8_t*>(out.data()) + 16, 16),
              "02 00 0A 00 2F 64 65 76 2F 74 74 79 53 30 00 00");
    // if_tsresol 6, opt_endofopt, length again
    EXPECT_EQ(toHex(reinterpret_cast<const uint8_t*>(out.data()) + out.size() - 16, 16),
              "09 00 01 00 06 00 00 00 00 00 00 00 40 00 00 00");
    // An interface block has meaning only inside a section, so a section header is put in front
    // before the reader gets it. The reader's interfaces are indexed by section first and then by
    // interface.
    std::string file;
    PcapngBlocks::sectionHeader(file);
    const PcapngReader read = PcapngReader::parse(file + out);
    EXPECT_TRUE(read.problems.empty()) << read.problems.front();
    ASSERT_EQ(read.interfaces.at(0).size(), 1u);
    EXPECT_EQ(read.interfaces[0][0].description, "line 3 csp");
}

// One packet to write and read back. Direction 1 is inbound and 2 outbound, and the value must
// return unchanged as the packet's flags; unframed must return as the comment "unframed", and a
// framed packet has an empty comment.
struct PacketCase {
    const char* name;
    size_t length;
    uint32_t direction;
    bool unframed;
};

class PcapngPacket : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PcapngPacket, RecordIsPaddedAndReadBackWhole) {
    const PacketCase& c = GetParam();
    std::string out;
    PcapngBlocks::sectionHeader(out);
    PcapngBlocks::interfaceDescription(out, "/dev/ttyS1", "line 1 bpa");
    // Taken after the two leading blocks, so that the differences below measure the packet block
    // alone.
    const size_t before = out.size();
    std::vector<unsigned char> bytes(c.length);
    // The factor 7 is odd, so the pattern runs through 256 different values before it repeats, and
    // a lost or shifted byte shows in the comparison.
    for (size_t i = 0; i < c.length; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    // The time needs more than 32 bits, and the format stores it as two 32-bit halves, here 0x1234
    // and 0x56789ABC. Swapped halves or a dropped upper one would change the value read back.
    PcapngBlocks::enhancedPacket(out, 0, 0x123456789ABCull, bytes.data(), bytes.size(), c.direction,
                                 c.unframed);
    // The predicted size must equal the bytes really appended, padding and options included: the
    // rotation test further down builds its bound from this function.
    EXPECT_EQ(out.size() - before, PcapngBlocks::enhancedPacketSize(c.length, c.unframed));
    EXPECT_EQ((out.size() - before) % 4, 0u);
    const PcapngReader read = PcapngReader::parse(out);
    ASSERT_TRUE(read.problems.empty()) << read.problems.front();
    ASSERT_EQ(read.packets.size(), 1u);
    const PcapngReader::Packet& packet = read.packets[0];
    EXPECT_EQ(packet.microseconds, 0x123456789ABCull);
    EXPECT_EQ(packet.captured, c.length);
    EXPECT_EQ(packet.original, c.length);
    EXPECT_EQ(packet.bytes, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_TRUE(packet.has_flags);
    EXPECT_EQ(packet.flags, c.direction);
    EXPECT_EQ(packet.comment, c.unframed ? "unframed" : "");
}

// The lengths 1, 4, 7 and 4003 need 3, 0, 1 and 1 bytes of padding.
INSTANTIATE_TEST_SUITE_P(Lengths, PcapngPacket,
                         ::testing::Values(PacketCase{"one_byte_inbound", 1, 1, false},
                                           PacketCase{"four_bytes_need_no_pad", 4, 2, false},
                                           PacketCase{"seven_bytes_unframed", 7, 1, true},
                                           PacketCase{"long_outbound_frame", 4003, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Gives each test a fresh root with its own trace file. The two path helpers turn the daemon's
// fixed names into real paths under that root, for calls such as lstat and file_size that know
// nothing of it.
class CaptureFileTest : public ::testing::Test {
  protected:
    std::string path() const { return traced.temp().file(CaptureFile::FILE_PATH); }
    std::string oldPath() const { return traced.temp().file(CaptureFile::OLD_FILE_PATH); }

    TracedRoot traced;
};

TEST_F(CaptureFileTest, EachLineAndKindIsDescribedOnceBeforeItsFirstRecord) {
    CaptureFile file;
    ASSERT_TRUE(file.open(1 << 20));
    file.record(0, "/dev/dg/epca/ttyD0", "csp", 2, FRAME, sizeof(FRAME), false, 10);
    file.record(2, "/dev/ttyS0", "bpa", 1, FRAME, 3, true, 11);
    file.record(0, "/dev/dg/epca/ttyD0", "csp", 1, FRAME, sizeof(FRAME), false, 12);
    // The same line probed as the other kind is an interface of its own.
    file.record(0, "/dev/dg/epca/ttyD0", "bpa", 2, FRAME, 2, false, 13);
    // Records wait in a buffer, so the file has to be closed before it is read back. The counters
    // checked at the end stay readable after the close.
    file.close();
    const PcapngReader read = PcapngReader::readFile(path());
    ASSERT_TRUE(read.problems.empty()) << read.problems.front();
    EXPECT_EQ(read.sections, 1u);
    ASSERT_EQ(read.interfaces.at(0).size(), 3u);
    EXPECT_EQ(read.interfaces[0][0].name, "/dev/dg/epca/ttyD0");
    EXPECT_EQ(read.interfaces[0][0].description, "line 0 csp");
    EXPECT_EQ(read.interfaces[0][0].link_type, 147);
    EXPECT_EQ(read.interfaces[0][0].snap_length, 0u);
    EXPECT_EQ(read.interfaces[0][0].time_resolution, std::vector<uint8_t>{6});
    EXPECT_EQ(read.interfaces[0][1].description, "line 2 bpa");
    EXPECT_EQ(read.interfaces[0][2].description, "line 0 bpa");
    ASSERT_EQ(read.packets.size(), 4u);
    EXPECT_EQ(read.packets[0].interface_id, 0u);
    EXPECT_EQ(read.packets[1].interface_id, 1u);
    EXPECT_EQ(read.packets[2].interface_id, 0u);
    EXPECT_EQ(read.packets[3].interface_id, 2u);
    EXPECT_EQ(file.records(), 4u);
    EXPECT_EQ(file.bytesWritten(), std::filesystem::file_size(path()));
}

TEST_F(CaptureFileTest, NothingReachesTheDiskBeforeAFlushOrAFullBuffer) {
    CaptureFile file;
    // A bound of 1 GiB, far above what the test writes, keeps rotation out of the way.
    ASSERT_TRUE(file.open(1 << 30));
    file.record(0, "/dev/ttyS0", "csp", 1, FRAME, sizeof(FRAME), false, 1);
    // The file exists already but is empty, so even the section header waits in the buffer.
    EXPECT_EQ(std::filesystem::file_size(path()), 0u);
    file.flush();
    EXPECT_GT(std::filesystem::file_size(path()), 0u);
    // A hundred of these make 400000 payload bytes. Block headers and padding only add to that, so
    // the payload alone serves as the lower bound for what is on disk plus one buffer.
    std::vector<unsigned char> big(4000, 0x55);
    for (int i = 0; i < 100; ++i)
        file.record(0, "/dev/ttyS0", "csp", 1, big.data(), big.size(), false, 2);
    // Written as the buffer filled: at most one buffer's worth waits.
    EXPECT_GE(std::filesystem::file_size(path()) + CaptureFile::BUFFER_LIMIT, 100u * 4000);
}

// A file that would pass the bound moves to the old name and a new one begins, which describes
// its lines anew; one old file is kept.
TEST_F(CaptureFileTest, RotatesAtTheBoundKeepingOneOldFile) {
    CaptureFile file;
    // The bound is worked out from real block sizes, so it lands exactly on the end of the third
    // record. The interface block must be built from the same path and description that record()
    // uses, or the sum would be off.
    const size_t record = PcapngBlocks::enhancedPacketSize(sizeof(FRAME), false);
    std::string interface;
    PcapngBlocks::interfaceDescription(interface, "/dev/dg/epca/ttyD0", "line 0 csp");
    // Room for the header, one interface and three records.
    const uint64_t bound = 28 + interface.size() + 3 * record;
    ASSERT_TRUE(file.open(bound));
    // The loop counter doubles as the time stamp, so a record found later tells which one it was.
    // With three records to a file, the seven split into 3, 3 and 1, which makes two rotations.
    for (int i = 0; i < 7; ++i) {
        file.record(0, "/dev/dg/epca/ttyD0", "csp", 1, FRAME, sizeof(FRAME), false,
                    static_cast<uint64_t>(i));
    }
    file.close();
    const PcapngReader current = PcapngReader::readFile(path());
    const PcapngReader old = PcapngReader::readFile(oldPath());
    ASSERT_TRUE(current.problems.empty()) << current.problems.front();
    ASSERT_TRUE(old.problems.empty()) << old.problems.front();
    // Three records fill a file exactly to the bound, so a file that reaches the bound is still
    // within it; the fourth record is what causes the rotation.
    EXPECT_LE(std::filesystem::file_size(path()), bound);
    EXPECT_LE(std::filesystem::file_size(oldPath()), bound);
    // Records 0-2 went to a file rotated away, 3-5 to the old one, 6 to the current one.
    ASSERT_EQ(old.packets.size(), 3u);
    EXPECT_EQ(old.packets[0].microseconds, 3u);
    ASSERT_EQ(current.packets.size(), 1u);
    EXPECT_EQ(current.packets[0].microseconds, 6u);
    ASSERT_EQ(current.interfaces.at(0).size(), 1u);
    EXPECT_EQ(current.interfaces[0][0].description, "line 0 csp");
    // The count runs on across rotations, so it includes the three records whose file has been
    // replaced.
    EXPECT_EQ(file.records(), 7u);
}

// Opening alone is enough to move the earlier file; no record has to be written.
TEST_F(CaptureFileTest, StartOfACaptureMovesTheLastFileAside) {
    traced.temp().write(CaptureFile::FILE_PATH, "earlier capture");
    CaptureFile file;
    ASSERT_TRUE(file.open(1 << 20));
    file.close();
    EXPECT_EQ(traced.temp().read(CaptureFile::OLD_FILE_PATH), "earlier capture");
    struct stat made {};
    // lstat looks at the name itself and would report a link as a link, where stat would describe
    // its target.
    ASSERT_EQ(lstat(path().c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    // The mask leaves just the permission bits, as st_mode also carries the file type.
    EXPECT_EQ(made.st_mode & 0777, 0640u);
}

// The capture writes a real record, so following the link would have changed the target's text.
// The last check shows that the link is removed and not moved to the old name, which is where an
// ordinary earlier file goes.
TEST_F(CaptureFileTest, LinkPlantedAtTheNameIsNeitherFollowedNorKept) {
    const std::string target = traced.temp().file("/elsewhere");
    traced.temp().write("/elsewhere", "not the daemon's");
    ASSERT_EQ(symlink(target.c_str(), path().c_str()), 0);
    CaptureFile file;
    ASSERT_TRUE(file.open(1 << 20));
    file.record(0, "/dev/ttyS0", "csp", 1, FRAME, sizeof(FRAME), false, 1);
    file.close();
    EXPECT_EQ(traced.temp().read("/elsewhere"), "not the daemon's");
    struct stat made {};
    ASSERT_EQ(lstat(path().c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_FALSE(std::filesystem::is_symlink(oldPath()));
}

// A disk that takes no more (here a file size limit): traced once, shown, and the capture ends
// without a word more to the file.
TEST_F(CaptureFileTest, FailedWriteIsTracedOnceAndEndsTheCapture) {
    // By default this signal ends the process when a write passes the size limit. Once it is
    // ignored, the write fails with an error that the capture can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // The soft limit alone is lowered; with the hard limit untouched, the process may raise it
    // again afterwards.
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CaptureFile file;
    ASSERT_TRUE(file.open(1 << 30));
    std::vector<unsigned char> big(3000, 0x55);
    // The first record of 3000 bytes fits under 4096 and the second does not. The third round and
    // the record after the loop reach a capture that has already failed, and they must not trace a
    // second line.
    for (int i = 0; i < 3; ++i) {
        file.record(0, "/dev/ttyS0", "csp", 1, big.data(), big.size(), false, 1);
        file.flush();
    }
    file.record(0, "/dev/ttyS0", "csp", 1, big.data(), big.size(), false, 1);
    file.close();
    // The limit applies to the whole process, so it is lifted before the results are looked at.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(file.isOpen());
    EXPECT_NE(file.failure().find("cannot write"), std::string::npos) << file.failure();
    const std::vector<std::string> lines = traced.messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Capture of serial lines stopped") !=
                                       std::string::npos;
                            }),
              1);
    EXPECT_LE(std::filesystem::file_size(path()), 4096u);
}

// ---- The words of the capture file ----

struct WordsCase {
    // One list of words and what is read from it. A size of 64 is what remains when no valid size
    // is given, and refused holds the rejected words in order, with "size" and its bad number
    // joined into one entry.
    const char* name;
    std::vector<std::string> words;
    bool all;
    std::vector<unsigned> indexes;
    std::vector<std::string> paths;
    uint64_t size_mib;
    std::vector<std::string> refused;
};

// The test library finds this function by the argument's type and prints the case name in
// messages, instead of the raw bytes of the structure.
void PrintTo(const WordsCase& c, std::ostream* out) {
    *out << c.name;
}

class CaptureWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(CaptureWordsTest, ReadsLinesAllAndSize) {
    const WordsCase& c = GetParam();
    const CaptureWords words = CaptureWords::parse(c.words);
    EXPECT_EQ(words.all, c.all);
    EXPECT_EQ(words.indexes, c.indexes);
    EXPECT_EQ(words.paths, c.paths);
    EXPECT_EQ(words.size_mib, c.size_mib);
    // Gathers the refused words alone, as that is the part the cases describe.
    std::vector<std::string> refused;
    for (const CaptureWords::Refused& r : words.refused) refused.push_back(r.word);
    EXPECT_EQ(refused, c.refused);
}

// The index cases sit at the edges: 511 is taken, while 0 and 512 are refused. "size" uses up the
// next word when that is a number, so "size 0" is refused as one entry; before a path it is
// refused alone and the path still counts. The overflowing digits exceed 64 bits and must be
// refused, not wrapped round to some valid index.
INSTANTIATE_TEST_SUITE_P(
    Words, CaptureWordsTest,
    ::testing::Values(
        WordsCase{"nothing", {}, false, {}, {}, 64, {}},
        WordsCase{"all", {"all"}, true, {}, {}, 64, {}},
        WordsCase{"index_and_path", {"1", "/dev/ttyS1"}, false, {1}, {"/dev/ttyS1"}, 64, {}},
        WordsCase{"highest_index", {"511"}, false, {511}, {}, 64, {}},
        WordsCase{"index_past_the_table", {"512"}, false, {}, {}, 64, {"512"}},
        WordsCase{"no_line_zero", {"0"}, false, {}, {}, 64, {"0"}},
        WordsCase{"size_in_mib", {"all", "size", "8"}, true, {}, {}, 8, {}},
        WordsCase{"size_zero", {"size", "0", "all"}, true, {}, {}, 64, {"size 0"}},
        WordsCase{"size_too_large", {"size", "4097"}, false, {}, {}, 64, {"size 4097"}},
        WordsCase{"size_without_number_before_a_path",
                  {"size", "/dev/ttyS0"},
                  false,
                  {},
                  {"/dev/ttyS0"},
                  64,
                  {"size"}},
        WordsCase{"size_last", {"1", "size"}, false, {1}, {}, 64, {"size"}},
        WordsCase{"digits_that_overflow",
                  {"99999999999999999999"},
                  false,
                  {},
                  {},
                  64,
                  {"99999999999999999999"}},
        WordsCase{"other_word", {"ttyS0", "-1"}, false, {}, {}, 64, {"ttyS0", "-1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Either match is enough: index 2 fits although its path is not listed, and /dev/ttyS0 fits under
// an index that is not listed. "all" matches a line nobody named, while a size by itself names no
// line.
TEST(CaptureWords, NamesALineByIndexOrPath) {
    const CaptureWords words = CaptureWords::parse({"2", "/dev/ttyS0"});
    EXPECT_TRUE(words.names(2, "/dev/dg/epca/ttyD2"));
    EXPECT_TRUE(words.names(7, "/dev/ttyS0"));
    EXPECT_FALSE(words.names(1, "/dev/dg/epca/ttyD1"));
    EXPECT_TRUE(CaptureWords::parse({"all"}).names(99, "/x"));
    EXPECT_FALSE(CaptureWords::parse({"size", "3"}).namesLines());
}

}  // namespace
