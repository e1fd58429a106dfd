#pragma once

#include <sys/types.h>
#include <sys/uio.h>
#include <termios.h>

#include <string>

#include "messages/Message.h"
#include "serial/LineInput.h"
#include "serial/LineWriter.h"

// A serial line the daemon opens itself, shared by both framings: opening it with the framing's
// settings, restoring them and closing it, reading what the line brings into the frame being
// received and gathering a frame for writing. Each framing keeps only its frame format and its
// trace texts, given through the hooks below.
class SerialLine : public LineWriter {
  public:
    ~SerialLine() override = default;

    static constexpr int MAX_OUT_VECTOR = 20;

    // Opens RootPath::map(dev_name) and applies the framing's settings, raw; a failure after
    // the open closes the descriptor again.
    int openFd(const std::string& dev_name);
    // Why the last openFd failed, in the system's words ("Permission denied"); empty after one
    // that succeeded.
    const std::string& openFailure() const { return open_failure; }
    // Restores the settings found by openFd, flushes and closes; a descriptor that openFd did
    // not configure is only forgotten. A failed restore or flush leaves the line open and
    // recorded; a failed close does not.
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

  protected:
    // The flag words and speed a framing runs its line at; every flag not named is clear, and
    // reads return at once with what is there.
    struct LineSettings {
        tcflag_t control;
        tcflag_t input;
        tcflag_t local;
        speed_t speed;
    };
    // The system calls on the line whose failure is traced.
    enum LineCall { OPEN, GET_SETTINGS, SET_SETTINGS, RESTORE_SETTINGS, FLUSH, CLOSE };
    enum CallStage { CALL_ENTERED, CALL_FAILED, CALL_LEFT };
    // What one receive step came to. NO_WHOLE_FRAME ends the read loop, also where bytes may
    // still wait in what the line brought.
    enum StepResult {
        FRAME_RECEIVED,  // new_msg holds the whole frame, for getMessage to hand over
        MIDGET_DROPPED,  // the next frame is read at once
        NO_WHOLE_FRAME,
    };
    // What readLine gives when the line has nothing more now.
    static constexpr int LINE_EMPTY = -1;

    SerialLine(int fd, const LineSettings& settings);

    // The framing's destructor closes the line through this while its trace hooks still work;
    // a line whose settings could not be restored is still not left open.
    void closeOnDestruction();
    // read() into the receive area: the count (0 at the end of the line, LINE_EMPTY when the
    // line has nothing now), EINTR retried; any other error leaves as IoException.
    int readLine(unsigned char* area, int count);
    // Tells the observer, if any, that the bytes received since the last mark but the last
    // `held_back` are a frame or no frame.
    void markReceived(bool framed, size_t held_back = 0) {
        if (observer == nullptr) return;
        observer->marked(LineObserver::INBOUND, framed && !inbound_cut, held_back);
        inbound_cut = false;
    }
    // Adds one entry to the gather list of the frame being written.
    void addOut(const unsigned char* base, size_t length);
    // Hands the gathered entries to the line; the bytes it took at once.
    int writeBuffer(bool ends_frame) { return handOver(out_vector, out_index, ends_frame); }
    // Hands what is gathered so far to the line, so the list has room again.
    void flushGathered();

    // The framing's receive state machine: one step towards the next frame.
    virtual StepResult receiveStep() = 0;
    // Forgets the frame being received.
    virtual void resetReceive() = 0;
    // Gathers the frame of `length` payload bytes at `data`, writing it as it goes.
    virtual int gatherFrame(const unsigned char* data, int length) = 0;

    // The framing's trace texts.
    virtual void traceLineError(LineCall call, int error) const = 0;
    virtual void traceClose(CallStage stage, LineCall failed) const = 0;
    virtual void traceSend(CallStage stage) const = 0;
    virtual void traceReadError(int error) const = 0;
    virtual void traceGatherListFull() const = 0;

    MessagePtr new_msg;
    LineInput input;
    iovec out_vector[MAX_OUT_VECTOR];
    short out_index;

  private:
    LineSettings settings;
    bool was_fd_opened;
    std::string dev_name;
    std::string open_failure;
    termios my_term;
    termios saved_term;
};
