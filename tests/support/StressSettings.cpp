#include "support/StressSettings.h"

#include <cstdlib>
#include <string>

int StressSettings::seconds() {
    const char* text = std::getenv("KORVAN_STRESS_SECONDS");
    if (text == nullptr) return 0;
    try {
        const int value = std::stoi(text);
        // An hour at most: a typing slip does not make a test run for days.
        return value < 1 ? 0 : value > 3600 ? 3600 : value;
    } catch (...) {
        return 0;
    }
}

bool StressSettings::enabled() {
    return seconds() > 0;
}
