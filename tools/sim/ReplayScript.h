#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/Bytes.h"
#include "sim/CaptureReader.h"
#include "sim/Reply.h"

// The device side of one captured line, ready to be played back: every request the daemon
// sent, with the answers the device gave to it and how long after it, and the frames the
// device sent unasked (events, console output) with their times from the detection, which is
// the first request of the recording.
//
// An unasked frame goes out at its time from the detection, but never before the request
// that preceded it in the recording has come (then no sooner than it followed that request):
// an event that came after the detection's last answer comes after it in the replay too,
// however much faster or slower the replaying daemon is than the recorded one.
//
// An answer belongs to the latest request before it with its sequence number; events,
// console output and answers to no request recorded are unasked. A request is matched by its
// bytes with the sequence number aside: the n-th time the daemon sends the same request it
// gets the answer recorded the n-th time, and the last one once the recorded ones are used up.
class ReplayScript {
  public:
    enum class Kind { CSP, BPA };

    // Picks the line of this kind named by `line` (its index, its path, or "" when the capture
    // holds one line of the kind) and decodes its frames; false with `error` set when there
    // is no such line, or it holds no request.
    static bool build(const PcapngCapture& capture, Kind kind, const std::string& line,
                      ReplayScript& script, std::string& error);

    // The answers recorded to the request matching `request`, with its sequence number
    // written in and the recorded delays; none when no recorded request matches.
    std::vector<Reply> answer(const Bytes& request);
    // True when the request is the recording's detection request, sequence number aside.
    bool isDetection(const Bytes& request) const { return key(request) == detection; }
    // The unasked frames that the requests answered so far let go, `since_detection_ms` after
    // the detection, each delayed until it is due; each frame is let go once.
    std::vector<Reply> release(std::int64_t since_detection_ms);

    // "line 0 csp on /dev/...: 12 requests, 3 unasked frames"
    std::string summary() const;

  private:
    struct Timed {
        Bytes packet;
        std::int64_t ms = 0;  // after the request, or after the detection for unasked frames
    };
    struct Exchange {
        Bytes request;
        std::int64_t time_us = 0;
        std::vector<Timed> answers;
    };
    struct Unasked {
        Bytes packet;
        std::int64_t time_us = 0;
        std::size_t after = 0;    // the exchange recorded last before it
        std::int64_t ms = 0;      // after the detection
        std::int64_t gap_ms = 0;  // after the request of that exchange
    };

    Bytes key(const Bytes& packet) const;
    std::size_t sequenceOffset() const { return kind == Kind::CSP ? 2 : 1; }
    bool isUnasked(const Bytes& packet) const;
    void take(const PcapngCapture::Record& record, const Bytes& packet);

    Kind kind = Kind::CSP;
    std::string line_name;
    std::vector<Exchange> exchanges;
    std::vector<Unasked> unasked_frames;               // in recorded order
    std::size_t released = 0;                          // unasked frames let go
    long reached = -1;                                 // the latest exchange answered
    bool reached_now = false;                          // ... by the last request
    std::map<int, std::size_t> last_by_sequence;       // while building: exchange of each number
    std::map<Bytes, std::vector<std::size_t>> by_key;  // exchanges in recorded order
    std::map<Bytes, std::size_t> used;                 // answers given, by key
    Bytes detection;
};
