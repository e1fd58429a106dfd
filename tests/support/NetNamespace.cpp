/*
 * Uses a throwaway datagram socket just to carry interface ioctls to the loopback device of the
 * current namespace.
 */
#include "support/NetNamespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

bool NetNamespace::enterPrivate() {
    // A failure after this returns false with the caller already moved into the new namespace.
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0) return false;
    ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(control, SIOCGIFFLAGS, &request) == 0;
    // Added to the flags just read, since SIOCSIFFLAGS replaces the whole set.
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(control, SIOCSIFFLAGS, &request) == 0;
    close(control);
    return up;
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
