// Feeds an arbitrary byte stream, cut into reads at points the input chooses, through the
// receive path of a service-processor line. Every frame that comes out must fit its message,
// and must come back the same when it is framed again and read back.

#include "LineFraming.h"
#include "serial/SlipInterface.h"

namespace {

constexpr size_t MAX_READ = 600;

// The bytes a frame of `payload` takes in the payload region on receipt: the escaped data and
// checksum and the closing END.
int receivedFrameBytes(const Message& msg) {
    int bytes = 1;
    unsigned char sum = SlipInterface::checksum(msg.payload, msg.payload_len);
    for (int i = 0; i < msg.payload_len; ++i) {
        bytes +=
            (msg.payload[i] == SlipInterface::END || msg.payload[i] == SlipInterface::ESC) ? 2 : 1;
    }
    bytes += (sum == SlipInterface::END || sum == SlipInterface::ESC) ? 2 : 1;
    return bytes;
}

void checkRoundTrip(const Message& msg) {
    // A frame longer than the region on the line is refused by design, and frames of no data
    // are dropped as midget frames.
    if (msg.payload_len == 0 || receivedFrameBytes(msg) > BaseMessage::PAYLOAD_CAPACITY) return;
    checkFrameRoundTrip<SlipInterface>(msg);
}

void checkReceived(const Message& msg) {
    if (msg.payload_len < 1 || msg.payload_len > BaseMessage::PAYLOAD_CAPACITY - 2) {
        invariantBroken("received payload length outside the region");
    }
    if (msg.header_len != 0 || msg.trailer_len != 0) invariantBroken("received frame has a header");
    checkRoundTrip(msg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpFuzzProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    feedLine<SlipInterface>(data, size, MAX_READ, checkReceived);
    return 0;
}
