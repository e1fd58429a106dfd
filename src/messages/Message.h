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

// One ownership rule holds at every interface of the daemon:
// - a `MessagePtr` taken by value passes the message over: the callee frees it, keeps it or
//   hands it on, and the caller's pointer is empty from the call on;
// - a `const Message&` reads it and a `Message&` edits it in place (builders fill a message the
//   caller keeps); no raw `Message*` crosses an interface;
// - a delivery that fails (`IoException` from a client's sendMessage, `ClientNotFoundException`
//   from a router) hands the undelivered message back inside the exception, taken out with
//   `takeMessage()`. The sender used to keep its pointer across the throw; a parameter taken by
//   value cannot stay the caller's, so the exception brings it home instead.
using MessagePtr = std::unique_ptr<Message>;
