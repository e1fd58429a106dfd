// The line of a power controller: opening and configuring it, closing it, and writing frames, at
// once where the line takes them and later, in order, where it does not.

#include "serial/SosiInterface.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/KvException.h"
#include "core/RootPath.h"
#include "core/TraceLog.h"

// Outgoing frames point at it, so it needs storage.
const unsigned char SosiInterface::SOSI = 0xF9;

namespace {
// Flush points of the gather list while a frame is gathered: before a doubled byte (two
// entries) and before the last run and the checksum (at most five entries), so that the list
// never needs more than its 20 entries.
constexpr int FLUSH_BEFORE_DOUBLED = 17;
constexpr int FLUSH_BEFORE_CHECKSUM = 14;
}  // namespace

SosiInterface::SosiInterface() : SosiInterface(-1) {}

SosiInterface::SosiInterface(int descriptor)
    : LineWriter(descriptor),
      was_fd_opened(false),
      my_term{},
      saved_term{},
      recv_state(SOSI_RECV_START),
      index(0),
      bytes_remaining(0),
      pending_escape(false),
      message_check_sum(0),
      running_check_sum(0),
      frame_length(0),
      out_vector{},
      out_index(0),
      segment_offset(0),
      segment_length(0),
      out_check_sum(0),
      out_length_bytes{},
      out_check_sum_bytes{} {}

SosiInterface::~SosiInterface() {
    xtr_trace("QKRVOINT: -> SosiInterface::~SosiInterface()");
    new_msg.reset();
    if (fd != -1) {
        try {
            closeFd();
        } catch (IoException&) {
            // A line whose settings could not be restored is still not left open.
            if (was_fd_opened && fd != -1) ::close(fd);
        }
    }
    xtr_trace("QKRVOINT: <- SosiInterface::~SosiInterface()");
}

int SosiInterface::openFd(const std::string& name) {
    dev_name = name;
    const int opened = ::open(RootPath::map(name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (opened < 0) {
        xtr_trace("QKRVOIND: SosiInterface::openFd() open() error = %d", errno);
        throw IoException();
    }
    fd = opened;
    // From here a failure closes the descriptor again, so a failed open leaks nothing.
    auto fail = [this] {
        ::close(fd);
        fd = -1;
        throw IoException();
    };
    if (tcgetattr(fd, &saved_term) != 0 || tcgetattr(fd, &my_term) != 0) {
        xtr_trace("QKRVOIND: SosiInterface::openFd() tcgetattr() error = %d", errno);
        fail();
    }
    // The four flag words are replaced whole: every flag not named here is clear. Even parity
    // is generated but not checked on input; breaks are ignored.
    my_term.c_cflag = B57600 | CS8 | CREAD | PARENB | HUPCL | CLOCAL;
    my_term.c_iflag = IGNBRK;
    my_term.c_oflag = 0;
    my_term.c_lflag = NOFLSH;
    my_term.c_cc[VMIN] = 0;
    my_term.c_cc[VTIME] = 2;
    my_term.c_cc[VINTR] = 0;
    cfsetispeed(&my_term, B57600);
    cfsetospeed(&my_term, B57600);
    if (tcsetattr(fd, TCSANOW, &my_term) != 0) {
        xtr_trace("QKRVOIND: SosiInterface::openFd() tcsetattr() error = %d", errno);
        fail();
    }
    was_fd_opened = true;
    return fd;
}

void SosiInterface::closeFd() {
    xtr_trace("QKRVOINT: -> SosiInterface::closeFd()");
    new_msg.reset();
    input.clear();
    dropQueued();
    recv_state = SOSI_RECV_START;
    pending_escape = false;
    if (was_fd_opened) {
        auto fail = [] {
            xtr_trace("QKRVSINT: <~ SosiInterface::closeFd()");
            throw IoException();
        };
        if (tcsetattr(fd, TCSANOW, &saved_term) != 0) {
            xtr_trace("QKRVOIND: SosiInterface::closeFd() tcsetattr() error = %d", errno);
            fail();
        }
        if (tcflush(fd, TCIOFLUSH) != 0) {
            xtr_trace("QKRVOIND: SosiInterface::closeFd() tcflush() error = %d", errno);
            xtr_trace("QKRVOINT: <~ SosiInterface::closeFd()");
            throw IoException();
        }
        const int closed = ::close(fd);
        was_fd_opened = false;
        if (closed != 0) {
            fd = -1;
            xtr_trace("QKRVSIND: SosiInterface::closeFd() close() error = %d", errno);
            fail();
        }
    }
    fd = -1;
    xtr_trace("QKRVSINT: <- SosiInterface::closeFd()");
}

void SosiInterface::addOut(const unsigned char* base, size_t length) {
    if (out_index >= MAX_OUT_VECTOR) {
        xtr_trace("QKRVOINF: Logic Error, SosiInterface gather list full");
        throw IoException();
    }
    out_vector[out_index].iov_base = const_cast<unsigned char*>(base);
    out_vector[out_index].iov_len = length;
    ++out_index;
}

void SosiInterface::addStuffed(const unsigned char* byte) {
    addOut(byte, 1);
    out_check_sum += *byte;
    if (*byte == SOSI) {
        addOut(&SOSI, 1);
        out_check_sum += SOSI;
    }
}

void SosiInterface::flushGathered() {
    writeBuffer(false);
    out_index = 0;
}

// The frame is gathered, never copied while the line takes it: runs of payload bytes straight from
// the message, each ending with an F9 whose second copy comes from the class constant; the length
// and checksum from their big-endian copies.
int SosiInterface::sendMessage(const Message& msg) {
    xtr_trace("QKRVOINT: -> SosiInterface::sendMessage()");
    const int length = std::clamp(msg.payload_len, 0, BaseMessage::PAYLOAD_CAPACITY);
    const unsigned char* data = msg.payload;
    int written = 0;
    try {
        out_check_sum = 0;
        out_index = 0;
        addOut(&SOSI, 1);
        out_length_bytes[0] = static_cast<unsigned char>(length >> 8);
        out_length_bytes[1] = static_cast<unsigned char>(length & 0xFF);
        addStuffed(&out_length_bytes[0]);
        addStuffed(&out_length_bytes[1]);
        segment_offset = 0;
        segment_length = 0;
        for (int i = 0; i < length; ++i) {
            ++segment_length;
            out_check_sum += data[i];
            if (data[i] != SOSI) continue;
            if (out_index > FLUSH_BEFORE_DOUBLED) flushGathered();
            addOut(data + segment_offset, segment_length);
            addOut(&SOSI, 1);
            out_check_sum += SOSI;
            segment_offset += segment_length;
            segment_length = 0;
        }
        if (out_index > FLUSH_BEFORE_CHECKSUM) flushGathered();
        if (segment_length > 0) addOut(data + segment_offset, segment_length);
        // The checksum covers neither the start byte nor itself.
        out_check_sum_bytes[0] = static_cast<unsigned char>(out_check_sum >> 8);
        out_check_sum_bytes[1] = static_cast<unsigned char>(out_check_sum & 0xFF);
        for (const unsigned char& byte : out_check_sum_bytes) {
            addOut(&byte, 1);
            if (byte == SOSI) addOut(&SOSI, 1);
        }
        written = writeBuffer(true);
    } catch (IoException&) {
        xtr_trace("QKRVOINT: <~ SosiInterface::sendMessage()");
        throw;
    }
    if (frameHandedOver()) traceFrameWritten(static_cast<size_t>(written));
    xtr_trace("QKRVOINT: <- SosiInterface::sendMessage()");
    return written;
}

void SosiInterface::traceStall() const {
    xtr_trace("QKRVOIND: sendMessage() IoException no progress for %d ms", WRITE_STALL_LIMIT_MS);
}

void SosiInterface::dumpOut(const unsigned char* bytes, size_t length) const {
    xtr_dump_bytes("QKRVOINL: SOSI_OUT ", bytes, static_cast<unsigned int>(length));
}

void SosiInterface::tracePartialWrite(size_t sent, size_t remaining) const {
    // clang-format off
    xtr_trace("QKRVOIND: writeBuffer() partial frame written, bytes_sent = %d, bytes_remaining = %d", static_cast<int>(sent), static_cast<int>(remaining));
    // clang-format on
}

void SosiInterface::traceFrameWritten(size_t last_write) const {
    xtr_trace("QKRVOIND: SosiInterface::sendMessage wrote %d bytes on fd %d",
              static_cast<int>(last_write), fd);
}

void SosiInterface::traceWriteError(int error) const {
    xtr_trace("QKRVOIND: sendMessage() IoException writev error, errno = %d", error);
}
