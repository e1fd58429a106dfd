/*
 * Opens the simulator's end of a line, either as a new pseudo-terminal pair or on an existing
 * terminal, and sets it raw. Failures are thrown as std::system_error, and the half-built object
 * then closes whatever it had opened. Only an attached terminal has saved settings to put back.
 */
#include "sim/TermLine.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void makeRaw(int fd, speed_t speed, bool even_parity, const std::string& path) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        fail("cannot read the settings of " + path);
    }
    cfmakeraw(&settings);
    // CREAD enables the receiver, and CLOCAL makes the line ignore the modem control signals.
    settings.c_cflag |= CREAD | CLOCAL;
    if (even_parity) {
        settings.c_cflag |= PARENB;
    }
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    if (tcsetattr(fd, TCSANOW, &settings) == 0) {
        return;
    }
    // Pseudo-terminals refuse parity, and a terminal that is one may have been named.
    settings.c_cflag &= ~PARENB;
    // The second attempt is made only if parity was asked for and refused with EINVAL; errno is
    // tested first because that attempt may change it.
    if (!even_parity || errno != EINVAL || tcsetattr(fd, TCSANOW, &settings) != 0) {
        fail("cannot set " + path + " raw");
    }
}

}  // namespace

std::unique_ptr<TermLine> TermLine::openPty(speed_t speed) {
    // The constructor is private, so std::make_unique cannot be used.
    std::unique_ptr<TermLine> term(new TermLine);
    term->line.reset(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!term->line) {
        fail("cannot open a pseudo-terminal");
    }
    // The slave cannot be opened until the master has been unlocked, so this comes before the open
    // below.
    if (grantpt(term->line.get()) != 0 || unlockpt(term->line.get()) != 0) {
        fail("cannot unlock the pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(term->line.get(), name, sizeof name) != 0) {
        fail("cannot name the pseudo-terminal");
    }
    term->path_name = name;
    term->slave.reset(open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!term->slave) {
        fail("cannot open " + term->path_name);
    }
    makeRaw(term->slave.get(), speed, false, term->path_name);
    makeRaw(term->line.get(), speed, false, term->path_name);
    return term;
}

std::unique_ptr<TermLine> TermLine::attach(const std::string& path, speed_t speed,
                                           bool even_parity) {
    std::unique_ptr<TermLine> term(new TermLine);
    term->path_name = path;
    term->line.reset(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!term->line) {
        fail("cannot open " + path);
    }
    termios found{};
    if (tcgetattr(term->line.get(), &found) != 0) {
        fail(path + " is not a terminal");
    }
    // Saved before makeRaw, so that the destructor restores the settings even when makeRaw throws.
    term->saved = found;
    makeRaw(term->line.get(), speed, even_parity, path);
    return term;
}

TermLine::~TermLine() {
    // The members are destroyed after this body, so the descriptor is still open here.
    if (saved && line) {
        tcsetattr(line.get(), TCSANOW, &*saved);
    }
}
