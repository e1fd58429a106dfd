#pragma once

#include <cstdint>

#include "messages/Message.h"
#include "serial/SerialLine.h"

enum SosiState {
    SOSI_RECV_START = 0,
    SOSI_RECV_HEADER = 1,
    SOSI_RECV_PAYLOAD = 2,
};

// One serial line to a power controller, turned into whole messages. A frame is the start byte
// F9, the payload length (two bytes, big-endian), the payload and a checksum (two bytes,
// big-endian); every F9 after the start byte is sent twice, so a single F9 only ever starts a
// frame. The checksum is the sum modulo 65536 of the length and payload bytes as the line
// carries them, both halves of every doubled F9 included. Reading never blocks: a null message
// says no whole frame is there yet, IoException that the line or a frame is unusable. No read
// ever reaches past the header or payload region of the message being received. Writing never
// waits either: what the line does not take at once waits, in order, until the line is writable
// again. The line runs at 57600 baud, 8 data bits, even parity generated but not checked on
// input, breaks ignored, raw.
class SosiInterface : public SerialLine {
  public:
    static const unsigned char SOSI;

    SosiInterface();
    explicit SosiInterface(int fd);
    ~SosiInterface() override;

    SosiState getRecvState() const { return recv_state; }

  private:
    enum HeaderByte { HEADER_BYTE_DECODED, HEADER_BYTE_INCOMPLETE, HEADER_BYTE_INVALID };

    void dumpOut(const unsigned char* bytes, size_t length) const override;
    void tracePartialWrite(size_t sent, size_t remaining) const override;
    void traceFrameWritten(size_t last_write) const override;
    void traceWriteError(int error) const override;
    void traceStall() const override;
    void traceLineError(LineCall call, int error) const override;
    void traceClose(CallStage stage, LineCall failed) const override;
    void traceSend(CallStage stage) const override;
    void traceReadError(int error) const override;
    void traceGatherListFull() const override;
    bool receiveBetweenFrames() const override {
        return recv_state == SOSI_RECV_START || (recv_state == SOSI_RECV_HEADER && index == 0);
    }
    // The steps of the receive state machine; the other outcomes leave as IoException. A step
    // that drops bytes before a start byte, or a single F9 in the length, ends the read loop.
    StepResult receiveStep() override;
    void resetReceive() override;
    StepResult processHeader();
    StepResult processPayload();
    StepResult verifyMessage();
    // One length byte at `at` of the header bytes received: plain, or F9 sent twice.
    HeaderByte decodeHeaderByte(int at, unsigned char& value, int& next) const;
    // readLine, but 0 when the line has nothing now; the end of the line leaves as
    // IoException.
    int readSome(unsigned char* area, int count);
    void dropFrame();
    int gatherFrame(const unsigned char* data, int length) override;
    // One entry for the byte at `byte`, and a second start byte when it is one; both count
    // towards the checksum.
    void addStuffed(const unsigned char* byte);

    SosiState recv_state;
    int index;
    int bytes_remaining;
    bool pending_escape;
    uint16_t message_check_sum;
    uint16_t running_check_sum;
    // The length announced by the frame being received.
    int frame_length;
    uint16_t out_check_sum;
    // Big-endian copies of the length and checksum of the frame being written, pointed at by
    // the gather list.
    unsigned char out_length_bytes[2];
    unsigned char out_check_sum_bytes[2];
};
