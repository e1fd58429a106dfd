#pragma once

#include <gtest/gtest.h>

#include "core/KvException.h"
#include "messages/Message.h"

// Runs a delivery that has to fail with `Failure` (a router's ClientNotFoundException, or a
// client's IoException) and returns the message the exception hands back to the sender: null
// when none came back, and a test failure when the delivery did not fail at all.
template <typename Failure = ClientNotFoundException, typename Delivery>
MessagePtr undeliveredBy(Delivery delivery) {
    try {
        delivery();
    } catch (Failure& failure) {
        return failure.takeMessage();
    }
    ADD_FAILURE() << "the delivery was expected to fail";
    return nullptr;
}
