/*
 * Switches the calling thread's network namespace with setns() and keeps a descriptor of the one
 * it left, which the destructor uses to go back.
 */
#include "bench/InNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

InNamespace::InNamespace(const std::string& ns_path) {
    if (ns_path.empty()) return;
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    ok = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

InNamespace::~InNamespace() {
    if (home < 0) return;
    setns(home, CLONE_NEWNET);
    close(home);
}
