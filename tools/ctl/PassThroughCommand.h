#pragma once

#include "ctl/Conversation.h"

namespace ctl {

// csp and bpa: one packet passed through to a device and its answer decoded.
class PassThroughCommand {
  public:
    explicit PassThroughCommand(Conversation& conversation) : talk(conversation) {}

    int run();

  private:
    Conversation& talk;
};

}  // namespace ctl
