#pragma once

#include <poll.h>

#include <map>

#include "core/IoWatch.h"

// Stands in for poll(2) in an IoWatch: `report` gives a descriptor the results a test chooses,
// as a poll that saw them would, and leaves the results of every other descriptor as they are.
// Only a descriptor inside the set's range is reported.
class PollStandIn {
  public:
    IoWatch::PollCall call() {
        return [this](pollfd* fds, nfds_t count, int) {
            int reported = 0;
            for (const auto& [fd, revents] : pending) {
                if (fd < 0 || static_cast<nfds_t>(fd) >= count) continue;
                fds[fd].revents = revents;
                ++reported;
            }
            pending.clear();
            return reported;
        };
    }
    void report(IoWatch& io_watch, int fd, short revents) {
        pending[fd] = revents;
        io_watch.doSelect();
    }

  private:
    std::map<int, short> pending;
};
