#pragma once

#include <string>
#include <vector>

// The bench's command line.
struct BenchOptions {
    double seconds = 3.0;   // measured time of each figure, shared out over the rounds
    int rounds = 3;         // the figures of a comparison are measured in turns, this many
    int connections = 500;  // idle console connections for the memory figure
    std::string korvan;     // the daemon; by default ../korvan from the bench's directory
    std::string only;       // one part alone: queries, pass-through, peer, memory, lines, mesh
    std::vector<int> lines = {8, 32, 64};           // serial lines of the line scale run
    std::vector<int> consoles = {2, 4, 8, 16, 32};  // network sizes of the mesh run
    std::string plot_dir;  // where the scale runs draw their curves; empty: nothing drawn
    bool help = false;

    static bool parse(int argc, char** argv, BenchOptions& options, std::string& error);
    static const char* usage();
    // The bench's own time limit for these options, in seconds.
    unsigned int timeLimit() const;
};
