#include "core/TimeStampText.h"

#include <charconv>

std::string_view TimeStampText::of(const timeval& time) {
    if (seconds_length == 0 || time.tv_sec != seconds) {
        formatSeconds(static_cast<long>(time.tv_sec));
        micros = -1;
    }
    if (time.tv_usec != micros) formatMicros(static_cast<long>(time.tv_usec));
    return {text, seconds_length + 7};
}

void TimeStampText::formatSeconds(long seconds_now) {
    // Room for every long: at most 20 characters, then the point.
    char* const end = std::to_chars(text, text + 24, seconds_now).ptr;
    *end = '.';
    seconds_length = static_cast<size_t>(end + 1 - text);
    seconds = seconds_now;
}

// Six digits, the lowest six of the value as "%06li" writes a value below a million.
void TimeStampText::formatMicros(long micros_now) {
    unsigned long value = static_cast<unsigned long>(micros_now);
    char* const at = text + seconds_length;
    for (int digit = 5; digit >= 0; --digit) {
        at[digit] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    at[6] = ' ';
    micros = micros_now;
}
