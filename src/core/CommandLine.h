#pragma once

// Process-wide settings, fixed before the daemon object exists.
extern bool MAKE_DAEMON;
extern bool TRACE_ON;

// Compares every element of argv, the program name included, with the two options.
void ProcessCommandLineArgs(int argc, char** argv);
