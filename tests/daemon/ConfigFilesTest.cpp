/*
 * Writes configuration files under a private root, lets KvMain parse them and checks the settings,
 * the allow list, the operator's notes and the trace lines that result. A fixture saves the
 * process-wide settings before each test and restores them afterwards, since parsing changes
 * static values. Two parameterised tests take their file texts from tables; the others cover
 * missing files, a folder in a file's place and words cut by a NUL byte. The last two tests call
 * the word splitter directly, without a file.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/TracedRoot.h"
#include "core/WordReader.h"
#include "daemon/KvMain.h"
#include "global/GlobalConfig.h"
#include "serial/CspClient.h"

namespace {

unsigned int hostOrder(const char* dotted) {
    in_addr address = {};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &address), 1) << dotted;
    return ntohl(address.s_addr);
}

// The service-processor settings are class-wide: every test puts back what it found.
class ConfigFilesTest : public ::testing::Test {
  protected:
    // Members are initialised in the order of their declaration, so these copies are taken before
    // the KvMain member is constructed and hold the values from before the test.
    ConfigFilesTest()
        : saved_msg(CspClient::MSG_TIME_OUT),
          saved_poll(CspClient::POLL_TIME_OUT),
          saved_conn(CspClient::CONN_TIME_OUT),
          saved_csp_mtms(CspClient::TOLM_MTMS),
          saved_console_mtms(GlobalConfig::getLocalTolmMtms()) {}
    // The body of a destructor runs before the members are destroyed, so korvan can still be used
    // here to put back the console's name.
    ~ConfigFilesTest() override {
        CspClient::setMsgTimeOut(saved_msg);
        CspClient::setPollTimeOut(saved_poll);
        CspClient::setConnTimeOut(saved_conn);
        CspClient::setTolmMtms(saved_csp_mtms);
        korvan.getGlobalConfig().setLocalTolmMtms(saved_console_mtms);
    }

    const unsigned int saved_msg;
    const unsigned int saved_poll;
    const unsigned int saved_conn;
    const std::string saved_csp_mtms;
    const std::string saved_console_mtms;
    // Declared before korvan, so the private root is in force while the daemon object is
    // constructed and outlives it on the way out. Swapping the two would break both.
    TracedRoot traced;
    KvMain korvan;
};

// One settings file and the state it must leave. CSP_MESSAGE_TIMEOUT sets msg;
// HDWR_SURVEILLANCE_TIMEOUT sets conn and, at a third of it, poll. A field that repeats its
// default means the file must not have touched it.
struct SettingsCase {
    const char* name;
    std::string file;
    unsigned int msg;  // expected hundredths; the defaults are 6000, 6000 and 18000
    unsigned int conn;
    unsigned int poll;
    std::vector<std::string> setting_lines;  // the "QKRVKVMF: Setting" lines, in order
};

// The fixture is a test class already, so the parameter comes from the interface class;
// TestWithParam would bring in a second test base.
class SettingsFileTest : public ConfigFilesTest,
                         public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsFileTest, AppliesWholeNameValueWords) {
    const SettingsCase& c = GetParam();
    // Known starting values make "sets nothing" checkable, whatever the process held before.
    CspClient::setMsgTimeOut(6000);
    CspClient::setPollTimeOut(6000);
    CspClient::setConnTimeOut(18000);
    traced.temp().write(KvMain::TOLM_CONFIG_FILE_NAME, c.file);

    korvan.parseTolmConfigFile();

    EXPECT_EQ(CspClient::MSG_TIME_OUT, c.msg);
    EXPECT_EQ(CspClient::CONN_TIME_OUT, c.conn);
    EXPECT_EQ(CspClient::POLL_TIME_OUT, c.poll);
    EXPECT_EQ(traced.messagesStartingWith("QKRVKVMF: Setting"), c.setting_lines);
    // The arrow "<-" marks the end of a parse that had a file to read; a missing file ends with
    // "<~" instead.
    EXPECT_TRUE(traced.traced("QKRVKVMT: <- parseTolmConfigFile() "));
}

// Seconds become hundredths: 100 seconds give conn 10000 and poll 3333, the third rounded down.
// 99999999 seconds would be 9999999900 hundredths, more than a 32-bit unsigned value holds, so the
// word is refused. A bad later word does not undo a good earlier one, which leaves 4500 in place
// after "=x". In "3#0" the hash drops the whole word, so no timeout of 3 seconds is set.
INSTANTIATE_TEST_SUITE_P(
    Words, SettingsFileTest,
    ::testing::Values(
        SettingsCase{"BothTimeOutsOnTwoLines",
                     "CSP_MESSAGE_TIMEOUT=30\nHDWR_SURVEILLANCE_TIMEOUT=90\n",
                     3000,
                     9000,
                     3000,
                     {"QKRVKVMF: Setting CSP_MESSAGE_TIMEOUT to 30 seconds.",
                      "QKRVKVMF: Setting HDWR_SURVEILLANCE_TIMEOUT to 90 seconds."}},
        SettingsCase{"SurveillanceThirdRoundsDown",
                     "HDWR_SURVEILLANCE_TIMEOUT=100",
                     6000,
                     10000,
                     3333,
                     {"QKRVKVMF: Setting HDWR_SURVEILLANCE_TIMEOUT to 100 seconds."}},
        SettingsCase{"LettersSetNothing", "CSP_MESSAGE_TIMEOUT=abc\n", 6000, 18000, 6000, {}},
        SettingsCase{"EmptyValueSetsNothing", "CSP_MESSAGE_TIMEOUT=\n", 6000, 18000, 6000, {}},
        SettingsCase{"TrailingUnitSetsNothing", "CSP_MESSAGE_TIMEOUT=30s\n", 6000, 18000, 6000, {}},
        SettingsCase{
            "NegativeValueSetsNothing", "HDWR_SURVEILLANCE_TIMEOUT=-5\n", 6000, 18000, 6000, {}},
        SettingsCase{"ValueTooLargeForATimerSetsNothing",
                     "CSP_MESSAGE_TIMEOUT=99999999\n",
                     6000,
                     18000,
                     6000,
                     {}},
        SettingsCase{"BlanksAroundTheSignMakeThreeWords",
                     "CSP_MESSAGE_TIMEOUT = 30\n",
                     6000,
                     18000,
                     6000,
                     {}},
        SettingsCase{"LaterWordOverridesEarlier",
                     "CSP_MESSAGE_TIMEOUT=30 CSP_MESSAGE_TIMEOUT=45\nCSP_MESSAGE_TIMEOUT=x\n",
                     4500,
                     18000,
                     6000,
                     {"QKRVKVMF: Setting CSP_MESSAGE_TIMEOUT to 30 seconds.",
                      "QKRVKVMF: Setting CSP_MESSAGE_TIMEOUT to 45 seconds."}},
        SettingsCase{"NamesAreCaseSensitive", "csp_message_timeout=30\n", 6000, 18000, 6000, {}},
        SettingsCase{"CommentRunsToTheEndOfItsLine",
                     "CSP_MESSAGE_TIMEOUT=20 # HDWR_SURVEILLANCE_TIMEOUT=90\n"
                     "#HDWR_SURVEILLANCE_TIMEOUT=60\n"
                     "HDWR_SURVEILLANCE_TIMEOUT=3#0\n"
                     "HDWR_SURVEILLANCE_TIMEOUT=120\n",
                     2000,
                     12000,
                     4000,
                     {"QKRVKVMF: Setting CSP_MESSAGE_TIMEOUT to 20 seconds.",
                      "QKRVKVMF: Setting HDWR_SURVEILLANCE_TIMEOUT to 120 seconds."}},
        SettingsCase{"LastLineWithoutLineEndCounts",
                     "# settings\n\tCSP_MESSAGE_TIMEOUT=10 # ends the file",
                     1000,
                     18000,
                     6000,
                     {"QKRVKVMF: Setting CSP_MESSAGE_TIMEOUT to 10 seconds."}}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// A word counts as a token once it contains the sign, whether or not its name is known. "plain"
// and "30" lack it and leave no line, while the lone sign gives an empty property and an empty
// value.
TEST_F(ConfigFilesTest, EveryNameValueWordIsTracedAsAToken) {
    traced.temp().write(
        KvMain::TOLM_CONFIG_FILE_NAME,
        "CSP_MESSAGE_TIMEOUT=abc plain CSP_MESSAGE_TIMEOUT = 30 TOLM_APP_TIMEOUT=9");
    korvan.parseTolmConfigFile();
    EXPECT_EQ(traced.messagesStartingWith("QKRVKVMD: token"),
              (std::vector<std::string>{
                  "QKRVKVMD: token = CSP_MESSAGE_TIMEOUT=abc, property = CSP_MESSAGE_TIMEOUT, "
                  "value = abc",
                  "QKRVKVMD: token = =, property = , value = ",
                  "QKRVKVMD: token = TOLM_APP_TIMEOUT=9, property = TOLM_APP_TIMEOUT, value = 9"}));
    // Neither the unusable value nor the name that sets nothing here leads to a setting line.
    EXPECT_TRUE(traced.messagesStartingWith("QKRVKVMF:").empty());
}

// The name ends at the first sign and the rest is the value, so a later sign stays part of it. The
// second line has an empty value and must not clear what the first one set.
TEST_F(ConfigFilesTest, ConsoleMtmsGoesToBothHoldersAndMayContainTheSign) {
    traced.temp().write(KvMain::TOLM_CONFIG_FILE_NAME,
                        "TOLM_MTMS=7042-CR4*10A1B2C=x\nTOLM_MTMS=\n");
    korvan.parseTolmConfigFile();
    EXPECT_EQ(CspClient::TOLM_MTMS, "7042-CR4*10A1B2C=x");
    EXPECT_EQ(GlobalConfig::getLocalTolmMtms(), "7042-CR4*10A1B2C=x");
    EXPECT_TRUE(traced.traced("QKRVKVMF: Setting TOLM_MTMS to 7042-CR4*10A1B2C=x."));
}

TEST_F(ConfigFilesTest, MissingSettingsFileKeepsTheDefaults) {
    CspClient::setMsgTimeOut(6000);
    korvan.parseTolmConfigFile();
    EXPECT_EQ(CspClient::MSG_TIME_OUT, 6000u);
    // The whole trace is compared, so this also shows that a missing file is no reason for a
    // message to the operator.
    EXPECT_EQ(traced.messages(), (std::vector<std::string>{"QKRVKVMT: -> parseTolmConfigFile() ",
                                                           "QKRVKVMT: <~ parseTolmConfigFile() "}));
}

// One allow file and the addresses it must yield, written in dotted form and turned into numbers
// by the test.
struct AllowCase {
    const char* name;
    std::string file;
    std::vector<const char*> allowed;
};

class AllowFileTest : public ConfigFilesTest, public ::testing::WithParamInterface<AllowCase> {};

TEST_P(AllowFileTest, ListsValidAddressesInFileOrder) {
    const AllowCase& c = GetParam();
    traced.temp().write(KvMain::ALLOW_FILE_NAME, c.file);

    korvan.parseAllowList();

    // The comparison covers order and number of entries, so a sorted list or one with duplicates
    // merged would fail.
    std::list<unsigned int> expected;
    for (const char* address : c.allowed) expected.push_back(hostOrder(address));
    EXPECT_EQ(korvan.getAllowList(), expected);
    EXPECT_TRUE(traced.traced("QKRVKVMT: <- parseAllowList() "));
}

INSTANTIATE_TEST_SUITE_P(
    Words, AllowFileTest,
    ::testing::Values(
        AllowCase{"CommentAfterTheAddress", "10.0.0.5 # x\n", {"10.0.0.5"}},
        AllowCase{"HashGluedToTheAddressAllowsNothing", "#10.0.0.6\n", {}},
        AllowCase{"HashAtTheEndOfTheWordAllowsNothing", "10.0.0.6#\n", {}},
        AllowCase{"CommentEndsAtTheLineEnd",
                  "10.0.0.5 #10.0.0.6 10.0.0.7\n10.0.0.8\n",
                  {"10.0.0.5", "10.0.0.8"}},
        AllowCase{"AnyWhiteSpaceSeparates",
                  "\t10.0.0.1\t\t10.0.0.2  \n\n   192.168.7.9",
                  {"10.0.0.1", "10.0.0.2", "192.168.7.9"}},
        AllowCase{"InvalidWordsAreSkipped", "10.0.0.256 bogus 10.0.0.5 ::1 10.0.0\n", {"10.0.0.5"}},
        AllowCase{"DuplicatesStay", "10.0.0.5 10.0.0.5", {"10.0.0.5", "10.0.0.5"}},
        AllowCase{"EmptyFileAllowsNothing", "", {}}),
    [](const ::testing::TestParamInfo<AllowCase>& info) { return info.param.name; });

// Both words leave a line, the accepted one and the refused one, in file order between the entry
// and exit lines.
TEST_F(ConfigFilesTest, AllowListTracesEveryWord) {
    traced.temp().write(KvMain::ALLOW_FILE_NAME, "10.0.0.5 10.0.0.256\n");
    korvan.parseAllowList();
    EXPECT_EQ(traced.messages(), (std::vector<std::string>{
                                     "QKRVKVMT: -> parseAllowList() ",
                                     "QKRVKVMF: Adding 10.0.0.5 to the list of allowed addresses.",
                                     "QKRVKVMF: 10.0.0.256 is not a valid ip_address",
                                     "QKRVKVMT: <- parseAllowList() "}));
}

TEST_F(ConfigFilesTest, MissingAllowFileLeavesTheListEmpty) {
    korvan.parseAllowList();
    EXPECT_TRUE(korvan.getAllowList().empty());
    EXPECT_EQ(traced.messages(), (std::vector<std::string>{"QKRVKVMT: -> parseAllowList() ",
                                                           "QKRVKVMT: <~ parseAllowList() "}));
}

// Nothing of a file that is there but cannot be read is in force, as if it were missing; but
// the operator is told what it is, in the notes and in the trace.
TEST_F(ConfigFilesTest, ANetworkFileThatIsAFolderIsNoMissingFile) {
    traced.temp().makeDirectory(KvMain::TOLM_NET_FILE_NAME);
    korvan.parseTolmNetConfig();
    // Notes and trace give the real path under the root, so the expected texts are built from it
    // and not from the fixed name.
    const std::string path = traced.temp().file(KvMain::TOLM_NET_FILE_NAME);
    EXPECT_EQ(korvan.getConfigNotes().fileLines(),
              (std::vector<std::string>{path + ": is a directory; no peer consoles"}));
    EXPECT_EQ(korvan.getConfigNotes().unreadable(), 1);
    EXPECT_TRUE(traced.traced("QKRVKVMF: " + path + " is a directory"));
    EXPECT_TRUE(korvan.getGlobalConfig().getGlobalList().empty());
}

// Without the refusal, the text before the NUL would pass as a valid address and as a valid
// timeout of 30 seconds. The good address after the cut word is still taken.
TEST_F(ConfigFilesTest, WordsCutByANulByteAreRefusedAndTraced) {
    // The lengths 19 here and 28 below include the NUL and the line end; without them each literal
    // would stop at its NUL.
    traced.temp().write(KvMain::ALLOW_FILE_NAME, std::string("10.1.2.3\0 10.0.0.5\n", 19));
    traced.temp().write(KvMain::TOLM_CONFIG_FILE_NAME,
                        std::string("CSP_MESSAGE_TIMEOUT=30\0junk\n", 28));
    // Notes pile up over both calls, so the order of the two decides the order of the refused
    // words compared below.
    korvan.parseAllowList();
    korvan.parseTolmConfigFile();
    EXPECT_EQ(korvan.getAllowList(), (std::list<unsigned int>{hostOrder("10.0.0.5")}));
    // The fixture's copy from before the test is the reference, as this test sets no starting
    // value of its own.
    EXPECT_EQ(CspClient::MSG_TIME_OUT, saved_msg);
    const std::string allow = traced.temp().file(KvMain::ALLOW_FILE_NAME);
    EXPECT_TRUE(traced.traced("QKRVKVMF: A word of " + allow +
                              " holds a NUL byte and is refused: 10.1.2.3"));
    // Unlike the trace line, whose text stops at the NUL, a note keeps the word with the NUL and
    // what follows it, so these expected strings need explicit lengths again.
    std::vector<std::string> refused;
    for (const ConfigNotes::Note& note : korvan.getConfigNotes().notes()) {
        refused.push_back(note.word + ": " + note.reason);
    }
    EXPECT_EQ(refused,
              (std::vector<std::string>{
                  std::string("10.1.2.3\0", 9) + ": holds a NUL byte: the word is refused whole",
                  std::string("CSP_MESSAGE_TIMEOUT=30\0junk", 27) +
                      ": holds a NUL byte: the word is refused whole"}));
}

// The carriage return counts as white space, so it ends a word and does not stay attached to it.
// Without comments the hash is an ordinary character and remains the first one of its word.
TEST(WordReaderTest, CommentsOnlyWhereTheFileHasThem) {
    const std::string text = "/dev/ttyS0 #/dev/ttyS1\r\n/dev/dg/epca/ttyD0a\n";
    EXPECT_EQ(WordReader::split(text, WordReader::NO_COMMENTS),
              (std::vector<std::string>{"/dev/ttyS0", "#/dev/ttyS1", "/dev/dg/epca/ttyD0a"}));
    EXPECT_EQ(WordReader::split(text, WordReader::HASH_COMMENTS),
              (std::vector<std::string>{"/dev/ttyS0", "/dev/dg/epca/ttyD0a"}));
}

// The word with the hash inside is reported whole and left out of the result, so B=30 does not
// slip through as a shortened setting. C=2 is lost to the comment. A hash that begins a word, as
// in "# whole", is an ordinary comment and is not reported.
TEST(WordReaderTest, AHashAfterOtherCharactersIsNamedButStillStartsAComment) {
    const std::string text = "A=1 B=30#short C=2\n# whole\nD=4 E#\n";
    std::vector<std::string> glued;
    EXPECT_EQ(WordReader::split(text, WordReader::HASH_COMMENTS, &glued),
              (std::vector<std::string>{"A=1", "D=4"}));
    EXPECT_EQ(glued, (std::vector<std::string>{"B=30#short", "E#"}));
}

}  // namespace
