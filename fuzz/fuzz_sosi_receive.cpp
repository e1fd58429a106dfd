// Feeds an arbitrary byte stream, cut into reads at points the input chooses, through the
// receive path of a power-controller line. Every frame that comes out must fit its message,
// must leave every byte past the payload region as it was, and must come back the same when
// it is framed again and read back.

#include <algorithm>

#include "LineFraming.h"
#include "serial/SosiInterface.h"

namespace {

constexpr size_t MAX_READ = 600;
constexpr unsigned char START = 0xF9;
// The data and the checksum of a frame share the payload region on receipt.
constexpr int LARGEST_RECEIVED_PAYLOAD = BaseMessage::PAYLOAD_CAPACITY - 2;
// The start byte and both length bytes, each doubled.
constexpr int LARGEST_HEADER = 5;

// The bytes a frame of `msg` takes in the payload region on receipt: the data and the
// checksum, every F9 among them doubled. Worked out here, apart from the code under test.
int receivedFrameBytes(const Message& msg) {
    const int length = msg.payload_len;
    uint16_t sum = 0;
    auto add = [&sum](unsigned char byte) {
        sum = static_cast<uint16_t>(sum + byte);
        if (byte == START) sum = static_cast<uint16_t>(sum + byte);
    };
    add(static_cast<unsigned char>(length >> 8));
    add(static_cast<unsigned char>(length & 0xFF));
    int bytes = 2;
    for (int i = 0; i < length; ++i) {
        add(msg.payload[i]);
        bytes += msg.payload[i] == START ? 2 : 1;
    }
    bytes += (sum >> 8) == START ? 1 : 0;
    bytes += (sum & 0xFF) == START ? 1 : 0;
    return bytes;
}

void checkRoundTrip(const Message& msg) {
    // A frame longer than the region on the line is refused by design.
    if (receivedFrameBytes(msg) > BaseMessage::PAYLOAD_CAPACITY) return;
    checkFrameRoundTrip<SosiInterface>(msg);
}

void checkReceived(const Message& msg) {
    if (msg.payload_len < 0 || msg.payload_len > LARGEST_RECEIVED_PAYLOAD) {
        invariantBroken("received payload length outside the region");
    }
    if (msg.header_len != 0 || msg.trailer_len != 0) invariantBroken("received frame has a header");
    // A new message is all zero; receiving writes the first header bytes and the payload only.
    const auto zero = [](unsigned char byte) { return byte == 0; };
    if (!std::all_of(msg.header + LARGEST_HEADER, msg.header + BaseMessage::HEADER_CAPACITY,
                     zero) ||
        !std::all_of(msg.trailer, msg.trailer + BaseMessage::TRAILER_CAPACITY, zero)) {
        invariantBroken("a byte outside the receive areas was written");
    }
    checkRoundTrip(msg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpFuzzProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    feedLine<SosiInterface>(data, size, MAX_READ, checkReceived);
    return 0;
}
