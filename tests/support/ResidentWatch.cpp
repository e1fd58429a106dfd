/*
 * Keeps the highest resident memory sampled; the -1 of an ended process never lowers the peak.
 */
#include "support/ResidentWatch.h"

#include <algorithm>

#include "support/ProcessProbe.h"

ResidentWatch::ResidentWatch(pid_t pid)
    : pid(pid), start_kib(ProcessProbe::residentKib(pid)), peak_kib(start_kib) {}

void ResidentWatch::sample() {
    peak_kib = std::max(peak_kib, ProcessProbe::residentKib(pid));
}
