#pragma once

#include <map>
#include <string>
#include <vector>

// Listening sockets handed over by the service manager that started the daemon (LISTEN_FDS
// descriptors from 3 on, meant for this process by LISTEN_PID; LISTEN_FDNAMES is not needed).
// Each is known by the TCP port it is bound to. They are looked at before the daemon opens a
// descriptor of its own, so a count larger than what was handed over finds only descriptors
// that are not open, never the trace file or the notification socket. A descriptor that is
// not open, not an IPv4 listening TCP socket on one of the daemon's ports, or a second one for
// a port is left alone (it may be anything the parent left open) and reported by `report`,
// once the trace is open; the sockets taken but not asked for are closed when the object goes.
class InheritedSockets {
  public:
    static constexpr int FIRST_FD = 3;
    // More than this many handed over is no list of the daemon's sockets; none is taken.
    static constexpr int MAX_FDS = 64;

    InheritedSockets() = default;
    // The sockets at `fds`, sorted by the `known_ports`.
    InheritedSockets(const std::vector<int>& fds, const std::vector<int>& known_ports);
    ~InheritedSockets();
    InheritedSockets(InheritedSockets&& other) noexcept;
    InheritedSockets& operator=(InheritedSockets&& other) noexcept;
    InheritedSockets(const InheritedSockets&) = delete;
    InheritedSockets& operator=(const InheritedSockets&) = delete;

    // From LISTEN_PID and LISTEN_FDS, which are then removed from the environment with
    // LISTEN_FDNAMES, so that nothing the daemon might start takes them for its own. Opens,
    // closes and traces nothing: call it before the first trace line.
    static InheritedSockets fromEnvironment(const std::vector<int>& known_ports);

    // Traces the sockets taken, and writes what was found wrong with the variables or the
    // descriptors to the trace and to standard error; once, after the trace is open.
    void report();

    // The socket for `port`, non-blocking, now the caller's; -1 when none was handed over.
    int take(int port);
    bool empty() const { return by_port.empty(); }

    // The port an IPv4 listening TCP socket is bound to, or -1 for any other descriptor.
    static int listeningPort(int fd);

  private:
    struct Rejected {
        int fd;
        int port;  // -1 when it has none
        const char* why;
    };

    void closeAll();

    std::map<int, int> by_port;
    std::vector<Rejected> rejected;
    bool count_refused = false;
    bool reported = false;
};
