/*
 * Checks how Message stores, copies and shares its data. A message has three fixed-size regions,
 * each with its own length, plus a type and two client numbers. Copying takes whole regions
 * whatever the lengths say, while clearing resets a length and leaves the bytes. The protocol
 * views are base classes over one common buffer, so a change through one is seen through the
 * others, and deleting through a view has to destroy the complete object. The helpers fill
 * messages with recognizable patterns and compare them over their full capacity.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "messages/Message.h"

namespace {

bool allBytesAre(const unsigned char* bytes, size_t n, unsigned char value) {
    return std::all_of(bytes, bytes + n, [value](unsigned char b) { return b == value; });
}

// Fills every byte of the three regions (capacity, not length) and every field.
void fillWhole(Message& msg, unsigned char seed) {
    // Values depend on the index, so a shifted or shortened copy is noticed; they wrap at one
    // byte. With seed 0x21, byte 1 is 0x22 in the header, 0x21 ^ 7 = 0x26 in the payload and 0x20
    // in the trailer.
    for (int i = 0; i < BaseMessage::HEADER_CAPACITY; ++i) msg.header[i] = seed + i;
    for (int i = 0; i < BaseMessage::PAYLOAD_CAPACITY; ++i) msg.payload[i] = seed ^ (i * 7);
    for (int i = 0; i < BaseMessage::TRAILER_CAPACITY; ++i) msg.trailer[i] = seed - i;
    msg.header_len = 30;
    msg.payload_len = 12;
    msg.trailer_len = 24;
    msg.setMessageType(KV_RESPONSE_MSG);
    msg.setSourceClient(17);
    // Too large for a signed 32-bit integer, so a client number passing through one would not
    // compare equal here.
    msg.setTargetClient(4026531838u);
}

// Regions are compared up to their capacity, because bytes behind the lengths are part of what a
// copy must carry over.
void expectSameContent(const Message& copy, const Message& model) {
    EXPECT_TRUE(std::equal(model.header, model.header + BaseMessage::HEADER_CAPACITY, copy.header));
    EXPECT_TRUE(
        std::equal(model.payload, model.payload + BaseMessage::PAYLOAD_CAPACITY, copy.payload));
    EXPECT_TRUE(
        std::equal(model.trailer, model.trailer + BaseMessage::TRAILER_CAPACITY, copy.trailer));
    EXPECT_EQ(copy.getHeaderLength(), model.getHeaderLength());
    EXPECT_EQ(copy.getPayloadLength(), model.getPayloadLength());
    EXPECT_EQ(copy.getTrailerLength(), model.getTrailerLength());
    EXPECT_EQ(copy.getMessageType(), model.getMessageType());
    EXPECT_EQ(copy.getSourceClient(), model.getSourceClient());
    EXPECT_EQ(copy.getTargetClient(), model.getTargetClient());
}

TEST(MessageTest, FreshMessageIsAllZero) {
    // Built over a dirty allocation, so zeroes cannot come from fresh pages by luck.
    alignas(Message) unsigned char storage[sizeof(Message)];
    std::fill(storage, storage + sizeof(storage), 0xEE);
    Message* msg = new (storage) Message();

    EXPECT_EQ(msg->getHeaderLength(), 0);
    EXPECT_EQ(msg->getPayloadLength(), 0);
    EXPECT_EQ(msg->getTrailerLength(), 0);
    EXPECT_EQ(msg->getMessageType(), 0);
    EXPECT_EQ(msg->getSourceClient(), 0u);
    EXPECT_EQ(msg->getTargetClient(), 0u);
    EXPECT_TRUE(allBytesAre(msg->header, BaseMessage::HEADER_CAPACITY, 0));
    EXPECT_TRUE(allBytesAre(msg->payload, BaseMessage::PAYLOAD_CAPACITY, 0));
    EXPECT_TRUE(allBytesAre(msg->trailer, BaseMessage::TRAILER_CAPACITY, 0));
    // Placement new took no memory from the heap, so the destructor is called by hand and the
    // object must not be deleted.
    msg->~Message();
}

TEST(MessageTest, ClearingARegionKeepsItsBytes) {
    Message msg;
    fillWhole(msg, 0x40);
    // A snapshot from before the clearing, against which the bytes are compared afterwards.
    const Message model = msg;

    msg.clearHeader();
    msg.clearPayload();
    msg.clearTrailer();

    EXPECT_EQ(msg.getHeaderLength(), 0);
    EXPECT_EQ(msg.getPayloadLength(), 0);
    EXPECT_EQ(msg.getTrailerLength(), 0);
    EXPECT_TRUE(std::equal(model.header, model.header + BaseMessage::HEADER_CAPACITY, msg.header));
    EXPECT_TRUE(
        std::equal(model.payload, model.payload + BaseMessage::PAYLOAD_CAPACITY, msg.payload));
    EXPECT_TRUE(
        std::equal(model.trailer, model.trailer + BaseMessage::TRAILER_CAPACITY, msg.trailer));
    EXPECT_EQ(msg.getSourceClient(), 17u);
}

TEST(MessageTest, AssignmentCopiesWholeRegionsPastTheirLengthsAndEveryField) {
    Message model;
    fillWhole(model, 0x21);
    Message copy;
    // The other seed makes each byte of the target differ from the model, so one that is not
    // copied shows up. fillWhole gives both messages the same fields, hence the header length and
    // type are changed by hand.
    fillWhole(copy, 0x90);
    copy.header_len = 2;
    copy.setMessageType(KV_ASYNC_MSG);

    copy = model;
    expectSameContent(copy, model);

    const Message constructed(model);
    expectSameContent(constructed, model);
}

TEST(MessageTest, FanOutCopiesAreIndependent) {
    Message model;
    fillWhole(model, 0x10);
    auto copy = std::make_unique<Message>();
    *copy = model;
    // Inverting guarantees a different value whatever the pattern put there. Index 1999 lies far
    // behind payload_len, so independence is shown for the unused part too.
    copy->payload[1999] = ~model.payload[1999];
    copy->setTargetClient(20);
    EXPECT_NE(model.payload[1999], copy->payload[1999]);
    EXPECT_EQ(model.getTargetClient(), 4026531838u);
}

// Equal addresses prove there is one BaseMessage inside the object; with a copy per view, the
// writes below would not be visible through the others.
TEST(MessageTest, AllViewsShowTheOneBuffer) {
    Message msg;
    BaseMessage& through_kv = static_cast<KvMessage&>(msg);
    BaseMessage& through_lced = static_cast<LcedMessage&>(msg);
    BaseMessage& through_csp = static_cast<CspMessage&>(msg);
    BaseMessage& through_bpa = static_cast<BpaMessage&>(msg);
    EXPECT_EQ(&through_kv, &through_lced);
    EXPECT_EQ(&through_kv, &through_csp);
    EXPECT_EQ(&through_kv, &through_bpa);

    through_kv.payload[0] = 0xAB;
    through_csp.setSourceClient(21);
    EXPECT_EQ(through_bpa.payload[0], 0xAB);
    EXPECT_EQ(through_lced.getSourceClient(), 21u);
}

// Counts its destructions, to show that a delete through a view reaches the whole object.
struct CountedMessage : Message {
    // The counter is held by reference and has to outlive the message, since the destructor writes
    // to it.
    explicit CountedMessage(int& destroyed) : destroyed(destroyed) {}
    ~CountedMessage() override { ++destroyed; }
    int& destroyed;
};

// Each deleter converts to one view and deletes through it, which needs a virtual destructor in
// that view. The count must be exactly 1: 0 would mean the derived destructor was skipped.
TEST(MessageTest, DeletingThroughAnyViewReleasesTheWholeMessageOnce) {
    const std::vector<std::pair<const char*, std::function<void(Message*)>>> deleters = {
        {"Message", [](Message* m) { delete m; }},
        {"KvMessage", [](Message* m) { delete static_cast<KvMessage*>(m); }},
        {"LcedMessage", [](Message* m) { delete static_cast<LcedMessage*>(m); }},
        {"CspMessage", [](Message* m) { delete static_cast<CspMessage*>(m); }},
        {"BpaMessage", [](Message* m) { delete static_cast<BpaMessage*>(m); }},
        {"BaseMessage", [](Message* m) { delete static_cast<BaseMessage*>(m); }},
    };
    for (const auto& [view, release] : deleters) {
        SCOPED_TRACE(view);
        int destroyed = 0;
        // Kept as a raw pointer because the release function takes ownership; a smart pointer
        // would delete it a second time.
        Message* msg = new CountedMessage(destroyed);
        fillWhole(*msg, 0x33);
        release(msg);  // AddressSanitizer reports a partial or mismatched release
        EXPECT_EQ(destroyed, 1);
    }
}

}  // namespace
