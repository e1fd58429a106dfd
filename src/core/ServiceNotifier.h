#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <functional>
#include <string>

// Tells the service manager that started the daemon how it is doing, over the datagram socket
// named by NOTIFY_SOCKET: ready once it serves, a one-line status, a watchdog beat from the loop
// and stopping at an orderly stop. Without NOTIFY_SOCKET it sends nothing. A send never waits
// (the socket is non-blocking) and a failed one is traced and forgotten: the daemon's work never
// depends on being heard.
class ServiceNotifier {
  public:
    // Microseconds of a clock that never goes back.
    using MonotonicClock = std::function<int64_t()>;

    // The longest watchdog period taken, in microseconds (a week); a longer one is not honoured.
    static constexpr int64_t MAX_WATCHDOG_USEC = 7LL * 24 * 3600 * 1000000;

    // Sends nothing.
    ServiceNotifier();
    // To the socket at `address` ("/path" or "@abstract"); a `watchdog_usec` of 0 asks for no
    // watchdog beat.
    ServiceNotifier(const std::string& address, int64_t watchdog_usec,
                    MonotonicClock clock = monotonicMicroseconds);
    ~ServiceNotifier();
    ServiceNotifier(ServiceNotifier&& other) noexcept;
    ServiceNotifier& operator=(ServiceNotifier&& other) noexcept;
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (a watchdog meant for another process
    // is not this one's), which are then removed from the environment.
    static ServiceNotifier fromEnvironment(MonotonicClock clock = monotonicMicroseconds);

    bool enabled() const { return fd != -1; }
    int64_t watchdogPeriod() const { return watchdog_usec; }

    // READY=1 with the first status line, and a watchdog beat.
    void ready(const std::string& status_text);
    // STATUS=, only when the text differs from the one last sent.
    void status(const std::string& status_text);
    void stopping();
    // Called once a pass of the loop: WATCHDOG=1 once half the period has gone by since the last.
    void pass();
    // WATCHDOG=1 now, before something that holds the loop for a known while (start-up's sleep).
    void watchdogBeat();

    static int64_t monotonicMicroseconds();

  private:
    void send(const std::string& text);
    void closeSocket();

    int fd = -1;
    sockaddr_un address{};
    socklen_t address_length = 0;
    int64_t watchdog_usec = 0;
    int64_t next_beat = 0;
    std::string last_status;
    MonotonicClock clock;
};
