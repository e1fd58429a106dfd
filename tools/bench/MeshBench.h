#pragma once

#include "bench/BenchOptions.h"
#include "bench/Report.h"

// Networks of consoles (2, 4, 8, 16 and 32 by default, ConsoleMesh), each console with two
// service processors and every console in every TolmNetConfig. Per size: the time from the
// last daemon's start until every console lists every device; the peer messages sent, and the
// time taken, until a device that comes up on one console is listed everywhere; the same for a
// console killed and started again, from its new start; each daemon's processor time and
// resident memory once the network is complete, the memory it allocated per peer (RssAnon) set
// against a lone console's. Targets: complete within two housekeeping periods (12 s) of the last
// start; at most 64 KiB per peer; no more peer messages per peer for an event than in the smallest
// network, so that the work of an event grows no faster than the number of consoles.
class MeshBench {
  public:
    static constexpr double HOUSEKEEPING_SECONDS = 6;
    static constexpr double MAX_KIB_PER_PEER = 64;
    // A restart's messages per peer grow with the network: every new connection makes the
    // lower-addressed console re-send both candidate lists to all of its peers, which the
    // consoles' applications see. The target is shown so that the growth stays in view.
    static constexpr const char* RESTART_TARGET = "linear per restart";

    static void run(const BenchOptions& options, Report& report);
};
