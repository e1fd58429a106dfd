#pragma once

#include "messages/BaseMessage.h"

// The kv protocol's view of a message; it has no storage of its own.
class KvMessage : public virtual BaseMessage {
public:
    ~KvMessage() override = default;
};
