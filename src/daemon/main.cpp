#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "core/CommandLine.h"
#include "core/FatalSignal.h"
#include "core/InheritedSockets.h"
#include "core/KvException.h"
#include "core/RootPath.h"
#include "core/ServiceNotifier.h"
#include "core/StopSignal.h"
#include "core/TraceLog.h"
#include "daemon/ConfigCheck.h"
#include "daemon/ExitRoutine.h"
#include "daemon/KvMain.h"
#include "daemon/StartupReport.h"

#ifndef KORVAN_VERSION
#define KORVAN_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    // These answer and exit before the first trace line, which would start a new trace file
    // and move a running daemon's trace aside.
    switch (requestedAction(argc, argv)) {
        case CommandLineAction::PRINT_USAGE:
            std::fputs(usageText(), stdout);
            return 0;
        case CommandLineAction::PRINT_VERSION:
            std::printf("korvan %s\n", KORVAN_VERSION);
            return 0;
        case CommandLineAction::CHECK_CONFIG:
            RootPath::makeAbsolute();
            TRACE_ON = false;
            return ConfigCheck::run(stdout);
        case CommandLineAction::RUN_DAEMON:
            break;
    }
    RootPath::makeAbsolute();
    // Before the daemon opens any descriptor (the trace file comes with the first trace line),
    // so that the descriptors looked at are only those the service manager handed over, and
    // while the process is still the one it started (detaching forks).
    InheritedSockets inherited_sockets = InheritedSockets::fromEnvironment(
        {KvMain::LCED_PORT, KvMain::KV_PORT, KvMain::GLOBAL_PORT});

    // The first trace line opens the trace file, so every start renames the previous one,
    // even when the options then turn tracing off.
    xtr_trace("QKRVMANT: -> main()");
    ProcessCommandLineArgs(argc, argv);
    inherited_sockets.report();
    ServiceNotifier service_notifier = ServiceNotifier::fromEnvironment();
    StopSignal::install();
    FatalSignal::install();

    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_only, nullptr);

    bool detached = false;
    if (MAKE_DAEMON) {
        if (daemon(0, 0) != 0) {
            xtr_trace("QKRVMAND: daemon() errno = %d", errno);
        } else {
            detached = true;
        }
    }
    // Detached, standard error is /dev/null; in the foreground (under systemd, the journal)
    // start-up says what it did there.
    StartupReport::enable(!detached);

    korvan = std::make_unique<KvMain>();
    korvan->superviseWith(std::move(service_notifier), std::move(inherited_sockets));
    xtr_trace("QKRVMAND: Starting Korvan.");
    try {
        korvan->run();
    } catch (KvException&) {
        xtr_trace("QKRVMANT: <-~ main()");
        ExitRoutine(-1);
    }
    ExitRoutine(StopSignal::number());
}
