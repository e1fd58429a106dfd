#pragma once

#include <poll.h>

#include <functional>

// The daemon's one set of watched descriptors and its only blocking point. Slot i describes
// descriptor i; a free slot carries fd -1, which poll skips.
class IoWatch {
  public:
    static constexpr int MAX_FDS = 512;

    // How the set waits for its descriptors and learns their results: poll(2), or in tests a
    // stand-in that reports the results a test chooses.
    using PollCall = std::function<int(pollfd* fds, nfds_t count, int timeout)>;

    explicit IoWatch(PollCall poll_call = ::poll);

    int addReadFd(int fd);
    int addWriteFd(int fd);
    int removeFd(int fd);
    int removeWriteFd(int fd);
    int removeReadFd(int fd);
    void clearReadFd(int fd);
    int doSelect();
    void setTimeout(int milliseconds);
    bool isReadFdSet(int fd);
    bool isWriteFdSet(int fd);
    bool isErrorSet(int fd);

    int getMaxFd() const { return max_fd; }
    // How long the next poll waits, in milliseconds.
    int getTimeout() const { return time_out; }
    short getEvents(int fd) const { return poll_fds[fd].events; }
    bool isInSet(int fd) const { return inRange(fd) && poll_fds[fd].fd != -1; }

  private:
    static bool inRange(int fd) { return fd >= 0 && fd < MAX_FDS; }
    int addFd(int fd, short event);
    int removeEvent(int fd, short event, const char* name, const char* set_name);
    void freeSlot(int fd);

    PollCall poll_call;
    int time_out;
    int pre_poll_time_out;
    pollfd poll_fds[MAX_FDS];
    int max_fd;
};
