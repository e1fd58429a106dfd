#include <cstdio>
#include <exception>
#include <string>

#include "core/TerminalText.h"
#include "sim/SimOptions.h"
#include "sim/Simulator.h"

// korvan-sim: a service processor or power controller on pseudo-terminals, driven by commands
// on standard input. See korvan-sim.md.
int main(int argc, char** argv) {
    Simulator::guardStandardDescriptors();
    SimOptions options;
    std::string error;
    if (!SimOptions::parse(argc, argv, options, error)) {
        std::fprintf(stderr, "korvan-sim: %s (see korvan-sim --help)\n",
                     TerminalText::escape(error, TerminalText::ONE_LINE).c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(SimOptions::usage(), stdout);
        return 0;
    }
    try {
        Simulator simulator(options);
        simulator.announce();
        simulator.run();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "korvan-sim: %s\n",
                     TerminalText::escape(failure.what(), TerminalText::ONE_LINE).c_str());
        return 1;
    }
    return 0;
}
