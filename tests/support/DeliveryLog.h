#pragma once

#include <vector>

#include "core/Client.h"
#include "messages/Message.h"

// A message some recording client took over, kept apart from the client so that what a
// deleted client was sent can still be read.
struct Delivery {
    ClientId to;
    Message message;
};
using DeliveryLog = std::vector<Delivery>;

// The messages client `id` was sent, in the order it took them.
inline std::vector<const Message*> messagesTo(const DeliveryLog& log, ClientId id) {
    std::vector<const Message*> found;
    for (const Delivery& delivery : log) {
        if (delivery.to == id) found.push_back(&delivery.message);
    }
    return found;
}
