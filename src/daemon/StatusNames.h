#pragma once

#include <string>

#include "core/DaemonCounters.h"

// The names under which the status snapshot and the metrics show request kinds and error
// codes.
class StatusNames {
  public:
    static const char* requestKind(DaemonCounters::RequestKind kind);
    // KV_BAD_VPORT for 1003, and so on through the console protocol's codes.
    static const char* errorCode(unsigned int code);
};
