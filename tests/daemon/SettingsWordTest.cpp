/*
 * Table-driven checks of how one command word is parsed into a setting. Each row is built into a
 * SettingsWord from the word alone, and the test then reads back its property, verdict, value and
 * messages, so the rows share no state and can run in any order. The first suite covers the
 * different forms a word can take, the second only the length limit of TOLM_MTMS. The expected
 * messages are fragments in the first suite and the full text in the second, so rewording a
 * message can break either.
 */
#include <gtest/gtest.h>

#include <string>

#include "daemon/SettingsWord.h"

namespace {

struct WordCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* word;
    SettingsWord::Property which;
    bool taken;
    // Compared only for a taken word other than TOLM_MTMS; elsewhere the 0 is a filler.
    long seconds;
    const char* value;
    const char* ignored_reason;  // part of it; empty when taken
    const char* doubt;           // part of it; empty when none
};

class SettingsWordTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(SettingsWordTest, SaysWhatTheDaemonMakesOfTheWord) {
    const WordCase& c = GetParam();
    const SettingsWord setting(c.word);
    EXPECT_EQ(setting.which, c.which);
    EXPECT_EQ(setting.taken(), c.taken) << setting.ignored_reason;
    // A refused word or an MTMS has no number of seconds to hold to, so the field is left
    // unchecked there.
    if (c.taken && setting.which != SettingsWord::TOLM_MTMS) {
        EXPECT_EQ(setting.seconds, c.seconds);
    }
    // Checked for refused words too: "30s" is still kept as the value of CSP_MESSAGE_TIMEOUT=30s.
    EXPECT_EQ(setting.value, c.value);
    EXPECT_NE(setting.ignored_reason.find(c.ignored_reason), std::string::npos)
        << setting.ignored_reason;
    // Searching for an empty fragment succeeds in any text, so the check above proves nothing for
    // a taken word; this one makes sure that no reason was given.
    EXPECT_EQ(setting.ignored_reason.empty(), *c.ignored_reason == '\0');
    EXPECT_NE(setting.doubt.find(c.doubt), std::string::npos) << setting.doubt;
    // Closes the same gap for the doubt, which a taken word may carry: a time-out of 0 is accepted
    // with one.
    EXPECT_EQ(setting.doubt.empty(), *c.doubt == '\0');
}

using P = SettingsWord::Property;

// The value starts after the first equals sign, so TOLM_MTMS=A=B*1 gives A=B*1. A word without the
// sign is NOT_A_SETTING, while a lone sign is UNKNOWN with an empty name. The C1 literals are
// split before 42 because those digits would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Words, SettingsWordTest,
    ::testing::Values(
        WordCase{"WholeSeconds", "CSP_MESSAGE_TIMEOUT=30", P::CSP_MESSAGE_TIMEOUT, true, 30, "30",
                 "", ""},
        WordCase{"ZeroIsTakenButDoubtful", "CSP_MESSAGE_TIMEOUT=0", P::CSP_MESSAGE_TIMEOUT, true, 0,
                 "0", "", "no service processor will ever be found"},
        WordCase{"ZeroSurveillanceIsDoubtful", "HDWR_SURVEILLANCE_TIMEOUT=0",
                 P::HDWR_SURVEILLANCE_TIMEOUT, true, 0, "0", "", "at once"},
        WordCase{"SecondsWithAUnit", "CSP_MESSAGE_TIMEOUT=30s", P::CSP_MESSAGE_TIMEOUT, false, 0,
                 "30s", "not a whole number of seconds", ""},
        WordCase{"NegativeSeconds", "HDWR_SURVEILLANCE_TIMEOUT=-1", P::HDWR_SURVEILLANCE_TIMEOUT,
                 false, 0, "-1", "not between 0 and 21474836 seconds", ""},
        WordCase{"EmptyValue", "CSP_MESSAGE_TIMEOUT=", P::CSP_MESSAGE_TIMEOUT, false, 0, "",
                 "no value", ""},
        WordCase{"MtmsMayHoldTheSign", "TOLM_MTMS=A=B*1", P::TOLM_MTMS, true, 0, "A=B*1", "", ""},
        WordCase{"MtmsKeepsItsQuotes", "TOLM_MTMS=\"X\"", P::TOLM_MTMS, true, 0, "\"X\"", "",
                 "quotation marks"},
        WordCase{"EmptyMtms", "TOLM_MTMS=", P::TOLM_MTMS, false, 0, "", "no value", ""},
        WordCase{"MtmsWithAnEscape", "TOLM_MTMS=7042\x1b[2J", P::TOLM_MTMS, false, 0, "7042\x1b[2J",
                 "holds a control or non-ASCII byte", ""},
        WordCase{"MtmsWithATab", "TOLM_MTMS=70\t42", P::TOLM_MTMS, false, 0, "70\t42",
                 "holds a control or non-ASCII byte", ""},
        WordCase{"MtmsWithAC1Control",
                 "TOLM_MTMS=70\xc2\x9b"
                 "42",
                 P::TOLM_MTMS, false, 0,
                 "70\xc2\x9b"
                 "42",
                 "holds a control or non-ASCII byte", ""},
        WordCase{"LowerCaseName", "tolm_mtms=X", P::UNKNOWN, false, 0, "X",
                 "names are case-sensitive: TOLM_MTMS", ""},
        WordCase{"UnknownName", "POLL=3", P::UNKNOWN, false, 0, "3", "unknown setting (known:", ""},
        WordCase{"NameAloneBeforeABlank", "TOLM_MTMS", P::NOT_A_SETTING, false, 0, "",
                 "no blanks around", ""},
        WordCase{"LoneSign", "=", P::UNKNOWN, false, 0, "", "no name before", ""},
        WordCase{"AnyOtherWord", "X", P::NOT_A_SETTING, false, 0, "", "not NAME=VALUE", ""},
        WordCase{"ApplicationTimeOutIsRecognised", "TOLM_APP_TIMEOUT=9", P::TOLM_APP_TIMEOUT, true,
                 0, "9", "", ""}),
    [](const ::testing::TestParamInfo<WordCase>& info) { return info.param.name; });

// The set-poll request carries the MTMS beside 13 fixed bytes in a frame of at most 255.
struct MtmsLengthCase {
    const char* name;
    size_t length;
    bool taken;
};

class MtmsLength : public ::testing::TestWithParam<MtmsLengthCase> {};

TEST_P(MtmsLength, IsBoundByTheSetPollRequestsFrame) {
    const SettingsWord setting("TOLM_MTMS=" + std::string(GetParam().length, 'A'));
    EXPECT_EQ(setting.taken(), GetParam().taken) << setting.ignored_reason;
    if (!GetParam().taken) {
        // Compared whole, so the limit named in the text is pinned along with the verdict, and the
        // text is the same however long the value is.
        EXPECT_EQ(setting.ignored_reason,
                  "longer than 242 characters, the most a service processor's set-poll request "
                  "carries");
    }
}

// The edge lies between 242, where 242 + 13 = 255 just fits the frame, and 243, which would need
// 256.
INSTANTIATE_TEST_SUITE_P(Lengths, MtmsLength,
                         ::testing::Values(MtmsLengthCase{"usual", 16, true},
                                           MtmsLengthCase{"longest", 242, true},
                                           MtmsLengthCase{"one_too_long", 243, false},
                                           MtmsLengthCase{"hundred_kilobytes", 100000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
