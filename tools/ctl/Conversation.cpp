/*
 * Sends one request through the session and sorts the outcome into a wanted answer or a reported
 * problem with its exit status. ask passes a session status other than OK to failed and an answer
 * of another kind to refused. Both print through the shared printer, so a caller that gets nothing
 * back has its exit status ready and needs no message of its own.
 */
#include "ctl/Conversation.h"

#include <cstdio>

#include "ctl/ExitStatus.h"
#include "ctl/MessageDecoder.h"
#include "ctl/ProtocolNames.h"

namespace ctl {

std::optional<ConsoleMessage> Conversation::ask(ConsoleMessage request, uint8_t answer_minor,
                                                int& status) {
    ConsoleMessage answer;
    const Session::Status outcome = session.ask(request, options.timeoutMs(), answer);
    if (outcome != Session::Status::OK) {
        status = failed(outcome);
        return std::nullopt;
    }
    // The answer must carry the request's major and the minor the caller named; its payload is not
    // looked at here.
    if (answer.major != request.major || answer.minor != answer_minor) {
        status = refused(answer);
        return std::nullopt;
    }
    status = EXIT_OK;
    return answer;
}

int Conversation::failed(Session::Status status) {
    switch (status) {
        case Session::Status::OK:
            return EXIT_OK;
        case Session::Status::NO_DAEMON:
            printer.problem(session.problem());
            return EXIT_NO_DAEMON;
        case Session::Status::NO_ANSWER: {
            char seconds[32];
            // %g drops trailing zeros: 65000 ms prints as 65 and 1500 ms as 1.5.
            std::snprintf(seconds, sizeof(seconds), "%g", options.timeoutMs() / 1000.0);
            printer.problem(session.problem() + " within " + seconds + " s");
            return EXIT_NO_ANSWER;
        }
        case Session::Status::CLOSED:
        case Session::Status::INTERRUPTED:
            printer.problem(session.problem());
            return EXIT_NO_ANSWER;
    }
    return EXIT_NO_ANSWER;
}

int Conversation::refused(const ConsoleMessage& answer) {
    const Decoded decoded = MessageDecoder::decode(answer);
    const bool error =
        answer.major == ProtocolNames::KV_ERROR ||
        ProtocolNames::minorKind(answer.major, answer.minor) == ProtocolNames::MinorKind::FAILURE;
    if (error) {
        printer.daemonError(decoded);
    } else {
        printer.problem("unexpected answer " + decoded.text);
    }
    return EXIT_DAEMON_ERROR;
}

}  // namespace ctl
