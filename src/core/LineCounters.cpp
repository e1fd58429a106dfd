/*
 * Holds the counters in a fixed array of 512 entries, indexed by a vport's low bits.
 */
#include "core/LineCounters.h"

namespace {

LineCounters lines[LineCounters::LINE_INDEX_MASK + 1];

}  // namespace

LineCounters& LineCounters::of(unsigned int vport) {
    return lines[vport & LINE_INDEX_MASK];
}

void LineCounters::resetAllForTest() {
    for (LineCounters& line : lines) line = LineCounters();
}
