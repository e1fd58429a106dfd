#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The service manager's end of the notification socket: a datagram socket bound to a path or
// to an abstract name ("@name"), whose messages the test reads with their arrival times.
class NotifyListener {
  public:
    using Moment = std::chrono::steady_clock::time_point;
    struct Notification {
        std::string text;
        Moment arrived;
    };

    explicit NotifyListener(const std::string& name);
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    bool bound() const { return is_bound; }
    // Every message that is there now.
    std::vector<std::string> received();
    // The next message, waiting up to `timeout_ms` for it.
    std::optional<Notification> next(int timeout_ms);
    // The next message that begins with `prefix`, passing over the others.
    std::optional<Notification> nextStartingWith(const std::string& prefix, int timeout_ms);

  private:
    std::string name;
    int fd = -1;
    bool is_bound = false;
};
