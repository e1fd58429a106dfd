#pragma once

#include <cstdint>
#include <optional>

#include "ctl/CtlOptions.h"
#include "ctl/Printer.h"
#include "ctl/Session.h"

namespace ctl {

// What every command shares: the command line, the session with the daemon and the printer,
// and the one way of asking that turns every failure into its message and exit status.
class Conversation {
  public:
    Conversation(const CtlOptions& options, Session& session, Printer& printer)
        : options(options), session(session), printer(printer) {}

    // The answer to `request` when its minor is `answer_minor`. Otherwise the problem (an
    // error answer, another answer, no answer, a closed connection) is reported, `status` is
    // set to its exit status, and nothing is returned.
    std::optional<ConsoleMessage> ask(ConsoleMessage request, uint8_t answer_minor, int& status);
    // Reports a session failure and gives its exit status.
    int failed(Session::Status status);
    // Reports an answer that is not the one expected: an error answer of the daemon, or
    // anything else; gives EXIT_DAEMON_ERROR.
    int refused(const ConsoleMessage& answer);

    const CtlOptions& options;
    Session& session;
    Printer& printer;
};

}  // namespace ctl
