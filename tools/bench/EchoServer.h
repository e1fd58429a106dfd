#pragma once

#include <cstdint>
#include <memory>

#include "bench/ChildProcess.h"

// The reference for the console port: a minimal server in a process of its own that answers
// every whole console message (30-byte header and the payload it announces) with the same
// bytes, the minor opcode made the response's. Like the daemon it has one poll loop over all
// its connections, reads a readable connection until it is empty and writes each whole
// message back as it finds it, keeping what a socket does not take until it is writable;
// unlike the daemon it does nothing else, so what it costs is what the operating system costs.
class EchoServer {
  public:
    // Listens on 127.0.0.1:`port` of the bench's current namespace; throws when it cannot.
    explicit EchoServer(uint16_t port);

    pid_t pid() const { return process->pid(); }

  private:
    static int serve(int listen_fd);

    std::unique_ptr<ChildProcess> process;
};
