#pragma once

namespace ctl {

// korvanctl's exit statuses; the usage text and the manual page list them.
enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_DAEMON_ERROR = 1,  // the daemon answered with an error code
    EXIT_USAGE = 2,         // wrong command line
    EXIT_NO_ANSWER = 3,     // connected, but no answer in time or the connection closed
    EXIT_NO_DAEMON = 4,     // cannot connect
};

}  // namespace ctl
