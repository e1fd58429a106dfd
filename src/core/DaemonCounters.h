#pragma once

#include <cstdint>

// Counters of the whole daemon since it started, for the status snapshot: requests by kind,
// error answers by code, and connections refused or dropped. Incremented where the event
// happens, one line each; nothing reads them on a request's path.
struct DaemonCounters {
    enum RequestKind {
        CONSOLE_QUERY,
        CONSOLE_REGISTER,
        CONSOLE_CSP_PASS_THROUGH,
        CONSOLE_BPA_PASS_THROUGH,
        CONSOLE_OTHER,  // an unknown major opcode
        LCED_REQUEST,
        REQUEST_KINDS
    };
    // The console protocol's error codes run from 1000 to 1011.
    static constexpr unsigned int FIRST_ERROR_CODE = 1000;
    static constexpr unsigned int ERROR_CODES = 12;

    uint64_t requests[REQUEST_KINDS] = {};
    uint64_t failures[ERROR_CODES] = {};
    uint64_t failures_other = 0;  // a code outside the known range
    uint64_t refused_allow_list = 0;
    uint64_t refused_poll_set_full = 0;
    uint64_t dropped_bad_header = 0;
    uint64_t dropped_full_queue = 0;
    // Requests relayed by a peer that were refused because the queue they were for was full.
    uint64_t refused_full_queue = 0;

    static DaemonCounters& get();
    static void countRequest(RequestKind kind) { ++get().requests[kind]; }
    static void countFailure(unsigned int error_code);
    static void resetForTest() { get() = DaemonCounters(); }
};
