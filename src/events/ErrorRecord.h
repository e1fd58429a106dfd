#pragma once

#include <string>

#include "core/Timer.h"

// How far a recurring peer problem has got towards being reported. IDLE is never the state
// of a live record: a record starts at LEVEL_ONE and is removed rather than set back.
enum class ErrorState { IDLE = 0, LEVEL_ONE = 1, LEVEL_TWO = 2 };

// One recurring peer problem, keyed by the peer's dotted address and the event kind, on its
// way to being reported. `expired` says when the record is next examined; `inactive` closes
// the window opened by the most recent report of the problem.
struct ErrorRecord {
    // Lengths are in hundredths of a second, counted from now.
    ErrorRecord(const std::string& address, unsigned short type, const std::string& name,
                int first_examination, int active_window);

    bool isFor(const std::string& address, unsigned short type) const;
    // The problem was reported again: it counts as still occurring for another window.
    void reportedAgain(int active_window);
    // The record has been emitted; it waits `next_examination` before it is looked at again.
    void emitted(int next_examination);

    std::string ip_address;
    ErrorState error_state;
    // Copies of the reporter's constants, so a record never refers to storage it does not own.
    unsigned short event_type;
    std::string event_name;
    Timer expired;
    Timer inactive;
};
