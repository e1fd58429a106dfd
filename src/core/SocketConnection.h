#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ChainedBytes.h"

// The byte stream of one non-blocking socket connection, shared by the console, LCED and
// peer framings: what one read brought in, waiting to be framed, and what the socket has not
// taken yet, waiting to be written. Nothing here ever waits on the descriptor: a read takes
// what is there, a write what the socket accepts, and the rest of a message is queued for
// the next time poll reports the socket writable. Each framing keeps its header rule, its
// limits and its trace texts, which it supplies through the hooks below.
class SocketConnection {
  public:
    // The most memory a connection's queued output may hold, its blocks and its records of
    // message boundaries together. The largest burst a reader that keeps reading meets is a
    // storm of device announcements: a peer console with all 512 of its vports going down and
    // up again is about 31 KiB to a console application and about 55 KiB to a peer, and many
    // peers can report in one pass of the loop. The kernel's socket buffer takes most of
    // that, so a connection holding 1 MiB still unsent is not reading, and it is failed
    // instead of being waited for.
    static constexpr size_t OUTPUT_LIMIT_BYTES = 1024 * 1024;
    // What the queue holds for each message beside its bytes: where the message lies, in a
    // list whose places double as it grows (all of them are charged).
    static constexpr size_t MESSAGE_RECORD_BYTES = 6;
    // One read takes up to this much; messages that arrived together cost one read.
    static constexpr size_t READ_CHUNK_BYTES = 64 * 1024;

    explicit SocketConnection(int fd);
    virtual ~SocketConnection();
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    int getFd() const { return fd; }
    // Bytes accepted for sending that the socket has not taken yet.
    size_t queuedBytes() const { return output.size() - front_sent; }
    // The memory the queued output holds; the output limit bounds this.
    size_t heldOutputBytes() const { return heldAfter(0, 0); }
    // Messages not yet sent whole.
    size_t queuedMessages() const { return records.size() - first_record; }
    // Writes what is queued, as far as the socket takes it now; IoException when it fails.
    void flushOutput();
    // Test seam: the queue limit of this connection.
    void setOutputLimit(size_t bytes) { output_limit = bytes; }

  protected:
    // The three regions of an outgoing message, as the framing's trace shows them.
    struct Regions {
        const unsigned char* header;
        int header_len;
        const unsigned char* payload;
        int payload_len;
        const unsigned char* trailer;
        int trailer_len;
        int total() const { return header_len + payload_len + trailer_len; }
    };

    // Copies up to `wanted` bytes of what has arrived to `destination` and returns how many.
    // When nothing is buffered the socket is read, but only once per round of reads, which
    // ends when the framing hands out nothing: a connection that keeps sending cannot hold
    // the loop, since its client's read loop ends at the first empty answer and resumes at
    // the next pass. 0 means nothing more is there now. IoException at the end of the stream
    // or on a read error.
    int takeInput(unsigned char* destination, int wanted);
    // Begins receiving a part (header, payload, trailer) of `length` bytes.
    void startPart(int length) {
        part_index = 0;
        part_remaining = length;
    }
    // Takes what has arrived into `region` at the part's index, up to the bytes the part still
    // misses, counts them off and dumps them to the trace: the bytes taken, 0 when nothing
    // more is there now.
    int readPart(unsigned char* region);
    // Ends a round of reads: the framing handed out no whole message, so everything read has
    // been taken into its half-received message, and the next takeInput reads again.
    void endReadRound();
    // Sends the three regions of `msg` behind whatever is queued: what the socket takes now
    // goes out at once, the rest waits for writability. IoException when the socket fails or
    // the queue would pass its limit; the connection is then unusable.
    void sendRegions(const Regions& msg);
    // Forgets buffered input and queued output; the framing closes the descriptor itself.
    void dropBuffers();

    // The framing's trace texts and its read rule.
    virtual void traceClosed() = 0;
    virtual void traceReadError(int error) = 0;
    virtual void traceWriteError(int error) = 0;
    virtual void tracePartialWrite(int bytes_sent, int bytes_remaining) = 0;
    virtual void traceOutputLimit(size_t bytes_queued, int bytes_refused) = 0;
    // The last byte of a message has gone out.
    virtual void traceSent(const Regions& msg) = 0;
    // What the dump of received bytes begins with.
    virtual const char* inputDumpLabel() const = 0;
    // Whether a read interrupted by a signal is repeated or fails the connection.
    virtual bool repeatsInterruptedRead() const { return true; }

    int fd;
    // The part being received: where its next byte goes, and how many it still misses.
    int part_index = 0;
    int part_remaining = 0;

  private:
    // Where one queued message lies in the chain of output bytes, which holds it whole from
    // its first byte: a message is traced once its last byte has gone.
    struct Record {
        uint16_t header_len;
        uint16_t payload_len;
        uint16_t trailer_len;
        size_t total() const { return size_t{header_len} + payload_len + trailer_len; }
    };
    static_assert(sizeof(Record) == MESSAGE_RECORD_BYTES);

    // One read into the input buffer; false when nothing was there.
    bool fillInput();
    // One gathered write; the bytes written, 0 when the socket takes nothing now.
    size_t writeSome(iovec* pieces, int count);
    void queueRest(const Regions& msg, int sent);
    // The memory held with `more_bytes` and `more_records` added.
    size_t heldAfter(size_t more_bytes, size_t more_records) const;
    // Traces the first queued message as sent and lets it go.
    void releaseSentMessage();

    std::unique_ptr<unsigned char[]> input;  // allocated while bytes wait in it
    size_t input_begin = 0;
    size_t input_end = 0;
    bool read_this_round = false;
    ChainedBytes output;
    // The queued messages from `first_record`; none is allocated while nothing waits.
    std::vector<Record> records;
    size_t first_record = 0;
    // Bytes of the first queued message the socket has taken already.
    size_t front_sent = 0;
    size_t output_limit = OUTPUT_LIMIT_BYTES;
};
