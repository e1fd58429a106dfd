#include "ctl/PassThroughCommand.h"

#include "ctl/ExitStatus.h"
#include "ctl/MessageDecoder.h"
#include "ctl/ProtocolNames.h"
#include "ctl/Requests.h"

namespace ctl {

int PassThroughCommand::run() {
    const CtlOptions& options = talk.options;
    const ConsoleMessage request =
        options.command == CtlOptions::Command::CSP
            ? Requests::csp(options.vport, options.packet)
            : Requests::bpa(options.vport, options.cage, options.with_data, options.packet);
    int status = EXIT_OK;
    // A service processor's answer is the request's minor + 1; the daemon answers both kinds
    // of power-controller request with BPA_DATA_RESPONSE.
    const uint8_t answer_minor = options.command == CtlOptions::Command::CSP
                                     ? static_cast<uint8_t>(request.minor + 1)
                                     : ProtocolNames::BPA_DATA_RESPONSE;
    auto answer = talk.ask(request, answer_minor, status);
    if (answer) talk.printer.report(MessageDecoder::decode(*answer));
    return status;
}

}  // namespace ctl
