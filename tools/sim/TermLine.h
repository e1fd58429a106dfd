#pragma once

#include <termios.h>

#include <memory>
#include <optional>
#include <string>

#include "sim/UniqueFd.h"

// The simulator's end of one serial line, non-blocking and raw.
class TermLine {
  public:
    // A new pseudo-terminal pair; `path` is then the slave that the daemon opens. The slave
    // is held open here as well, so that the master never reads as hung up while the daemon
    // has the line closed, and set raw, so that nothing written before the daemon configures
    // the line is echoed or translated. A pseudo-terminal carries no parity.
    static std::unique_ptr<TermLine> openPty(speed_t speed);
    // A terminal named by the caller, whose settings are put back on destruction.
    static std::unique_ptr<TermLine> attach(const std::string& path, speed_t speed,
                                            bool even_parity);

    ~TermLine();
    TermLine(const TermLine&) = delete;
    TermLine& operator=(const TermLine&) = delete;

    int fd() const { return line.get(); }
    const std::string& path() const { return path_name; }

  private:
    TermLine() = default;

    UniqueFd line;
    UniqueFd slave;
    std::string path_name;
    std::optional<termios> saved;
};
