// What the status keeps of the device on a line: lost only after it was up, lost since the
// first moment, and replaced by the next device that comes up.

#include "core/LineDevice.h"

#include <gtest/gtest.h>

namespace {

TEST(LineDevice, LostOnlyAfterUpAndSinceTheFirstMomentUntilADeviceIsUpAgain) {
    LineDevice::resetAllForTest();
    LineDevice& line = LineDevice::of(0x201);
    line.deviceLost(10);  // a probe that found nothing
    EXPECT_FALSE(line.lost);

    line.deviceUp(CSP_CLIENT, "CEC-ONE", "9999-AB1*SN123");
    line.deviceLost(20);
    line.deviceLost(26);  // the probe after it
    EXPECT_TRUE(line.lost);
    EXPECT_EQ(line.lost_since, 20);
    EXPECT_EQ(line.name, "CEC-ONE");

    line.deviceUp(CSP_CLIENT, "CEC-TWO", "8888-CD2*SN789");
    EXPECT_FALSE(line.lost);
    EXPECT_TRUE(line.up);
    EXPECT_EQ(line.mtms, "8888-CD2*SN789");
    // Found by the line's index alone, whatever the console's part of the vport.
    EXPECT_EQ(&LineDevice::of(0xFE000201), &line);
    LineDevice::resetAllForTest();
}

}  // namespace
