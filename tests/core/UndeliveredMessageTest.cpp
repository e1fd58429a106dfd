#include <gtest/gtest.h>

#include <memory>

#include "core/KvException.h"

// A failed delivery's exception is copied as it is thrown and may be caught and thrown again;
// every copy hands back the same message, and only once.
TEST(UndeliveredMessageTest, CopiesOfTheExceptionHandTheMessageBackOnce) {
    auto msg = std::make_unique<Message>();
    msg->payload[0] = 0x5A;
    const Message* sent = msg.get();
    const ClientNotFoundException thrown(std::move(msg));
    const ClientNotFoundException copy = thrown;

    MessagePtr back = copy.takeMessage();

    ASSERT_EQ(back.get(), sent);
    EXPECT_EQ(back->payload[0], 0x5A);
    EXPECT_EQ(thrown.takeMessage(), nullptr);
}

TEST(UndeliveredMessageTest, AFailureThatReportsNoDeliveryCarriesNoMessage) {
    EXPECT_EQ(IoException().takeMessage(), nullptr);
    EXPECT_EQ(IoException(nullptr).takeMessage(), nullptr);
}
