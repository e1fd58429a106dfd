/*
 * Holds one peer problem and its two timers, both started on creation: a repeated report restarts
 * `inactive`, an emission restarts `expired`, and KvSysEvent acts on them.
 */
#include "events/ErrorRecord.h"

ErrorRecord::ErrorRecord(const std::string& address, unsigned short type, const std::string& name,
                         int first_examination, int active_window)
    : ip_address(address),
      error_state(ErrorState::LEVEL_ONE),
      event_type(type),
      event_name(name),
      expired(first_examination),
      inactive(active_window) {}

bool ErrorRecord::isFor(const std::string& address, unsigned short type) const {
    return event_type == type && ip_address == address;
}

void ErrorRecord::reportedAgain(int active_window) {
    // `expired` runs on untouched, so repeated reports cannot put off the examination.
    inactive.setTimer(active_window);
}

void ErrorRecord::emitted(int next_examination) {
    error_state = ErrorState::LEVEL_TWO;
    expired.setTimer(next_examination);
}
