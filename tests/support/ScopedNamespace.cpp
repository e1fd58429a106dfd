/*
 * Switches the network namespace with setns, which affects the calling thread, and remembers the
 * old one through an open descriptor.
 */
#include "support/ScopedNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

ScopedNamespace::ScopedNamespace(const std::string& path) {
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ok = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

ScopedNamespace::~ScopedNamespace() {
    if (home < 0) return;
    setns(home, CLONE_NEWNET);
    close(home);
}
