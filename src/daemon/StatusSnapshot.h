#pragma once

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <string>

#include "daemon/MetricsInterval.h"
#include "daemon/StatusReport.h"

class KvMain;

// Keeps the status snapshot (JSON) and the metrics file in the log folder current. The loop
// calls update once a pass; it costs one comparison until a tenth of a second has passed since
// the last look, and then gathers the state from the daemon's tables. Both files are replaced
// whole: at once when a line, peer or connection count has changed, when only counters have
// at most once a second, and when nothing has at least every rewrite period, so that files
// that stop changing tell of a loop that no longer turns. No request waits for it, and it
// traces nothing but a symbolic link found where it writes.
class StatusSnapshot {
  public:
    static constexpr const char* STATUS_FILE_PATH = "/var/qorv/log/korvan.status.json";
    static constexpr const char* METRICS_FILE_PATH = "/var/qorv/log/korvan.prom";
    static constexpr long LOOK_INTERVAL_US = 100000;
    static constexpr long COUNTERS_INTERVAL_US = 1000000;

    // `started` is the daemon's start time; the files are written again at least every
    // `rewrite_seconds`.
    StatusSnapshot(KvMain& main, const timeval& started,
                   int rewrite_seconds = MetricsInterval::current().seconds);

    void update(const timeval& now);
    // Writes the files a last time at an orderly stop, without waiting for an interval: the
    // counters up to the stop, and the daemon marked as no longer up.
    void writeStopped(const timeval& now);
    // The state as it is now; `now` dates the states first seen at this call.
    StatusReport gather(const timeval& now);

  private:
    // The time `key` entered `state`: kept while the state stays, `now` when it changed.
    static int64_t since(std::map<std::string, std::pair<std::string, int64_t>>& seen,
                         const std::string& key, const std::string& state, int64_t now);
    // What the snapshot shows apart from its counters and queued bytes.
    static std::string shownState(const StatusReport& report);
    // Writes both files unless nothing they show has changed and `rewrite` is false.
    void write(StatusReport& report, const std::string& state, const timeval& now, bool rewrite);
    void gatherLines(StatusReport& report, int64_t now);
    void gatherPeers(StatusReport& report, int64_t now);
    void gatherConnections(StatusReport& report, const timeval& now);

    KvMain& main;
    int64_t started;
    long rewrite_us;
    timeval next_look{0, 0};
    timeval next_rewrite{0, 0};
    timeval next_counters_write{0, 0};
    std::string last_written;
    std::string last_state;
    std::map<std::string, std::pair<std::string, int64_t>> line_states;
    std::map<std::string, std::pair<std::string, int64_t>> peer_states;
};
