#pragma once

#include <cstdint>
#include <string>

#include "core/Client.h"

// The device last up on one serial line, as the status shows it. A device that stops answering
// stays known, lost since that moment, through every re-probe of its line, until a device
// answers there again (and takes its place) or the line itself fails or is taken out of
// detection. Written by the line's device clients, read by the port table and the status
// snapshot; a line is found by the low nine bits of its vport, as its counters are.
struct LineDevice {
    bool up = false;
    bool lost = false;
    ClientType kind = UNASSIGNED_CLIENT;
    std::string name;  // empty for a power controller
    std::string mtms;
    int64_t lost_since = 0;  // seconds since the epoch

    void deviceUp(ClientType device_kind, const std::string& device_name,
                  const std::string& device_mtms);
    // The client that had the device up has gone without the line failing.
    void deviceLost(int64_t now);
    void forget() { *this = LineDevice(); }

    // The record of the line with this vport; the reference stays valid for ever.
    static LineDevice& of(unsigned int vport);
    static void resetAllForTest();
};
