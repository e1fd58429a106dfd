#pragma once

#include "ctl/Conversation.h"
#include "ctl/Decoded.h"

namespace ctl {

// watch: registers for classes of asynchronous messages and prints each message as it
// arrives, until interrupted (SIGINT, SIGTERM, SIGHUP), --count messages or --for seconds.
class WatchCommand {
  public:
    // The wait for the next message is cut into slices of this length, so that the end of
    // --for and a registration left unanswered are noticed in time.
    static constexpr int SLICE_MS = 200;

    explicit WatchCommand(Conversation& conversation) : talk(conversation) {}

    int run();

    // Puts the time of arrival in front of a decoded message (local time for a person, UTC
    // in the JSON).
    static Decoded stamped(Decoded decoded, int64_t epoch_ms);

  private:
    Conversation& talk;
};

}  // namespace ctl
