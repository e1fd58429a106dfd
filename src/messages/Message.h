#pragma once

#include <memory>

#include "messages/BpaMessage.h"
#include "messages/CspMessage.h"
#include "messages/KvMessage.h"
#include "messages/LcedMessage.h"

// A message seen through all four protocol views at once; the views share one BaseMessage,
// so a console request can become a device request and its answer a console response
// without a copy. Assignment copies all three regions whole, past their lengths.
class Message : public KvMessage, public LcedMessage, public CspMessage, public BpaMessage {
public:
    Message() = default;
    Message(const Message& other) : BaseMessage(other) {}
    Message& operator=(const Message& other) {
        BaseMessage::operator=(other);
        return *this;
    }
    ~Message() override = default;
};

// Ownership of a message passes with this pointer; see Client::sendMessage for the handover.
using MessagePtr = std::unique_ptr<Message>;
