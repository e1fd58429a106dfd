/*
 * Copies registration records to and from message payloads as raw bytes, without byte order
 * conversion, so the layout in memory is the layout on the wire.
 */
#include "global/RegListRecord.h"

#include <cstddef>
#include <cstring>

// Together with the size check in the header, these fix the layout: 8 + 4 = 12, 12 + 8 = 20, 20 +
// 4 = 24, with no padding.
static_assert(offsetof(RegListRecord, ip_address) == 8);
static_assert(offsetof(RegListRecord, start_time) == 12);
static_assert(offsetof(RegListRecord, reg_mask) == 20);

namespace {

constexpr uint32_t UNSET_MARKER = 0xDEADBEEF;
constexpr int32_t UNSET_TIME = 0x0F0F0F0F;

}  // namespace

RegListRecord::RegListRecord()
    : kv_address(UNSET_MARKER),
      client_id(UNSET_MARKER),
      ip_address(UNSET_MARKER),
      start_time{UNSET_TIME, UNSET_TIME},
      reg_mask(0xFFFFFFFF) {}

void RegListRecord::toPayload(BaseMessage& msg) const {
    std::memcpy(msg.payload, this, RECORD_SIZE);
    msg.payload_len = RECORD_SIZE;
}

// A payload of 50 bytes gives 2 records. The length is capped so that no position below the result
// reaches past the payload buffer.
int RegListRecord::recordsInPayload(const BaseMessage& msg) {
    if (msg.payload_len <= 0) return 0;
    const int length = msg.payload_len < BaseMessage::PAYLOAD_CAPACITY
                           ? msg.payload_len
                           : BaseMessage::PAYLOAD_CAPACITY;
    return length / RECORD_SIZE;
}

RegListRecord RegListRecord::fromPayload(const BaseMessage& msg, int position) {
    RegListRecord record;
    std::memcpy(&record, msg.payload + position * RECORD_SIZE, RECORD_SIZE);
    return record;
}

// The entry size is taken from the capacity rather than added to payload_len, so a huge length
// cannot overflow the test.
bool RegListRecord::appendListEntry(BaseMessage& msg) const {
    if (msg.payload_len < 0 || msg.payload_len > BaseMessage::PAYLOAD_CAPACITY - LIST_ENTRY_SIZE)
        return false;
    unsigned char* entry = msg.payload + msg.payload_len;
    std::memcpy(entry, &ip_address, sizeof(ip_address));
    std::memcpy(entry + 4, &start_time, sizeof(start_time));
    msg.payload_len += LIST_ENTRY_SIZE;
    return true;
}
