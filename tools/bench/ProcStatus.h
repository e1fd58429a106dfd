#pragma once

#include <sys/types.h>

#include <vector>

// What /proc tells of another process: its resident memory, its open descriptors and the
// processor time it has used.
class ProcStatus {
  public:
    // VmRSS in KiB; -1 when the process is not there.
    static long residentKib(pid_t pid);
    // RssAnon in KiB, the resident memory less the program's own pages: what it allocated.
    // -1 when the process is not there.
    static long anonymousKib(pid_t pid);
    // Entries of /proc/<pid>/fd; -1 when the process is not there.
    static int descriptorCount(pid_t pid);
    // User and system time of all the given processes together, in seconds; 0 for one gone.
    static double cpuSeconds(const std::vector<pid_t>& pids);
};
