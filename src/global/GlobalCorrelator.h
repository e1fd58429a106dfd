#pragma once

#include <cstdint>

#include "messages/BaseMessage.h"

// KvHeader::internal_use holds this on the peer link: a trailer follows the payload.
inline constexpr unsigned char GLOBAL_TRAILER = 1;
inline constexpr int GLOBAL_TRAILER_SIZE = 24;

// Trailer body of a request or response forwarded between peers.
struct GlobalSynchTrailer {
    uint32_t seq_num;        // given by the sending peer connection
    uint32_t source_client;  // originating client in the sending daemon; 0 for the daemon
    uint8_t reserved[12];
};

// Trailer body of an asynchronous message between peers.
struct GlobalAsynchTrailer {
    uint32_t reg_mask;  // classes it is meant for; 0 when it is for the peer daemon itself
    uint8_t reserved[16];
};

// The 24-byte peer trailer that follows the payload of every message on the peer link.
// Plain data, little-endian like the console protocol; it lives in the first 24 bytes of a
// message's trailer region.
class GlobalCorrelator {
  public:
    GlobalCorrelator();

    // A request's trailer: its sequence number on the link and the client that sent it.
    static GlobalCorrelator forRequest(unsigned int seq_num, unsigned int source_client);
    // An asynchronous message's trailer, for the registrations of the classes in `reg_mask`.
    static GlobalCorrelator forAsync(unsigned int reg_mask);
    static GlobalCorrelator fromTrailer(const BaseMessage& msg);

    // Writes the 24 bytes into the trailer region and sets trailer_len to 24.
    void toTrailer(BaseMessage& msg) const;

    uint8_t trailer_type;  // the message_type the message travels as
    uint8_t reserved_one[3];
    union {
        GlobalSynchTrailer synch;
        GlobalAsynchTrailer asynch;
    };
};

static_assert(sizeof(GlobalSynchTrailer) == 20 && sizeof(GlobalAsynchTrailer) == 20);
static_assert(sizeof(GlobalCorrelator) == GLOBAL_TRAILER_SIZE);
static_assert(GLOBAL_TRAILER_SIZE <= BaseMessage::TRAILER_CAPACITY);
