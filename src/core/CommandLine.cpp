/*
 * Scans argv for whole words in two separate passes: one moves the process-wide flags away from
 * their defaults, the other picks a single action and changes nothing. Neither reports a word it
 * does not know, and repeating an option has no further effect.
 */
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

CommandLineAction requestedAction(int argc, char** argv) {
    bool version = false;
    bool check = false;
    for (int i = 0; i < argc; ++i) {
        // Only this option may return from inside the loop. The other two are just noted, because
        // a later word can still outrank them: "--check-config --version" gives PRINT_VERSION.
        if (std::strcmp(argv[i], "--help") == 0) return CommandLineAction::PRINT_USAGE;
        if (std::strcmp(argv[i], "--version") == 0) version = true;
        if (std::strcmp(argv[i], "--check-config") == 0) check = true;
    }
    if (version) return CommandLineAction::PRINT_VERSION;
    return check ? CommandLineAction::CHECK_CONFIG : CommandLineAction::RUN_DAEMON;
}

const char* usageText() {
    // A raw literal keeps line breaks and spacing as typed, and ends at the first closing
    // parenthesis followed by a double quote, so the text must not contain that pair.
    return R"(Usage: korvan [--make-daemon] [--trace-off]
       korvan --check-config | --help | --version

The gateway between a management console's applications and the service processors and
power controllers on its serial lines. It listens on 8877 (console applications), 9734 (the
CIM side) and 8899 (peer consoles), reads its settings from /opt/qorv/data and traces to
/var/qorv/log/korvan.trace; KORVAN_ROOT, when set, prefixes every one of these paths.

  --make-daemon    detach from the terminal (not under systemd)
  --trace-off      write only the first trace line
  --check-config   read the configuration files as the daemon would, print the settings in
                   effect and every word ignored with the reason; exit 0 when nothing was
                   ignored or doubtful, 1 otherwise. Binds nothing, opens no line, writes no
                   trace.
  --help           this text
  --version        the version

Any other argument is ignored without a word, and the daemon starts: -h, a misspelt
option such as --check-conf and a stray word all run the full daemon. See korvan(8).
)";
}
