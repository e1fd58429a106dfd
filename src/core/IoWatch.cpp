/*
 * Keeps an array of pollfd indexed by descriptor number and passes the front part of it to poll.
 * Callers add a descriptor for reading or writing, run doSelect, and then ask the is...Set
 * methods, which test the revents left in the slot. Both directions share one slot, so removing
 * one keeps the other, and the slot is freed when no event remains. max_fd follows the highest
 * slot in use and so bounds the range that is polled.
 */
#include "core/IoWatch.h"

#include "core/TraceLog.h"

IoWatch::IoWatch(PollCall poll_call)
    : poll_call(std::move(poll_call)), time_out(1000), pre_poll_time_out(1000), max_fd(0) {
    for (int i = 0; i < MAX_FDS; ++i) {
        // Slots below max_fd are handed to poll even when unused, so each must hold -1 from the
        // start.
        poll_fds[i].fd = -1;
        poll_fds[i].events = 0;
        poll_fds[i].revents = 0;
    }
}

// Indexes the array directly, so the caller must have checked the range. Directions add up: POLLIN
// followed by POLLOUT leaves both bits set.
int IoWatch::addFd(int fd, short event) {
    if (fd > max_fd) max_fd = fd;
    if (poll_fds[fd].fd == -1) {
        poll_fds[fd].fd = fd;
        poll_fds[fd].events = event;
    } else {
        poll_fds[fd].events |= event;
    }
    return fd;
}

int IoWatch::addReadFd(int fd) {
    xtr_trace("QKRVIOWD: Adding fd %d to the read_set.", fd);
    if (!inRange(fd)) {
        xtr_trace("QKRVIOWF: addReadFd() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return -1;
    }
    return addFd(fd, POLLIN);
}

int IoWatch::addWriteFd(int fd) {
    xtr_trace("QKRVIOWD: Adding fd %d to the write_set.", fd);
    if (!inRange(fd)) {
        xtr_trace("QKRVIOWF: addWriteFd() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return -1;
    }
    return addFd(fd, POLLOUT);
}

// The highest slot in use becomes max_fd again; 0 when no slot is in use.
void IoWatch::freeSlot(int fd) {
    poll_fds[fd].fd = -1;
    poll_fds[fd].events = 0;
    poll_fds[fd].revents = 0;
    // Only freeing the highest slot can lower max_fd. With 3, 5 and 9 in use, freeing 9 walks down
    // to 5, while freeing 5 leaves max_fd at 9.
    if (fd != max_fd) return;
    max_fd = 0;
    for (int i = fd - 1; i >= 0; --i) {
        if (poll_fds[i].fd != -1) {
            max_fd = i;
            break;
        }
    }
}

// Drops both directions at once, whatever events are set.
int IoWatch::removeFd(int fd) {
    if (!inRange(fd)) {
        xtr_trace("QKRVIOWF: removeFd() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return -1;
    }
    if (poll_fds[fd].fd == -1) {
        xtr_trace("QKRVIOWF: removeFd() _fd = %d is not set.", fd);
        return -1;
    }
    xtr_trace("QKRVIOWF: removeFd() max_fd = %d", max_fd);
    freeSlot(fd);
    xtr_trace("QKRVIOWF: removeFd() max_fd = %d", max_fd);
    xtr_trace("QKRVIOWD: Removing fd %d from the set.", fd);
    return fd;
}

int IoWatch::removeWriteFd(int fd) {
    if (!inRange(fd)) {
        xtr_trace("QKRVIOWF: removeWriteFd() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return -1;
    }
    if (poll_fds[fd].fd == -1) {
        xtr_trace("QKRVIOWF: removeWriteFd() _fd = %d is not set.", fd);
        return -1;
    }
    xtr_trace("QKRVIOWF: removeWriteFd() max_fd = %d", max_fd);
    // With POLLIN set as well, the slot must stay, or the descriptor would no longer be polled for
    // reading.
    if (poll_fds[fd].events == 0 || poll_fds[fd].events == POLLOUT) {
        freeSlot(fd);
    } else {
        poll_fds[fd].events &= ~POLLOUT;
    }
    xtr_trace("QKRVIOWF: removeWriteFd() max_fd = %d", max_fd);
    xtr_trace("QKRVIOWD: Removing fd %d from the write_set.", fd);
    return fd;
}

// Unlike removeFd there is no test for a free slot: freeing it again is harmless.
int IoWatch::removeReadFd(int fd) {
    if (!inRange(fd)) {
        xtr_trace("QKRVIOWF: removeReadFd() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return -1;
    }
    xtr_trace("QKRVIOWF: removeReadFd() max_fd = %d", max_fd);
    // A slot that is already free has events 0 and takes this branch too.
    if (poll_fds[fd].events == 0 || poll_fds[fd].events == POLLIN) {
        freeSlot(fd);
    } else {
        poll_fds[fd].events &= ~POLLIN;
    }
    xtr_trace("QKRVIOWF: removeReadFd() max_fd = %d", max_fd);
    xtr_trace("QKRVIOWD: Removing fd %d from the read_set.", fd);
    return fd;
}

// Wipes the slot's whole result, write and error bits included, until a later doSelect reports
// anew.
void IoWatch::clearReadFd(int fd) {
    if (!inRange(fd)) {
        xtr_trace("QKRVIOWF: clearReadFd() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return;
    }
    poll_fds[fd].revents = 0;
}

// max_fd is an index, so the count is one more. With nothing watched, slot 0 is still passed with
// fd -1, and poll just waits out the time.
int IoWatch::doSelect() {
    pre_poll_time_out = time_out;
    return poll_call(poll_fds, max_fd + 1, pre_poll_time_out);
}

// A negative value is ignored, since poll would take it as a wait without end.
void IoWatch::setTimeout(int milliseconds) {
    if (milliseconds >= 0) time_out = milliseconds;
}

bool IoWatch::isReadFdSet(int fd) {
    if (!inRange(fd)) {
        xtr_trace("QKRVIOWF: isReadFdSet() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return false;
    }
    return (poll_fds[fd].revents & POLLIN) != 0;
}

bool IoWatch::isWriteFdSet(int fd) {
    if (!inRange(fd)) {
        xtr_trace("QKRVIOWF: isWriteFdSet() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return false;
    }
    return (poll_fds[fd].revents & POLLOUT) != 0;
}

// poll reports these three conditions unasked, so they can appear whichever events the slot
// watches.
bool IoWatch::isErrorSet(int fd) {
    if (!inRange(fd)) {
        xtr_trace("QKRVIOWF: isErrorSet() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return false;
    }
    if ((poll_fds[fd].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return false;
    xtr_trace("QKRVIOWF: isErrorSet() returning true, fd = %d, events = %x, revents = %x ", fd,
              poll_fds[fd].events, poll_fds[fd].revents);
    return true;
}
