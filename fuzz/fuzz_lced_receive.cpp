// Feeds an arbitrary byte stream, cut into reads at points the input chooses, through the LCED
// socket framing. Every packet that comes out must fit its message; a packet that is not a
// registration with a length byte must come back the same when it is sent and read again.

#include <cstring>

#include "FuzzSupport.h"
#include "core/KvException.h"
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
    FuzzPipe link;
    LcedInterface sender(link.write_end);
    LcedInterface receiver(link.read_end);
    link.write_end = link.read_end = -1;  // the interfaces close them
    sender.sendMessage(msg);
    MessagePtr again;
    while (!again) {
        try {
            again = receiver.getMessage();
        } catch (EagainException&) {
            if (pendingBytes(receiver.getFd()) == 0) {
                invariantBroken("a packet the daemon sent was not read back whole");
            }
        } catch (KvException&) {
            invariantBroken("a packet the daemon sent was refused on receipt");
        }
    }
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
    FuzzSocketPair connection;
    LcedInterface lced(connection.near);
    connection.near = -1;  // the interface closes it
    FuzzedDataProvider input(data, size);
    try {
        while (input.remaining_bytes() > 0) {
            writeAllTo(connection.far, nextRead(input, MAX_READ));
            while (true) {
                try {
                    MessagePtr msg = lced.getMessage();
                    checkReceived(*msg);
                } catch (EagainException&) {
                    if (pendingBytes(lced.getFd()) == 0) break;
                }
            }
        }
    } catch (IoException&) {
        // The client drops the connection; nothing more is read from it.
    }
    return 0;
}
