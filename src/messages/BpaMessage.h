#pragma once

#include "messages/BaseMessage.h"

// Packet types of power-controller events, read by the peer link as well.
inline constexpr unsigned char DCA_ASYNCH = 0x7A;
inline constexpr unsigned char BPA_ASYNCH = 0x7B;

// The power-controller view of a message; it has no storage of its own.
class BpaMessage : public virtual BaseMessage {
public:
    ~BpaMessage() override = default;
};
