// Feeds an arbitrary byte stream, cut into reads at points the input chooses, through the LCED
// socket framing. Every packet that comes out must fit its message; a packet that is not a
// registration with a length byte must come back the same when it is sent and read again.

#include <cstring>

#include "SocketFraming.h"
#include "local/LcedInterface.h"
#include "messages/LcedMessage.h"

namespace {

constexpr size_t MAX_READ = 600;

bool hasLengthByte(const Message& msg) {
    const auto code = static_cast<unsigned short>(msg.lcedGetHeader());
    return code == LCED_REG_VCON || code == LCED_REG_EVENT;
}

void checkRoundTrip(const Message& msg) {
    // A registration with a length byte holds one byte more than its payload length says.
    if (hasLengthByte(msg)) return;
    const MessagePtr again = sendAndReadBack<LcedInterface>(msg);
    if (std::memcmp(again->header, msg.header, LCED_HEADER_LEN) != 0 ||
        again->payload_len != msg.payload_len ||
        std::memcmp(again->payload, msg.payload, msg.payload_len) != 0) {
        invariantBroken("a packet read back differs from the one sent");
    }
}

void checkReceived(const Message& msg) {
    if (msg.payload_len < 0 || msg.payload_len > BaseMessage::PAYLOAD_CAPACITY) {
        invariantBroken("received payload length outside the region");
    }
    if (hasLengthByte(msg) && msg.payload_len != msg.payload[0]) {
        invariantBroken("registration payload length is not its length byte");
    }
    if (msg.header_len != LCED_HEADER_LEN || msg.trailer_len != 0) {
        invariantBroken("received packet has a wrong header or a trailer");
    }
    checkRoundTrip(msg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpFuzzProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    feedConnection<LcedInterface>(data, size, MAX_READ, checkReceived);
    return 0;
}
