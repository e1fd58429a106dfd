/*
 * Gives a file descriptor a single owner: it can be moved but not copied, and a moved-from object
 * holds none.
 */
#pragma once

#include <unistd.h>

#include <utility>

// Owns one file descriptor and closes it on destruction; -1 means none.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Without this test a self-move would close the descriptor and lose it.
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    // Takes ownership of new_fd, which must not be the descriptor already held, as that one is
    // closed first.
    void reset(int new_fd = -1) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = new_fd;
    }

  private:
    int fd = -1;
};
