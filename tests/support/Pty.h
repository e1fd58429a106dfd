#pragma once

#include <string>

// A pseudo-terminal pair standing in for a serial line: the daemon opens the slave side by its
// name, the test plays the device on the master side.
class Pty {
  public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_fd; }
    // Hangs the line up: writes on the slave side fail from then on.
    void closeMaster();
    const std::string& slaveName() const { return slave_name; }

  private:
    int master_fd = -1;
    // Held open so the line keeps its settings between the daemon's opens and closes.
    int slave_fd = -1;
    std::string slave_name;
};
