#include "core/TimeStampText.h"

#include <cstring>

std::string_view TimeStampText::of(const timeval& time) {
    if (seconds_length == 0 || time.tv_sec != seconds) {
        formatSeconds(static_cast<long>(time.tv_sec));
        micros = -1;
    }
    if (time.tv_usec != micros) formatMicros(static_cast<long>(time.tv_usec));
    return {text, seconds_length + 7};
}

void TimeStampText::formatSeconds(long seconds_now) {
    char digits[24];
    char* const end = digits + sizeof(digits);
    char* at = end;
    *--at = '.';
    const bool negative = seconds_now < 0;
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(seconds_now)
                                       : static_cast<unsigned long>(seconds_now);
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--at = '-';
    seconds_length = static_cast<size_t>(end - at);
    std::memcpy(text, at, seconds_length);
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
