// Periods in whole seconds that the environment may change: taken from 1 to their bound, any
// other text refused with the default kept, as start-up and --check-config then say.

#include <gtest/gtest.h>

#include <string>

#include "core/EnvironmentSeconds.h"
#include "core/LineRetry.h"
#include "daemon/MetricsInterval.h"

namespace {

// One text and what must come of it. A null text stands for a variable that is not set, and
// refused tells whether a line about the refusal is expected.
struct SecondsCase {
    const char* name;
    const char* text;
    int seconds;
    bool refused;
};

class EnvironmentSecondsCases : public ::testing::TestWithParam<SecondsCase> {};

// The metrics' interval: default 15, and it can only be shortened.
TEST_P(EnvironmentSecondsCases, MetricsIntervalReadsAs) {
    // The text is handed in as an argument, so the cases run without changing the environment of
    // the test process.
    const EnvironmentSeconds figure =
        EnvironmentSeconds::parse("KORVAN_METRICS_INTERVAL", GetParam().text,
                                  MetricsInterval::DEFAULT_SECONDS, MetricsInterval::MAX_SECONDS);
    EXPECT_EQ(figure.seconds, GetParam().seconds);
    // An ASSERT, because the line below reads the first element and must not do so on an empty
    // list.
    ASSERT_EQ(figure.refused.size(), GetParam().refused ? 1u : 0u);
    if (GetParam().refused) {
        EXPECT_EQ(figure.refused[0], std::string("KORVAN_METRICS_INTERVAL=") + GetParam().text +
                                         " refused (seconds from 1 to 15 are wanted); the "
                                         "default 15 applies");
    }
}

// The bound itself is taken, and 16 falls back to 15 with a refusal. The whole text must be a
// plain number, so a unit or a sign is refused too. The huge value does not fit in 64 bits and
// must not wrap into the range.
INSTANTIATE_TEST_SUITE_P(Cases, EnvironmentSecondsCases,
                         ::testing::Values(SecondsCase{"unset", nullptr, 15, false},
                                           SecondsCase{"empty", "", 15, false},
                                           SecondsCase{"one_second", "1", 1, false},
                                           SecondsCase{"the_bound", "15", 15, false},
                                           SecondsCase{"past_the_bound", "16", 15, true},
                                           SecondsCase{"zero", "0", 15, true},
                                           SecondsCase{"a_unit", "1s", 15, true},
                                           SecondsCase{"a_sign", "+5", 15, true},
                                           SecondsCase{"huge", "99999999999999999999", 15, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EnvironmentSeconds, TheLineRetryKeepsItsBoundAndWords) {
    const EnvironmentSeconds figure = EnvironmentSeconds::parse(
        "KORVAN_LINE_RETRY", "3601", LineRetry::DEFAULT_SECONDS, LineRetry::MAX_SECONDS);
    // One second past the bound gives the default of 60, not the nearest allowed value of 3600.
    EXPECT_EQ(figure.seconds, 60);
    ASSERT_EQ(figure.refused.size(), 1u);
    EXPECT_EQ(figure.refused[0],
              "KORVAN_LINE_RETRY=3601 refused (seconds from 1 to 3600 are wanted); the default "
              "60 applies");
    EXPECT_EQ(EnvironmentSeconds::parse("KORVAN_LINE_RETRY", "3600", 60, 3600).seconds, 3600);
}

}  // namespace
