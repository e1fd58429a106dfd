#pragma once

// Process-wide settings, fixed before the daemon object exists.
extern bool MAKE_DAEMON;
extern bool TRACE_ON;

// Compares every element of argv, the program name included, with the two options.
void ProcessCommandLineArgs(int argc, char** argv);

// What the command line asks for besides running the daemon. Arguments are compared as whole,
// case-sensitive words, like the two options; every other argument is ignored.
enum class CommandLineAction { RUN_DAEMON, PRINT_USAGE, PRINT_VERSION, CHECK_CONFIG };

// --help wins over --version, which wins over --check-config.
CommandLineAction requestedAction(int argc, char** argv);

// The short usage that --help prints.
const char* usageText();
