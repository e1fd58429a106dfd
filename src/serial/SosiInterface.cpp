// The line of a power controller: its settings and trace texts, and writing frames, at once where
// the line takes them and later, in order, where it does not.

#include "serial/SosiInterface.h"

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
    : SerialLine(descriptor,
                 {B57600 | CS8 | CREAD | PARENB | HUPCL | CLOCAL, IGNBRK, NOFLSH, B57600}),
      recv_state(SOSI_RECV_START),
      index(0),
      bytes_remaining(0),
      pending_escape(false),
      message_check_sum(0),
      running_check_sum(0),
      frame_length(0),
      out_check_sum(0),
      out_length_bytes{},
      out_check_sum_bytes{} {}

SosiInterface::~SosiInterface() {
    xtr_trace("QKRVOINT: -> SosiInterface::~SosiInterface()");
    closeOnDestruction();
    xtr_trace("QKRVOINT: <- SosiInterface::~SosiInterface()");
}

void SosiInterface::resetReceive() {
    recv_state = SOSI_RECV_START;
    pending_escape = false;
}

void SosiInterface::traceLineError(LineCall call, int error) const {
    switch (call) {
        case OPEN:
            xtr_trace("QKRVOIND: SosiInterface::openFd() open() error = %d", error);
            break;
        case GET_SETTINGS:
            xtr_trace("QKRVOIND: SosiInterface::openFd() tcgetattr() error = %d", error);
            break;
        case SET_SETTINGS:
            xtr_trace("QKRVOIND: SosiInterface::openFd() tcsetattr() error = %d", error);
            break;
        case RESTORE_SETTINGS:
            xtr_trace("QKRVOIND: SosiInterface::closeFd() tcsetattr() error = %d", error);
            break;
        case FLUSH:
            xtr_trace("QKRVOIND: SosiInterface::closeFd() tcflush() error = %d", error);
            break;
        case CLOSE:
            xtr_trace("QKRVSIND: SosiInterface::closeFd() close() error = %d", error);
            break;
    }
}

// The close texts mix two prefixes; trace readers know them as they stand.
void SosiInterface::traceClose(CallStage stage, LineCall failed) const {
    switch (stage) {
        case CALL_ENTERED:
            xtr_trace("QKRVOINT: -> SosiInterface::closeFd()");
            break;
        case CALL_FAILED:
            if (failed == FLUSH) {
                xtr_trace("QKRVOINT: <~ SosiInterface::closeFd()");
            } else {
                xtr_trace("QKRVSINT: <~ SosiInterface::closeFd()");
            }
            break;
        case CALL_LEFT:
            xtr_trace("QKRVSINT: <- SosiInterface::closeFd()");
            break;
    }
}

void SosiInterface::traceSend(CallStage stage) const {
    switch (stage) {
        case CALL_ENTERED:
            xtr_trace("QKRVOINT: -> SosiInterface::sendMessage()");
            break;
        case CALL_FAILED:
            xtr_trace("QKRVOINT: <~ SosiInterface::sendMessage()");
            break;
        case CALL_LEFT:
            xtr_trace("QKRVOINT: <- SosiInterface::sendMessage()");
            break;
    }
}

void SosiInterface::traceReadError(int error) const {
    xtr_trace("QKRVOIND: SosiInterface read() error = %d", error);
}

void SosiInterface::traceGatherListFull() const {
    xtr_trace("QKRVOINF: Logic Error, SosiInterface gather list full");
}

void SosiInterface::addStuffed(const unsigned char* byte) {
    addOut(byte, 1);
    out_check_sum += *byte;
    if (*byte == SOSI) {
        addOut(&SOSI, 1);
        out_check_sum += SOSI;
    }
}

// The frame is gathered, never copied while the line takes it: runs of payload bytes straight from
// the message, each ending with an F9 whose second copy comes from the class constant; the length
// and checksum from their big-endian copies.
int SosiInterface::gatherFrame(const unsigned char* data, int length) {
    out_check_sum = 0;
    // The run of plain payload bytes not yet gathered.
    int run_start = 0;
    int run_length = 0;
    addOut(&SOSI, 1);
    out_length_bytes[0] = static_cast<unsigned char>(length >> 8);
    out_length_bytes[1] = static_cast<unsigned char>(length & 0xFF);
    addStuffed(&out_length_bytes[0]);
    addStuffed(&out_length_bytes[1]);
    for (int i = 0; i < length; ++i) {
        ++run_length;
        out_check_sum += data[i];
        if (data[i] != SOSI) continue;
        if (out_index > FLUSH_BEFORE_DOUBLED) flushGathered();
        addOut(data + run_start, run_length);
        addOut(&SOSI, 1);
        out_check_sum += SOSI;
        run_start += run_length;
        run_length = 0;
    }
    if (out_index > FLUSH_BEFORE_CHECKSUM) flushGathered();
    if (run_length > 0) addOut(data + run_start, run_length);
    // The checksum covers neither the start byte nor itself.
    out_check_sum_bytes[0] = static_cast<unsigned char>(out_check_sum >> 8);
    out_check_sum_bytes[1] = static_cast<unsigned char>(out_check_sum & 0xFF);
    for (const unsigned char& byte : out_check_sum_bytes) {
        addOut(&byte, 1);
        if (byte == SOSI) addOut(&SOSI, 1);
    }
    return writeBuffer(true);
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
