/*
 * Ends the process in order: daemon destroyed, stop traced, then std::exit.
 */
#include "daemon/ExitRoutine.h"

#include <cstdlib>

#include "core/TraceLog.h"
#include "daemon/KvMain.h"

std::unique_ptr<KvMain> korvan;

void ExitRoutine(int exit_num) {
    korvan.reset();
    xtr_trace("QKRVMAND: Stopping Korvan");
    std::exit(exit_num);
}
