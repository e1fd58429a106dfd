#pragma once

#include <sys/types.h>

// The resident memory of a process over a run: the level when the watch began and the highest
// level sampled since.
class ResidentWatch {
  public:
    explicit ResidentWatch(pid_t pid);

    void sample();
    long startKib() const { return start_kib; }
    long peakKib() const { return peak_kib; }
    long growthKib() const { return peak_kib - start_kib; }

  private:
    pid_t pid;
    long start_kib;
    long peak_kib;
};
