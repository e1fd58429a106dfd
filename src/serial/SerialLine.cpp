// Opening, closing, reading and gathering writes on a serial line, for either framing.

#include "serial/SerialLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/KvException.h"
#include "core/RootPath.h"

SerialLine::SerialLine(int descriptor, const LineSettings& settings)
    : LineWriter(descriptor),
      out_vector{},
      out_index(0),
      settings(settings),
      was_fd_opened(false),
      my_term{},
      saved_term{} {}

void SerialLine::closeOnDestruction() {
    new_msg.reset();
    if (fd == -1) return;
    try {
        closeFd();
    } catch (IoException&) {
        if (was_fd_opened && fd != -1) ::close(fd);
    }
}

int SerialLine::openFd(const std::string& name) {
    dev_name = name;
    open_failure.clear();
    const int opened = ::open(RootPath::map(name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (opened < 0) {
        const int error = errno;
        open_failure = std::strerror(error);
        traceLineError(OPEN, error);
        throw IoException();
    }
    fd = opened;
    // From here a failure closes the descriptor again, so a failed open leaks nothing.
    auto fail = [this](LineCall call, int error) {
        open_failure = std::string("not usable as a terminal: ") + std::strerror(error);
        traceLineError(call, error);
        ::close(fd);
        fd = -1;
        throw IoException();
    };
    if (tcgetattr(fd, &saved_term) != 0 || tcgetattr(fd, &my_term) != 0) {
        fail(GET_SETTINGS, errno);
    }
    my_term.c_cflag = settings.control;
    my_term.c_iflag = settings.input;
    my_term.c_oflag = 0;
    my_term.c_lflag = settings.local;
    my_term.c_cc[VMIN] = 0;
    my_term.c_cc[VTIME] = 2;
    my_term.c_cc[VINTR] = 0;
    cfsetispeed(&my_term, settings.speed);
    cfsetospeed(&my_term, settings.speed);
    if (tcsetattr(fd, TCSANOW, &my_term) != 0) {
        fail(SET_SETTINGS, errno);
    }
    was_fd_opened = true;
    return fd;
}

void SerialLine::closeFd() {
    traceClose(CALL_ENTERED, CLOSE);
    new_msg.reset();
    // Bytes read but not yet taken did cross the line; with a frame begun, they end cut.
    if (observer != nullptr && input.holdsBytes()) {
        observer->bytesCrossed(LineObserver::INBOUND, input.heldBytes(), input.heldCount());
    }
    markReceived(false);
    input.clear();
    dropQueued();
    resetReceive();
    if (was_fd_opened) {
        LineCall failed = CLOSE;
        bool failure = true;
        if (tcsetattr(fd, TCSANOW, &saved_term) != 0) {
            failed = RESTORE_SETTINGS;
        } else if (tcflush(fd, TCIOFLUSH) != 0) {
            failed = FLUSH;
        } else if (::close(fd) != 0) {
            was_fd_opened = false;
            fd = -1;
        } else {
            was_fd_opened = false;
            failure = false;
        }
        if (failure) {
            traceLineError(failed, errno);
            traceClose(CALL_FAILED, failed);
            throw IoException();
        }
    }
    fd = -1;
    traceClose(CALL_LEFT, CLOSE);
}

MessagePtr SerialLine::getMessage() {
    while (true) {
        const StepResult step = receiveStep();
        if (step == FRAME_RECEIVED) return std::move(new_msg);
        // What one read of the line brought may hold more: it is read on as the next read
        // of the line would have read it.
        if (step == NO_WHOLE_FRAME && input.holdsBytes()) continue;
        if (step == NO_WHOLE_FRAME) {
            input.endRound();
            return nullptr;
        }
        // A midget frame was dropped and the next frame is read at once. A loop and not a
        // recursion, so a line full of midget frames cannot exhaust the stack.
    }
}

int SerialLine::readLine(unsigned char* area, int count) {
    while (true) {
        const ssize_t n = input.read(fd, area, static_cast<size_t>(count));
        // A terminal at its end of file has been hung up: the line itself has failed.
        if (n == 0 && count > 0) markLineFailed();
        if (n > 0 && observer != nullptr) {
            observer->bytesCrossed(LineObserver::INBOUND, area, static_cast<size_t>(n));
        }
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return LINE_EMPTY;
        traceReadError(errno);
        markLineFailed();
        throw IoException();
    }
}

void SerialLine::addOut(const unsigned char* base, size_t length) {
    if (out_index >= MAX_OUT_VECTOR) {
        traceGatherListFull();
        throw IoException();
    }
    out_vector[out_index].iov_base = const_cast<unsigned char*>(base);
    out_vector[out_index].iov_len = length;
    ++out_index;
}

void SerialLine::flushGathered() {
    writeBuffer(false);
    out_index = 0;
}

int SerialLine::sendMessage(const Message& msg) {
    traceSend(CALL_ENTERED);
    const int length = std::clamp(msg.payload_len, 0, BaseMessage::PAYLOAD_CAPACITY);
    int written = 0;
    try {
        out_index = 0;
        written = gatherFrame(msg.payload, length);
    } catch (IoException&) {
        traceSend(CALL_FAILED);
        throw;
    }
    if (frameHandedOver()) traceFrameWritten(static_cast<size_t>(written));
    traceSend(CALL_LEFT);
    return written;
}
