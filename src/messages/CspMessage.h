#pragma once

#include "messages/BaseMessage.h"

// The csp protocol's view of a message; it has no storage of its own.
class CspMessage : public virtual BaseMessage {
public:
    ~CspMessage() override = default;
};
