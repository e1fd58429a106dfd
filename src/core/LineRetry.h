#pragma once

#include <string>
#include <vector>

// How often a serial line that cannot be opened (its device node missing, as while a USB
// adapter is unplugged) is tried again. Slower than the housekeeping, so that a line that fails
// at once and for ever costs one attempt a minute; KORVAN_LINE_RETRY="seconds" in the
// environment changes it (tests shorten it).
struct LineRetry {
    static constexpr int DEFAULT_SECONDS = 60;
    static constexpr int MAX_SECONDS = 3600;

    int seconds = DEFAULT_SECONDS;
    // One line for a text refused, saying why and that the default applies instead.
    std::vector<std::string> refused;

    // The figure in force: the default, or what the environment sets, read once.
    static const LineRetry& current();
    // The figure a text gives; a text that is not a whole number from 1 to MAX_SECONDS leaves
    // the default and is named in `refused`. An absent or empty text is no refusal.
    static LineRetry parse(const char* text);
};
