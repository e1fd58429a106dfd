#include "core/FatalSignal.h"

#include <unistd.h>

#include <initializer_list>

#include "core/TraceLog.h"

void FatalSignal::install() {
    struct sigaction action = {};
    action.sa_handler = &FatalSignal::die;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE}) sigaction(signal_number, &action, nullptr);
}

bool FatalSignal::raisedByDaemon(const siginfo_t* info) {
    return info->si_code > 0 || info->si_pid == getpid();
}

void FatalSignal::die(int signal_number) {
    TraceLog::writeOutFromSignal();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t only_this;
    sigemptyset(&only_this);
    sigaddset(&only_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &only_this, nullptr);
    raise(signal_number);
    // Not reached: the default action of every signal that comes here ends the process.
}
