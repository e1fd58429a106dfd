#include "ctl/PassThroughCommand.h"

#include "ctl/ExitStatus.h"
#include "ctl/MessageDecoder.h"
#include "ctl/Requests.h"

namespace ctl {

int PassThroughCommand::run() {
    const CtlOptions& options = talk.options;
    const ConsoleMessage request =
        options.command == CtlOptions::Command::CSP
            ? Requests::csp(options.vport, options.packet)
            : Requests::bpa(options.vport, options.cage, options.with_data, options.packet);
    int status = EXIT_OK;
    // Every pass-through answer is the request's minor + 1.
    auto answer = talk.ask(request, request.minor + 1, status);
    if (answer) talk.printer.report(MessageDecoder::decode(*answer));
    return status;
}

}  // namespace ctl
