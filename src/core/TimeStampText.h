#pragma once

#include <sys/time.h>

#include <cstddef>
#include <string_view>

// The text "%li.%06li " of a trace time stamp, kept from one line to the next: lines traced
// close together share their second, and the lines of a dump share the whole stamp of the line
// before them, so most lines only copy it.
class TimeStampText {
  public:
    // The text for `time`; valid until the next call.
    std::string_view of(const timeval& time);

  private:
    void formatSeconds(long seconds_now);
    void formatMicros(long micros_now);

    char text[40] = {};
    size_t seconds_length = 0;  // "<seconds>." at the start of `text`; 0 before the first call
    long seconds = 0;
    long micros = -1;
};
