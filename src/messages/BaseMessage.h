#pragma once

#include <cstdint>

// One unit of traffic: a fixed-capacity buffer with header, payload and trailer regions and
// a little routing state. The protocol views and the framings read and write the regions and
// lengths directly; the bytes of a region beyond its length are kept but never sent.
class BaseMessage {
  public:
    static constexpr int HEADER_CAPACITY = 40;
    static constexpr int PAYLOAD_CAPACITY = 2000;
    static constexpr int TRAILER_CAPACITY = 40;

    BaseMessage();
    BaseMessage(const BaseMessage&) = default;
    BaseMessage& operator=(const BaseMessage&) = default;
    virtual ~BaseMessage() = default;

    void setSourceClient(unsigned int id) { source_client = id; }
    unsigned int getSourceClient() const { return source_client; }
    void setTargetClient(unsigned int id) { target_client = id; }
    unsigned int getTargetClient() const { return target_client; }
    void setMessageType(unsigned char type) { message_type = type; }
    unsigned char getMessageType() const { return message_type; }

    void clearHeader() { header_len = 0; }
    void clearPayload() { payload_len = 0; }
    void clearTrailer() { trailer_len = 0; }
    int getHeaderLength() const { return header_len; }
    int getPayloadLength() const { return payload_len; }
    int getTrailerLength() const { return trailer_len; }
    // Every length lies inside its region: a length outside would send whatever memory follows.
    bool lengthsFit() const {
        return header_len >= 0 && header_len <= HEADER_CAPACITY && payload_len >= 0 &&
               payload_len <= PAYLOAD_CAPACITY && trailer_len >= 0 &&
               trailer_len <= TRAILER_CAPACITY;
    }

    unsigned char header[HEADER_CAPACITY];
    unsigned char payload[PAYLOAD_CAPACITY];
    unsigned char trailer[TRAILER_CAPACITY];
    int32_t header_len;
    int32_t payload_len;
    int32_t trailer_len;
    uint8_t message_type;
    uint32_t source_client;
    uint32_t target_client;
};
