#pragma once

#include "messages/Message.h"
#include "serial/SerialLine.h"

enum SlipState {
    SLIP_RECV_START = 0,
    SLIP_RECV_HEADER = 1,
    SLIP_RECV_PAYLOAD = 2,
};

// One serial line to a service processor, turned into whole messages. A frame is END, the
// payload length modulo 256, the payload, a checksum, END; length, payload and checksum are
// escaped as in SLIP. Reading never blocks: a null message says no whole frame is there yet,
// IoException that the line or a frame is unusable. No read ever reaches past the header or
// payload region of the message being received. Writing never waits either: what the line does
// not take at once waits, in order, until the line is writable again. The line runs at 19200
// baud, 8N1, raw.
class SlipInterface : public SerialLine {
  public:
    static const unsigned char END;
    static const unsigned char ESC;
    static const unsigned char ESC_END;
    static const unsigned char ESC_ESC;

    SlipInterface();
    explicit SlipInterface(int fd);
    ~SlipInterface() override;

    SlipState getRecvState() const { return recv_state; }

    // The checksum of a frame: the sum of the one's complements of the unescaped payload bytes.
    static unsigned char checksum(const unsigned char* bytes, int length);

  private:
    // The length byte carries the payload length modulo this; a frame longer than its length
    // byte says grows by this much at a time on receipt.
    static constexpr int LENGTH_BYTE_WRAP = 256;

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
        return recv_state == SLIP_RECV_START || (recv_state == SLIP_RECV_HEADER && index == 0);
    }
    // The steps of the receive state machine; the other outcomes leave as IoException. While a
    // frame is hunted for, one step takes two bytes.
    StepResult receiveStep() override;
    void resetReceive() override { recv_state = SLIP_RECV_START; }
    StepResult processHeader();
    StepResult processPayload();
    StepResult verifyMessage();
    void dropFrame();
    int gatherFrame(const unsigned char* data, int length) override;
    // One entry for a byte that needs no escape (pointing at `plain`), two for END and ESC.
    void addEscaped(unsigned char value, const unsigned char* plain);

    SlipState recv_state;
    int index;
    int bytes_remaining;
    unsigned char message_check_sum;
    unsigned char running_check_sum;
    unsigned char out_check_sum;
    unsigned char out_length;
    // Bytes the read that brought the closing END brought behind it.
    size_t frame_tail = 0;
};
