#pragma once

#include <sys/uio.h>
#include <termios.h>

#include <cstdint>
#include <string>

#include "messages/Message.h"
#include "serial/LineInput.h"
#include "serial/LineWriter.h"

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
// again.
class SosiInterface : public LineWriter {
  public:
    static const unsigned char SOSI;

    static constexpr int MAX_OUT_VECTOR = 20;

    SosiInterface();
    explicit SosiInterface(int fd);
    ~SosiInterface() override;

    // Opens RootPath::map(dev_name) and configures it for 57600 baud, 8 data bits, even parity,
    // raw; a failure after the open closes the descriptor again.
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

    SosiState getRecvState() const { return recv_state; }

  private:
    enum HeaderByte { HEADER_BYTE_DECODED, HEADER_BYTE_INCOMPLETE, HEADER_BYTE_INVALID };

    void dumpOut(const unsigned char* bytes, size_t length) const override;
    void tracePartialWrite(size_t sent, size_t remaining) const override;
    void traceFrameWritten(size_t last_write) const override;
    void traceWriteError(int error) const override;
    void traceStall() const override;
    // Hands the gathered entries to the line; the bytes it took at once.
    int writeBuffer(bool ends_frame) { return handOver(out_vector, out_index, ends_frame); }
    // What one receive step came to. NO_WHOLE_FRAME ends the read loop, also where bytes may
    // still wait: a call that drops bytes before a start byte, or a single F9 in the length,
    // ends there.
    enum StepResult {
        FRAME_RECEIVED,  // new_msg holds the whole frame, for getMessage to hand over
        MIDGET_DROPPED,  // the next frame is read at once
        NO_WHOLE_FRAME,
    };
    // The steps of the receive state machine; the other outcomes leave as IoException.
    StepResult processHeader();
    StepResult processPayload();
    StepResult verifyMessage();
    // One length byte at `at` of the header bytes received: plain, or F9 sent twice.
    HeaderByte decodeHeaderByte(int at, unsigned char& value, int& next) const;
    // read() into the receive area: the count, 0 when the line has nothing now, EINTR retried;
    // the end of the line and any other error leave as IoException.
    int readSome(unsigned char* area, int count);
    void dropFrame();
    void addOut(const unsigned char* base, size_t length);
    // One entry for the byte at `byte`, and a second start byte when it is one; both count
    // towards the checksum.
    void addStuffed(const unsigned char* byte);
    void flushGathered();

    bool was_fd_opened;
    std::string dev_name;
    termios my_term;
    termios saved_term;
    SosiState recv_state;
    MessagePtr new_msg;
    int index;
    int bytes_remaining;
    bool pending_escape;
    uint16_t message_check_sum;
    uint16_t running_check_sum;
    // The length announced by the frame being received.
    int frame_length;
    LineInput input;
    iovec out_vector[MAX_OUT_VECTOR];
    short out_index;
    short segment_offset;
    short segment_length;
    uint16_t out_check_sum;
    // Big-endian copies of the length and checksum of the frame being written, pointed at by
    // the gather list.
    unsigned char out_length_bytes[2];
    unsigned char out_check_sum_bytes[2];
};
