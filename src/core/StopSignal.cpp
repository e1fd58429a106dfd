/*
 * Turns termination signals into one stored number: handle passes a SIGABRT or SIGILL raised by
 * the daemon itself to FatalSignal::die and everything else to record.
 */
#include "core/StopSignal.h"

#include <initializer_list>

#include "core/FatalSignal.h"

volatile sig_atomic_t StopSignal::received_signal = 0;

void StopSignal::record(int signal_number) {
    if (received_signal == 0) received_signal = signal_number;
}

void StopSignal::handle(int signal_number, siginfo_t* info, void*) {
    const bool may_be_a_fault = signal_number == SIGABRT || signal_number == SIGILL;
    if (may_be_a_fault && FatalSignal::raisedByDaemon(info)) {
        FatalSignal::die(signal_number);
        return;
    }
    record(signal_number);
}

void StopSignal::install() {
    struct sigaction action = {};
    action.sa_sigaction = &StopSignal::handle;
    sigemptyset(&action.sa_mask);
    // SA_SIGINFO supplies the info that raisedByDaemon examines; SA_NODEFER leaves a signal
    // unblocked while its own handler runs.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    for (int signal_number : {SIGABRT, SIGHUP, SIGILL, SIGQUIT, SIGINT, SIGTERM}) {
        sigaction(signal_number, &action, nullptr);
    }
}
