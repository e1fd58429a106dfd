#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The device simulator as a child process: it opens its pseudo-terminals, links them where
// the daemon looks for serial lines, takes commands on a pipe and logs every packet to a file.
class SimProcess {
  public:
    // `kind` is "csp" or "bpa"; `arguments` are further options.
    SimProcess(const std::string& kind, const std::string& log_path,
               std::vector<std::string> arguments);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The slave paths the simulator printed, one per line it opened.
    const std::vector<std::string>& lines() const { return paths; }
    void command(const std::string& line);
    std::string log() const;
    bool waitForLog(const std::string& text, int timeout_ms = 10000) const;
    // Ends the simulator at once, as a pulled cable would end the device.
    void kill();

  private:
    std::string log_path;
    pid_t child = -1;
    int commands = -1;
    std::vector<std::string> paths;
};
