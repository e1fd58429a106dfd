// Feeds an arbitrary byte stream, cut into reads at points the input chooses, through the
// console socket framing. Every message that comes out must fit its message buffer, agree with
// its header, and come back the same when it is sent and read again.

#include <cstring>

#include "SocketFraming.h"
#include "local/KvInterface.h"
#include "messages/KvMessage.h"

namespace {

constexpr size_t MAX_READ = 600;

void checkRoundTrip(const Message& msg) {
    const MessagePtr again = sendAndReadBack<KvInterface>(msg);
    if (std::memcmp(again->header, msg.header, KV_HEADER_SIZE) != 0 ||
        again->payload_len != msg.payload_len ||
        std::memcmp(again->payload, msg.payload, msg.payload_len) != 0) {
        invariantBroken("a message read back differs from the one sent");
    }
}

void checkReceived(const Message& msg) {
    if (msg.payload_len < 0 || msg.payload_len > BaseMessage::PAYLOAD_CAPACITY) {
        invariantBroken("received payload length outside the region");
    }
    KvHeader header;
    std::memcpy(&header, msg.header, sizeof(header));
    if (msg.header_len != KV_HEADER_SIZE || header.length != msg.payload_len ||
        msg.trailer_len != 0) {
        invariantBroken("received message disagrees with its header");
    }
    checkRoundTrip(msg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpFuzzProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    feedConnection<KvInterface>(data, size, MAX_READ, checkReceived);
    return 0;
}
