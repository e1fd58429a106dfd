#pragma once

#include <cstdint>

#include "messages/BaseMessage.h"

// A registration time as the wire carries it: two signed 32-bit halves, whatever the width
// of the host's timeval.
struct RegTime {
    int32_t tv_sec;
    int32_t tv_usec;
};

// One registration of a console application for asynchronous messages. The same 24 bytes
// are kept in the registration list and sent to peers as the payload of REG_UP_ASYNC and
// REG_DOWN_ASYNC; the pair (kv_address, client_id) identifies the registration.
class RegListRecord {
  public:
    static constexpr int RECORD_SIZE = 24;
    // ip_address, then start_time: the unit of a registration-list payload.
    static constexpr int LIST_ENTRY_SIZE = 12;

    // Marker values that show a field nobody has filled yet.
    RegListRecord();

    bool sameRegistration(const RegListRecord& other) const {
        return kv_address == other.kv_address && client_id == other.client_id;
    }

    // The payload becomes exactly this record.
    void toPayload(BaseMessage& msg) const;
    // Whole records in the payload; a partial one at the end does not count.
    static int recordsInPayload(const BaseMessage& msg);
    // The record at `position` (below recordsInPayload).
    static RegListRecord fromPayload(const BaseMessage& msg, int position);
    // Appends this record's list entry; false, payload untouched, when it would not fit.
    bool appendListEntry(BaseMessage& msg) const;

    uint32_t kv_address;  // daemon holding the application's connection
    uint32_t client_id;   // that connection's client id in that daemon
    uint32_t ip_address;  // the application's console, as it registered
    RegTime start_time;   // registration time the application gave
    uint32_t reg_mask;
};

static_assert(sizeof(RegListRecord) == RegListRecord::RECORD_SIZE);
