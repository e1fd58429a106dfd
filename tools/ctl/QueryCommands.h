#pragma once

#include "ctl/Conversation.h"

namespace ctl {

// The commands that ask and print: device lists, console addresses, a console's MTMS.
class QueryCommands {
  public:
    explicit QueryCommands(Conversation& conversation) : talk(conversation) {}

    int devices();
    int addresses();
    int mtms();

  private:
    Conversation& talk;
};

}  // namespace ctl
