#include "support/NetNamespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string last_failure;

bool failed(const std::string& step) {
    last_failure = "cannot make a private network namespace (" + step + ": " +
                   std::strerror(errno) + "); the test needs root";
    return false;
}

}  // namespace

bool NetNamespace::enterPrivate() {
    if (unshare(CLONE_NEWNET) != 0) return failed("unshare(CLONE_NEWNET)");
    const int control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0) return failed("socket");
    ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(control, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(control, SIOCSIFFLAGS, &request) == 0;
    if (!up) failed("bringing the loopback interface up");
    close(control);
    return up;
}

const std::string& NetNamespace::failure() {
    return last_failure;
}

bool NetNamespace::setLoopbackMtu(int mtu) {
    const int control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0) return false;
    ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_mtu = mtu;
    const bool set = ioctl(control, SIOCSIFMTU, &request) == 0;
    close(control);
    return set;
}
