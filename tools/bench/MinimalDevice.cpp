#include "bench/MinimalDevice.h"

#include <termios.h>

#include "bench/DeviceLoop.h"

MinimalDevice::MinimalDevice(const std::string& link_path) : term(TermLine::openPty(B19200)) {
    if (!link_path.empty()) link = std::make_unique<SymLink>(link_path, term->path());
    // The serving process inherits the slave that the pseudo-terminal holds open as well, so
    // the master never reads as hung up while the daemon has the line closed.
    const int master = term->fd();
    process = std::make_unique<ChildProcess>([master] { return DeviceLoop::serve(master); });
}
