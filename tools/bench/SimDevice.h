#pragma once

#include <memory>
#include <string>

#include "bench/ChildProcess.h"

// A simulated service processor: korvan-sim on a pseudo-terminal of its own, answering every
// pass-through request at once, logging nothing. With a link path the line appears where a
// daemon looks for serial lines; without, the bench drives it directly.
class SimDevice {
  public:
    // Throws when the simulator does not announce its line within a few seconds.
    SimDevice(const std::string& binary, const std::string& link_path);

    // The pseudo-terminal's slave, the device end a daemon or the bench opens.
    const std::string& line() const { return slave_path; }
    pid_t pid() const { return process->pid(); }

  private:
    std::unique_ptr<ChildProcess> process;
    std::string slave_path;
};
