#include "core/FatalSignal.h"

#include <unistd.h>

#include <initializer_list>

#include "core/TraceLog.h"

namespace {

// The handler's own stack: a fault from an overflowed stack leaves no room on that stack to
// run the handler that writes the trace out. Static, so that nothing is allocated for it.
alignas(16) unsigned char alternate_stack[64 * 1024];

}  // namespace

void FatalSignal::install() {
    stack_t handler_stack = {};
    handler_stack.ss_sp = alternate_stack;
    handler_stack.ss_size = sizeof(alternate_stack);
    const bool own_stack = sigaltstack(&handler_stack, nullptr) == 0;
    struct sigaction action = {};
    action.sa_handler = &FatalSignal::die;
    action.sa_flags = own_stack ? SA_ONSTACK : 0;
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
