#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Several consoles on one machine: each in a network namespace of its own (held open by a
// small child process), joined through veth pairs to a bridge in the test's private
// namespace, with addresses 192.0.2.x/24. Everything goes away with the object and the test.
class ConsoleNetwork {
  public:
    ConsoleNetwork();
    ~ConsoleNetwork();
    ConsoleNetwork(const ConsoleNetwork&) = delete;
    ConsoleNetwork& operator=(const ConsoleNetwork&) = delete;

    bool ready() const { return ok; }
    // Why the network could not be built, when it is not ready.
    const std::string& failure() const { return why_not; }
    // A new console namespace with `address` on its interface; the namespace's path, or an
    // empty string on failure.
    std::string addConsole(const std::string& address);
    // Runs a command in a console's namespace; true when it exits 0.
    static bool runIn(const std::string& ns_path, const std::string& command);

  private:
    bool ok = false;
    std::string why_not;
    std::vector<pid_t> holders;
};
