#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/CommandLine.h"
#include "daemon/ExitRoutine.h"
#include "core/FatalSignal.h"
#include "core/KvException.h"
#include "daemon/KvMain.h"
#include "core/StopSignal.h"
#include "core/TraceLog.h"

int main(int argc, char** argv) {
    // The first trace line opens the trace file, so every start renames the previous one,
    // even when the options then turn tracing off.
    xtr_trace("QKRVMANT: -> main()");
    ProcessCommandLineArgs(argc, argv);
    StopSignal::install();
    FatalSignal::install();

    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_only, nullptr);

    if (MAKE_DAEMON && daemon(0, 0) != 0) xtr_trace("QKRVMAND: daemon() errno = %d", errno);

    korvan = std::make_unique<KvMain>();
    xtr_trace("QKRVMAND: Starting Korvan.");
    try {
        korvan->run();
    } catch (KvException&) {
        xtr_trace("QKRVMANT: <-~ main()");
        ExitRoutine(-1);
    }
    ExitRoutine(StopSignal::number());
}
