/*
 * Starts every message empty, with lengths, type and client ids 0 and all three regions zeroed.
 */
#include "messages/BaseMessage.h"

#include <cstring>

BaseMessage::BaseMessage()
    : header_len(0),
      payload_len(0),
      trailer_len(0),
      message_type(0),
      source_client(0),
      target_client(0) {
    std::memset(header, 0, sizeof(header));
    std::memset(payload, 0, sizeof(payload));
    std::memset(trailer, 0, sizeof(trailer));
}
