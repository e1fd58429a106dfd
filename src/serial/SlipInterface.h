#pragma once

#include <sys/uio.h>
#include <termios.h>

#include <string>

#include "messages/Message.h"
#include "serial/LineInput.h"
#include "serial/LineWriter.h"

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
// not take at once waits, in order, until the line is writable again.
class SlipInterface : public LineWriter {
  public:
    static const unsigned char END;
    static const unsigned char ESC;
    static const unsigned char ESC_END;
    static const unsigned char ESC_ESC;

    static constexpr int MAX_OUT_VECTOR = 20;

    SlipInterface();
    explicit SlipInterface(int fd);
    ~SlipInterface() override;

    // Opens RootPath::map(dev_name) and configures it for 19200 baud 8N1, raw; a failure after
    // the open closes the descriptor again.
    int openFd(const std::string& dev_name);
    // Restores the settings found by openFd, flushes and closes; a descriptor that openFd did
    // not configure is only forgotten.
    void closeFd();
    // The next whole frame, owned by the caller from then on, or null when what the line holds
    // now does not complete one; the caller's read loop then ends. Null and not an exception,
    // because the empty read is the common case and unwinding cost more than the rest of an
    // exchange. IoException when the line failed or a frame was refused.
    MessagePtr getMessage();
    // Frames the payload and hands the frame to the line, which may take it later; returns the
    // bytes the line took at once of the frame's last gathered write. IoException when the line
    // fails a write; nothing of the frame waits then.
    int sendMessage(const Message& msg);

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
    // Hands the gathered entries to the line; the bytes it took at once.
    int writeBuffer(bool ends_frame) { return handOver(out_vector, out_index, ends_frame); }
    // What one receive step came to. NO_WHOLE_FRAME ends the read loop, also where bytes may
    // still wait: while a frame is hunted for, one call takes two bytes.
    enum StepResult {
        FRAME_RECEIVED,  // new_msg holds the whole frame, for getMessage to hand over
        MIDGET_DROPPED,  // the next frame is read at once
        NO_WHOLE_FRAME,
    };
    // The steps of the receive state machine; the other outcomes leave as IoException.
    StepResult processHeader();
    StepResult processPayload();
    StepResult verifyMessage();
    // read() into the receive area: the count (0 at the end of the line, -1 when the line has
    // nothing now), EINTR retried; any other error leaves as IoException.
    int readSome(unsigned char* area, int count);
    void dropFrame();
    void addOut(const unsigned char* base, size_t length);
    // One entry for a byte that needs no escape (pointing at `plain`), two for END and ESC.
    void addEscaped(unsigned char value, const unsigned char* plain);

    bool was_fd_opened;
    std::string dev_name;
    termios my_term;
    termios saved_term;
    SlipState recv_state;
    MessagePtr new_msg;
    int index;
    int bytes_remaining;
    unsigned char message_check_sum;
    unsigned char running_check_sum;
    LineInput input;
    iovec out_vector[MAX_OUT_VECTOR];
    short out_index;
    short segment_offset;
    short segment_length;
    unsigned char out_check_sum;
    unsigned char out_length;
};
