#include "core/LineDevice.h"

#include "core/LineCounters.h"

namespace {

LineDevice lines[LineCounters::LINE_INDEX_MASK + 1];

}  // namespace

void LineDevice::deviceUp(ClientType device_kind, const std::string& device_name,
                          const std::string& device_mtms) {
    up = true;
    lost = false;
    kind = device_kind;
    name = device_name;
    mtms = device_mtms;
    lost_since = 0;
}

void LineDevice::deviceLost(int64_t now) {
    // Only a device that was up can be lost; a second end (a probe that found nothing) keeps
    // the moment of the first.
    if (!up) return;
    up = false;
    lost = true;
    lost_since = now;
}

LineDevice& LineDevice::of(unsigned int vport) {
    return lines[vport & LineCounters::LINE_INDEX_MASK];
}

void LineDevice::resetAllForTest() {
    for (LineDevice& line : lines) line = LineDevice();
}
