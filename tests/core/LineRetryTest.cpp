// The retry period of absent lines from the environment: whole seconds from 1 to an hour.

#include <gtest/gtest.h>

#include <string>

#include "core/LineRetry.h"

namespace {

// One value of KORVAN_LINE_RETRY and what parsing it must give; a null text stands for the
// variable not being set.
struct RetryCase {
    const char* name;
    const char* text;
    int seconds;
    bool refused;
};

class LineRetryText : public ::testing::TestWithParam<RetryCase> {};

TEST_P(LineRetryText, GivesItsSecondsOrTheDefaultWithTheRefusal) {
    const RetryCase& sample = GetParam();
    const EnvironmentSeconds figure = EnvironmentSeconds::parse(
        "KORVAN_LINE_RETRY", sample.text, LineRetry::DEFAULT_SECONDS, LineRetry::MAX_SECONDS);
    EXPECT_EQ(figure.seconds, sample.seconds);
    // ASSERT ends the test on a wrong count, so front() below is never called on an empty list.
    ASSERT_EQ(figure.refused.size(), sample.refused ? 1u : 0u);
    if (sample.refused) {
        EXPECT_EQ(figure.refused.front(),
                  std::string("KORVAN_LINE_RETRY=") + sample.text +
                      " refused (seconds from 1 to 3600 are wanted); the default 60 applies");
    }
}

// Both limits are tried from each side: 1 and 3600 are kept, 0 and 3601 are refused. A refused
// value falls back to the default, not to the nearest limit, so 3601 gives 60. Null and empty text
// give 60 too, but without a refusal.
INSTANTIATE_TEST_SUITE_P(Texts, LineRetryText,
                         ::testing::Values(RetryCase{"Unset", nullptr, 60, false},
                                           RetryCase{"Empty", "", 60, false},
                                           RetryCase{"OneSecond", "1", 1, false},
                                           RetryCase{"AnHour", "3600", 3600, false},
                                           RetryCase{"MoreThanAnHour", "3601", 60, true},
                                           RetryCase{"Zero", "0", 60, true},
                                           RetryCase{"Negative", "-2", 60, true},
                                           RetryCase{"WithAUnit", "2s", 60, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
