#include "core/StopSignal.h"

#include <initializer_list>

volatile sig_atomic_t StopSignal::received_signal = 0;

void StopSignal::record(int signal_number) {
    if (received_signal == 0) received_signal = signal_number;
}

void StopSignal::install() {
    struct sigaction action = {};
    action.sa_handler = &StopSignal::record;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER;
    for (int signal_number : {SIGABRT, SIGHUP, SIGILL, SIGQUIT, SIGINT, SIGTERM}) {
        sigaction(signal_number, &action, nullptr);
    }
}
