#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "bench/ChildProcess.h"
#include "bench/TempTree.h"

// The daemon under measurement: the real binary on a private root, in the bench's namespace or
// in a console namespace, stopped with SIGTERM when the object goes.
class KorvanDaemon {
  public:
    KorvanDaemon(const std::string& binary, const TempTree& root, bool trace,
                 const std::string& ns_path = "");

    // Waits until the console port accepts a connection; false after `timeout_ms`.
    bool waitReady(int timeout_ms = 5000) const;
    pid_t pid() const { return process->pid(); }
    const std::string& namespacePath() const { return ns_path; }
    // Ends the daemon at once, as a crash would (SIGKILL).
    void kill() { process->stop(SIGKILL, 3000); }

  private:
    std::string ns_path;
    std::unique_ptr<ChildProcess> process;
};
