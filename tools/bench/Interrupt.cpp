/*
 * Turns signals into a flag: the handler does nothing but set it, and the exception is thrown
 * later from ordinary code, since a handler must not throw.
 */
#include "bench/Interrupt.h"

#include <signal.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t raised = 0;

void note(int) {
    raised = 1;
}

}  // namespace

void Interrupt::install(unsigned int limit_seconds) {
    struct sigaction action = {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGALRM}) sigaction(signal_number, &action, nullptr);
    // Writing to a closed connection then fails with EPIPE instead of ending the bench.
    signal(SIGPIPE, SIG_IGN);
    alarm(limit_seconds);
}

bool Interrupt::pending() {
    return raised != 0;
}

void Interrupt::check() {
    if (raised != 0) throw Interrupted();
}
