#include "sim/ReplayDevice.h"

ReplayDevice::ReplayDevice(ReplayScript script, std::unique_ptr<Device> describer)
    : Device(Answer{}, 0), script(std::move(script)), describer(std::move(describer)) {}

void ReplayDevice::receive(const Bytes& packet, std::int64_t now_ms, std::vector<Reply>& replies) {
    if (!detected && script.isDetection(packet)) {
        // The recorded times of unasked frames count from the detection.
        detected = true;
        detection_ms = now_ms;
    }
    // Answers first: an unasked frame due at the same time followed them in the recording.
    for (Reply& reply : script.answer(packet)) {
        reply.what = describe(reply.packet) + " (recorded)";
        replies.push_back(std::move(reply));
    }
    if (!detected) return;
    for (Reply& reply : script.release(now_ms - detection_ms)) {
        reply.what = describe(reply.packet) + " (recorded, unasked)";
        replies.push_back(std::move(reply));
    }
}

std::string ReplayDevice::describe(const Bytes& packet) const {
    return describer->describe(packet);
}

bool ReplayDevice::command(const std::string& verb, const std::string&, std::int64_t,
                           std::vector<Reply>&, std::string& error) {
    error = verb + " is not taken while a capture is replayed";
    return false;
}
