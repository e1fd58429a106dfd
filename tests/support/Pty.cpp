/*
 * Opens both ends of a pseudo-terminal, non-blocking and never as the controlling terminal, and
 * closes them when the object goes.
 */
#include "support/Pty.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

Pty::Pty() {
    master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_fd < 0 || grantpt(master_fd) != 0 || unlockpt(master_fd) != 0) {
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    slave_name = ptsname(master_fd);
    slave_fd = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave_fd < 0) throw std::runtime_error("cannot open " + slave_name);
}

Pty::~Pty() {
    if (slave_fd >= 0) close(slave_fd);
    if (master_fd >= 0) close(master_fd);
}

void Pty::closeMaster() {
    if (master_fd >= 0) close(master_fd);
    // Marked closed so that neither a second call nor the destructor closes a reused descriptor
    // number.
    master_fd = -1;
}
