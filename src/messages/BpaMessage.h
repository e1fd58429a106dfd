#pragma once

#include "messages/BaseMessage.h"

// The bpa protocol's view of a message; it has no storage of its own.
class BpaMessage : public virtual BaseMessage {
public:
    ~BpaMessage() override = default;
};
