#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "bench/ChildProcess.h"
#include "sim/SymLink.h"
#include "sim/TermLine.h"

// A service processor as cheap as the bench can make one: a pseudo-terminal whose master a
// process of its own serves with DeviceLoop, answering every request at once and logging
// nothing. With a link path the line appears where a daemon looks for serial lines; without,
// the bench drives it directly.
class MinimalDevice {
  public:
    // Throws when the pseudo-terminal or the link cannot be made.
    explicit MinimalDevice(const std::string& link_path);

    // The pseudo-terminal's slave, the device end a daemon or the bench opens.
    const std::string& line() const { return term->path(); }
    pid_t pid() const { return process->pid(); }

  private:
    std::unique_ptr<TermLine> term;
    std::unique_ptr<SymLink> link;
    std::unique_ptr<ChildProcess> process;
};
