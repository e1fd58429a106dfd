#pragma once

#include <string>

// Moves the calling process into a network namespace of its own with the loopback interface
// up, so that a daemon started from it can listen on its fixed ports without meeting any
// other test's daemon. The namespace goes away with the last process in it.
class NetNamespace {
  public:
    // False when the process may not make namespaces (then the caller skips, saying
    // `failure()`).
    static bool enterPrivate();
    // Why the last enterPrivate() failed, in a sentence for a skipped test's message.
    static const std::string& failure();
    // Sets the loopback interface's MTU in the namespace the caller is in.
    static bool setLoopbackMtu(int mtu);
};
