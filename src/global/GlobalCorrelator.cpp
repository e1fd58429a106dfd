/*
 * Converts between the peer trailer as a struct and the raw trailer bytes of a message, copying
 * all 24 bytes at once. The factories start from a zeroed object and fill in one union member;
 * trailer_type tells a receiver which one applies.
 */
#include "global/GlobalCorrelator.h"

#include <cstddef>
#include <cstring>

#include "messages/KvMessage.h"

// Both bodies must start right after the type and its three reserved bytes, since the object is
// copied byte for byte.
static_assert(offsetof(GlobalCorrelator, synch) == 4 && offsetof(GlobalCorrelator, asynch) == 4);

GlobalCorrelator::GlobalCorrelator() : trailer_type(0), reserved_one{}, synch{} {}

GlobalCorrelator GlobalCorrelator::forRequest(unsigned int seq_num, unsigned int source_client) {
    GlobalCorrelator correlator;
    correlator.trailer_type = KV_REQUEST_MSG;
    correlator.synch.seq_num = seq_num;
    correlator.synch.source_client = source_client;
    return correlator;
}

GlobalCorrelator GlobalCorrelator::forAsync(unsigned int reg_mask) {
    GlobalCorrelator correlator;
    correlator.trailer_type = KV_ASYNC_MSG;
    correlator.asynch.reg_mask = reg_mask;
    return correlator;
}

GlobalCorrelator GlobalCorrelator::fromTrailer(const BaseMessage& msg) {
    GlobalCorrelator correlator;
    // Copies whatever the region holds; trailer_len is not consulted, so callers test it
    // themselves where it matters.
    std::memcpy(&correlator, msg.trailer, GLOBAL_TRAILER_SIZE);
    return correlator;
}

void GlobalCorrelator::toTrailer(BaseMessage& msg) const {
    std::memcpy(msg.trailer, this, GLOBAL_TRAILER_SIZE);
    msg.trailer_len = GLOBAL_TRAILER_SIZE;
}
