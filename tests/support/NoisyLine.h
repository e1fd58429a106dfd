#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "support/Pty.h"

// A serial line with nothing on it but line noise: a pseudo-terminal linked where the daemon
// looks for serial lines, its far end writing random bytes and dropping whatever the daemon
// writes (so that the daemon's writes never wait on it). The link goes with the object.
class NoisyLine {
  public:
    explicit NoisyLine(const std::string& link_path);
    ~NoisyLine();
    NoisyLine(const NoisyLine&) = delete;
    NoisyLine& operator=(const NoisyLine&) = delete;

    void step(std::mt19937& random);
    long bytesSent() const { return bytes_sent; }

  private:
    Pty pty;
    std::string link_path;
    long bytes_sent = 0;
};
