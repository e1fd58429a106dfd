/*
 * Turns the capture of one line into a script of requests with their answers and plays it against
 * live requests. build picks the line's records, orders them by time and passes each decoded frame
 * to take, which files it as a request, an answer to one or an unasked frame. Afterwards answer
 * finds the recorded exchange for a live request and moves `reached` forward, and release hands
 * out the unasked frames that this allows. For each packet, answer therefore has to run before
 * release.
 */
#include "sim/ReplayScript.h"

#include <algorithm>
#include <memory>

#include "sim/SlipCodec.h"
#include "sim/SosiCodec.h"
#include "sim/Words.h"

namespace {

constexpr std::uint8_t CSP_ASYNC_STATUS = 8;
constexpr std::uint8_t CSP_TERMINAL_UPSTREAM_STATUS = 0x10;
constexpr std::size_t CSP_STATUS_BYTE = 4;
constexpr std::uint8_t DCA_ASYNCH = 0x7A;
constexpr std::uint8_t BPA_ASYNCH = 0x7B;

// The index N of a description "line N KIND", or -1; `kind` is set to KIND.
long lineIndex(const std::string& description, std::string& kind) {
    const std::string head = "line ";
    const std::size_t space = description.rfind(' ');
    if (description.rfind(head, 0) != 0 || space == std::string::npos || space <= head.size()) {
        return -1;
    }
    kind = description.substr(space + 1);
    const std::string tail = " " + kind;
    std::optional<std::int64_t> index = Words::number(
        description.substr(head.size(), description.size() - head.size() - tail.size()), 0,
        1000000);
    return index ? static_cast<long>(*index) : -1;
}

}  // namespace

bool ReplayScript::build(const PcapngCapture& capture, Kind kind, const std::string& line,
                         ReplayScript& script, std::string& error) {
    script = ReplayScript{};
    script.kind = kind;
    const std::string kind_name = kind == Kind::CSP ? "csp" : "bpa";
    std::optional<std::int64_t> wanted_index = Words::number(line, 0, 1000000);
    // The interfaces of the line; a line probed as the other kind and back has several.
    std::vector<bool> chosen(capture.interfaces.size(), false);
    std::vector<long> indexes;
    bool other_kind = false;
    for (std::size_t i = 0; i < capture.interfaces.size(); ++i) {
        const PcapngCapture::Interface& interface = capture.interfaces[i];
        std::string captured_as;
        long index = lineIndex(interface.description, captured_as);
        // A `line` that reads as a number is compared with the index only, any other text with the
        // interface name; an empty one takes every line of the kind.
        bool named = line.empty() || (wanted_index && index == *wanted_index) ||
                     (!wanted_index && interface.name == line);
        if (index < 0 || !named) continue;
        if (captured_as != kind_name) {
            other_kind |= !line.empty();
            continue;
        }
        chosen[i] = true;
        // Several interfaces with the same index count as one line; only different indexes make
        // the choice ambiguous below.
        if (std::find(indexes.begin(), indexes.end(), index) == indexes.end()) {
            indexes.push_back(index);
            script.line_name = interface.description + " on " + interface.name;
        }
    }
    if (indexes.empty()) {
        error = line.empty() ? "the capture holds no " + kind_name + " line"
                : other_kind ? "line " + line + " was not captured as " + kind_name
                             : "the capture holds no " + kind_name + " line " + line;
        return false;
    }
    if (indexes.size() > 1) {
        error = "the capture holds " + std::to_string(indexes.size()) + " " + kind_name +
                " lines: say which with --line";
        return false;
    }
    std::vector<const PcapngCapture::Record*> records;
    for (const PcapngCapture::Record& record : capture.records) {
        if (chosen[record.interface] && !record.unframed &&
            record.direction != PcapngCapture::Direction::UNKNOWN) {
            records.push_back(&record);
        }
    }
    // take matches an answer to a request it has already seen, so it needs the records in time
    // order. Records with equal times keep their file order, which a plain sort could change.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto* a, const auto* b) { return a->time_us < b->time_us; });
    for (const PcapngCapture::Record* record : records) {
        // Each record is one frame as it crossed the line; one that holds no good frame is
        // left out.
        std::unique_ptr<FrameCodec> codec;
        // The codec is new for each record because decoding keeps state: the rest of a cut frame
        // would otherwise run into the next record.
        if (kind == Kind::CSP) {
            codec = std::make_unique<SlipCodec>();
        } else {
            codec = std::make_unique<SosiCodec>();
        }
        std::vector<Decoded> found;
        codec->decode(record->bytes.data(), record->bytes.size(), found);
        for (const Decoded& decoded : found) {
            if (decoded.kind == Decoded::Kind::FRAME) script.take(*record, decoded.bytes);
        }
    }
    if (script.exchanges.empty()) {
        error = "line " + script.line_name + " holds no request of the daemon";
        return false;
    }
    // The earliest request counts as the detection, whatever it holds, and the times of unasked
    // frames are measured from it.
    const std::int64_t detection_us = script.exchanges.front().time_us;
    script.detection = script.key(script.exchanges.front().request);
    // Frames sent before the detection were lost on a daemon that had not opened the line.
    std::erase_if(script.unasked_frames,
                  [&](const Unasked& frame) { return frame.time_us < detection_us; });
    for (Unasked& frame : script.unasked_frames) {
        // With the detection at 10.0 s, the request before the frame at 12.0 s and the frame at
        // 12.5 s, ms is 2500 and gap_ms is 500.
        frame.ms = (frame.time_us - detection_us) / 1000;
        frame.gap_ms = (frame.time_us - script.exchanges[frame.after].time_us) / 1000;
    }
    script.last_by_sequence.clear();
    return true;
}

void ReplayScript::take(const PcapngCapture::Record& record, const Bytes& packet) {
    const std::size_t seq = sequenceOffset();
    if (record.direction == PcapngCapture::Direction::OUTBOUND) {
        if (packet.size() <= seq) return;
        by_key[key(packet)].push_back(exchanges.size());
        // A sequence number is one byte and comes round again; the latest request that used it
        // gets the answers that follow.
        last_by_sequence[packet[seq]] = exchanges.size();
        exchanges.push_back({packet, record.time_us, {}});
        return;
    }
    // A frame marked as unasked is not matched even if its sequence number fits a request. One
    // that is too short, or whose number no request has used, is filed as unasked too.
    auto asked = packet.size() > seq && !isUnasked(packet) ? last_by_sequence.find(packet[seq])
                                                           : last_by_sequence.end();
    if (asked == last_by_sequence.end()) {
        const std::size_t after = exchanges.empty() ? 0 : exchanges.size() - 1;
        unasked_frames.push_back({packet, record.time_us, after, 0, 0});
        return;
    }
    Exchange& exchange = exchanges[asked->second];
    exchange.answers.push_back({packet, (record.time_us - exchange.time_us) / 1000});
}

bool ReplayScript::isUnasked(const Bytes& packet) const {
    if (kind == Kind::CSP) {
        return packet.size() > CSP_STATUS_BYTE &&
               (packet[CSP_STATUS_BYTE] == CSP_ASYNC_STATUS ||
                packet[CSP_STATUS_BYTE] == CSP_TERMINAL_UPSTREAM_STATUS);
    }
    return !packet.empty() && (packet[0] == DCA_ASYNCH || packet[0] == BPA_ASYNCH);
}

// Clears the sequence number, so that the same request sent under another number finds its
// recording.
Bytes ReplayScript::key(const Bytes& packet) const {
    Bytes bytes = packet;
    if (bytes.size() > sequenceOffset()) bytes[sequenceOffset()] = 0;
    return bytes;
}

std::vector<Reply> ReplayScript::answer(const Bytes& request) {
    std::vector<Reply> replies;
    auto recorded = by_key.find(key(request));
    if (recorded == by_key.end() || request.size() <= sequenceOffset()) return replies;
    std::size_t& next = used[recorded->first];
    const std::vector<std::size_t>& order = recorded->second;
    // Each repeat of a request gets the next recording of it, and the last one serves from then
    // on: with exchanges 2, 5 and 9 recorded, four sendings use 2, 5, 9 and 9.
    const std::size_t index = order[std::min(next, order.size() - 1)];
    const Exchange& exchange = exchanges[index];
    if (next < order.size()) ++next;
    // Has to be worked out before `reached` is raised. Answering from an older exchange leaves
    // `reached` where it is.
    reached_now = static_cast<long>(index) > reached;
    reached = std::max(reached, static_cast<long>(index));
    for (const Timed& answer : exchange.answers) {
        Bytes packet = answer.packet;
        if (packet.size() > sequenceOffset()) {
            packet[sequenceOffset()] = request[sequenceOffset()];
        }
        replies.push_back(
            {std::move(packet), std::max<std::int64_t>(0, answer.ms), "recorded answer"});
    }
    return replies;
}

std::vector<Reply> ReplayScript::release(std::int64_t since_detection_ms) {
    std::vector<Reply> replies;
    // `after` never falls along the list, so the first frame whose request is still to come holds
    // back the rest. `released` only moves forward, so each frame goes out once.
    while (released < unasked_frames.size() &&
           static_cast<long>(unasked_frames[released].after) <= reached) {
        const Unasked& frame = unasked_frames[released++];
        std::int64_t delay = frame.ms - since_detection_ms;
        // Let go by its own request just now: no sooner than it followed that request.
        if (reached_now && static_cast<long>(frame.after) == reached) {
            // For ms 2500 and gap_ms 500, a request arriving at 4000 gives max(-1500, 500) = 500,
            // and one arriving at 1000 gives max(1500, 500) = 1500.
            delay = std::max(delay, frame.gap_ms);
        }
        replies.push_back({frame.packet, std::max<std::int64_t>(0, delay), "recorded, unasked"});
    }
    // The gap applies only right after a request that moved the script on; until the next such
    // request, frames go by ms alone.
    reached_now = false;
    return replies;
}

std::string ReplayScript::summary() const {
    return line_name + ": " + std::to_string(exchanges.size()) + " requests, " +
           std::to_string(unasked_frames.size()) + " unasked frames";
}
