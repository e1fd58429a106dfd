#pragma once

#include <memory>
#include <utility>

#include "messages/Message.h"

// The message whose delivery an exception reports, handed back to the sender that passed it by
// value. Exceptions are copied when thrown, so the copies share one slot and the message is
// taken out once; an exception that reports no delivery carries none.
class UndeliveredMessage {
  public:
    UndeliveredMessage() = default;
    explicit UndeliveredMessage(MessagePtr msg)
        : slot(msg ? std::make_shared<MessagePtr>(std::move(msg)) : nullptr) {}

    // The message, now the caller's again; null once taken, or when none travelled.
    MessagePtr takeMessage() const { return slot ? std::move(*slot) : nullptr; }

  private:
    std::shared_ptr<MessagePtr> slot;
};
