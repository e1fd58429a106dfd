#include "bench/PacedDevice.h"

#include <termios.h>

#include "bench/PacedLoop.h"

PacedDevice::PacedDevice(const std::vector<std::string>& link_paths) {
    std::vector<int> masters;
    for (const std::string& link_path : link_paths) {
        terms.push_back(TermLine::openPty(B19200));
        masters.push_back(terms.back()->fd());
        if (!link_path.empty()) {
            links.push_back(std::make_unique<SymLink>(link_path, terms.back()->path()));
        }
    }
    // The serving process inherits the slaves held open here, so no master reads as hung up
    // while a daemon has its line closed.
    process = std::make_unique<ChildProcess>([masters] { return PacedLoop::serve(masters); });
}
