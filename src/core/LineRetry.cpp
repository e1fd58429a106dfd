/*
 * Turns the text of an environment variable into a retry interval, keeping the default when the
 * text is unusable.
 */
#include "core/LineRetry.h"

#include <cstdlib>

#include "core/PositiveNumber.h"

LineRetry LineRetry::parse(const char* text) {
    LineRetry figure;
    if (text == nullptr || *text == '\0') return figure;
    const int64_t value = positiveNumber(text, MAX_SECONDS);
    // 0 is outside the accepted range and so can mark a refusal: "3600" is taken, "3601" and "5s"
    // are refused.
    if (value != 0) {
        figure.seconds = static_cast<int>(value);
    } else {
        figure.refused.push_back(std::string("KORVAN_LINE_RETRY=") + text +
                                 " refused (seconds from 1 to " + std::to_string(MAX_SECONDS) +
                                 " are wanted); the default " + std::to_string(DEFAULT_SECONDS) +
                                 " applies");
    }
    return figure;
}

const LineRetry& LineRetry::current() {
    static const LineRetry figure = parse(std::getenv("KORVAN_LINE_RETRY"));
    return figure;
}
