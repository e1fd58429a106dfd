#include "daemon/ExitRoutine.h"

#include <cstdlib>

#include "core/TraceLog.h"
#include "daemon/KvMain.h"

std::unique_ptr<KvMain> korvan;

void ExitRoutine(int exit_num) {
    // Signals and fatal failures of the daemon's family both end here: either way the files
    // say that the daemon has stopped.
    if (korvan) korvan->writeStoppedFiles();
    korvan.reset();
    xtr_trace("QKRVMAND: Stopping Korvan");
    std::exit(exit_num);
}
