/*
 * Turns an environment variable's text into a period in seconds, starting from the default and
 * replacing it only when positiveNumber accepts the text. Its 0 for a bad text cannot be mistaken
 * for a period, since the smallest one allowed is 1.
 */
#include "core/EnvironmentSeconds.h"

#include <cstdlib>

#include "core/PositiveNumber.h"

EnvironmentSeconds EnvironmentSeconds::parse(const char* name, const char* text,
                                             int default_seconds, int max_seconds) {
    EnvironmentSeconds figure;
    figure.seconds = default_seconds;
    if (text == nullptr || *text == '\0') return figure;
    const int64_t value = positiveNumber(text, max_seconds);
    if (value != 0) {
        // The cast loses nothing, as the value is at most max_seconds, itself an int. With a bound
        // of 3600, "90" gives 90, while "3601", "+5" and "1m" are refused.
        figure.seconds = static_cast<int>(value);
    } else {
        figure.refused.push_back(std::string(name) + "=" + text + " refused (seconds from 1 to " +
                                 std::to_string(max_seconds) + " are wanted); the default " +
                                 std::to_string(default_seconds) + " applies");
    }
    return figure;
}

EnvironmentSeconds EnvironmentSeconds::fromEnvironment(const char* name, int default_seconds,
                                                       int max_seconds) {
    return parse(name, std::getenv(name), default_seconds, max_seconds);
}
