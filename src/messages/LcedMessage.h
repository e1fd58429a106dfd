#pragma once

#include "messages/BaseMessage.h"

// The lced protocol's view of a message; it has no storage of its own.
class LcedMessage : public virtual BaseMessage {
public:
    ~LcedMessage() override = default;
};
