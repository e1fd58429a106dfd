/*
 * Keeps one set of counters for the process, created on first use.
 */
#include "core/DaemonCounters.h"

DaemonCounters& DaemonCounters::get() {
    static DaemonCounters counters;
    return counters;
}

void DaemonCounters::countFailure(unsigned int error_code) {
    DaemonCounters& counters = get();
    // Code 1000 goes to slot 0 and 1011 to slot 11; 999 and 1012 count as other.
    if (error_code >= FIRST_ERROR_CODE && error_code < FIRST_ERROR_CODE + ERROR_CODES) {
        ++counters.failures[error_code - FIRST_ERROR_CODE];
    } else {
        ++counters.failures_other;
    }
}
