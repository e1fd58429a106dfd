// What the line does not take at once: the request on the line is acknowledged, answered and
// timed only once the controller can have seen it whole.

#include <termios.h>

#include "serial/BpaClientFixture.h"

namespace bpa_test {
namespace {

class BpaLineTest : public BpaClientTest {
  protected:
    void SetUp() override {
        bringUp();
        console = addConsole(0);
        ASSERT_EQ(tcflow(line(), TCOOFF), 0);  // the line takes nothing for now
        dataRequest(console, hexBytes("30 00 01 02"), 0x31);
    }
    int line() const { return bpa->getFd(); }
    // The line takes the request whole at the next pass of the loop.
    void lineResumes() {
        ASSERT_EQ(tcflow(line(), TCOON), 0);
        pollPass();
        EXPECT_EQ(toHex(controller.rawFrames(1).front()), "F9 00 04 30 04 01 02 00 3B");
    }

    ClientId console = 0;
};

TEST_F(BpaLineTest, PacketsBeforeTheRequestIsOutAreNoAnswerToIt) {
    EXPECT_TRUE(outputWatched(line()));
    deliver(hexBytes("5B 04"));
    EXPECT_TRUE(root.traced("QKRVBCLD: BpaClient received an unexpected message"));
    EXPECT_EQ(bpa->getBpaState(), BpaClient::ACK_AND_RESP_PENDING);
    lineResumes();
    EXPECT_FALSE(outputWatched(line()));
    EXPECT_EQ(bpa->queuedOutputBytes(), 0u);
    deliver(hexBytes("5B 04"));
    EXPECT_EQ(bpa->getBpaState(), BpaClient::RESPONSE_PENDING);
    deliver(hexBytes("00 04 AA"));
    expectResponse(onlyMessageTo(console), "00 04 AA", 0x31);
}

TEST_F(BpaLineTest, AnswerTimeStartsWhenTheLineHasTakenTheRequestWhole) {
    advance(150);
    lineResumes();
    advance(1500);
    EXPECT_TRUE(sentTo(console).empty());
    advance(1);
    expectFailure(onlyMessageTo(console), KV_MSG_TIME_OUT, 0x31);
}

}  // namespace
}  // namespace bpa_test
