#pragma once

#include <memory>

class KvMain;

// The one daemon object, set by main once it is built and destroyed by ExitRoutine.
extern std::unique_ptr<KvMain> korvan;

// Writes the daemon's status files a last time, destroys the daemon object (which deletes
// every client), writes the stopping line and ends the process with `exit_num`. Runs at most
// once; never returns.
[[noreturn]] void ExitRoutine(int exit_num);
