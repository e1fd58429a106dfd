#pragma once

#include <gtest/gtest.h>

// Resident memory of a daemon at two quiet moments: growth beyond the tolerance (allocator
// slack; a message leaked per request passes it within seconds) is taken for a leak. Built with
// AddressSanitizer, freed memory waits in quarantine and the comparison says nothing: it is not
// made.
class MemoryBound {
  public:
    static constexpr long TOLERANCE_KIB = 1536;

#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool MEANINGFUL = false;
#else
    static constexpr bool MEANINGFUL = true;
#endif

    static void expectKept(long before_kib, long after_kib) {
        if (!MEANINGFUL) return;
        EXPECT_LT(after_kib - before_kib, TOLERANCE_KIB)
            << "resident memory " << before_kib << " KiB, then " << after_kib << " KiB";
    }
};
