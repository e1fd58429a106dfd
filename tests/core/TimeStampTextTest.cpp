#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/TimeStampText.h"

// The text is kept between calls, so every stamp of a sequence that reuses, keeps or changes
// its second must still read as printf writes it.
TEST(TimeStampTextTest, EveryStampOfASequenceReadsAsPrintfWritesIt) {
    const timeval sequence[] = {
        {1700000000, 999999},  // first call
        {1700000000, 999999},  // the same stamp again, as for a dump's lines
        {1700000000, 5},       // the same second
        {1700000001, 0},       // the next second
        {99, 123456},          // a second of fewer digits
        {0, 0},
        {-5, 42},
        {1700000001, 17},
    };
    TimeStampText stamp;
    for (const timeval& time : sequence) {
        char expected[48];
        std::snprintf(expected, sizeof(expected), "%li.%06li ", static_cast<long>(time.tv_sec),
                      static_cast<long>(time.tv_usec));
        EXPECT_EQ(std::string(stamp.of(time)), expected);
    }
}
