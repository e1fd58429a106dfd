#pragma once

#include <poll.h>

// The daemon's one set of watched descriptors and its only blocking point. Slot i describes
// descriptor i; a free slot carries fd -1, which poll skips.
class IoWatch {
public:
    static constexpr int MAX_FDS = 512;

    IoWatch();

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
    short getEvents(int fd) const { return poll_fds[fd].events; }
    bool isInSet(int fd) const { return inRange(fd) && poll_fds[fd].fd != -1; }
    // Test seam: stands in for the results of a poll.
    void setReventsForTest(int fd, short revents) { poll_fds[fd].revents = revents; }

private:
    static bool inRange(int fd) { return fd >= 0 && fd < MAX_FDS; }
    int addFd(int fd, short event);
    int removeEvent(int fd, short event, const char* name, const char* set_name);
    void freeSlot(int fd);

    int time_out;
    int pre_poll_time_out;
    pollfd poll_fds[MAX_FDS];
    int max_fd;
};
