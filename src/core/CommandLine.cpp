#include "core/CommandLine.h"

#include <cstring>

bool MAKE_DAEMON = false;
bool TRACE_ON = true;

void ProcessCommandLineArgs(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--make-daemon") == 0) MAKE_DAEMON = true;
        if (std::strcmp(argv[i], "--trace-off") == 0) TRACE_ON = false;
    }
}
