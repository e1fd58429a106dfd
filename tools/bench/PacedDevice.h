#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/ChildProcess.h"
#include "sim/SymLink.h"
#include "sim/TermLine.h"

// Service processors on as many pseudo-terminals as link paths are given, each paced at
// 19200 baud (PacedLoop), all served by one process of the bench. A line with a link path
// appears where a daemon looks for serial lines; one with an empty path is for the bench to
// drive directly. Every line is a CEC of its own (serial numbers BN00000, BN00001 and on).
class PacedDevice {
  public:
    // Throws when a pseudo-terminal or a link cannot be made.
    explicit PacedDevice(const std::vector<std::string>& link_paths);

    // The slave of line `index`, the end a daemon or the bench opens.
    const std::string& line(size_t index) const { return terms.at(index)->path(); }
    pid_t pid() const { return process->pid(); }

  private:
    std::vector<std::unique_ptr<TermLine>> terms;
    std::vector<std::unique_ptr<SymLink>> links;
    std::unique_ptr<ChildProcess> process;
};
