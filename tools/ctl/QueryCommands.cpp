/*
 * Carries out the query commands: each method has Requests build a message, passes it to the
 * conversation's ask, lets Reports turn the answer's payload into JSON and text, and hands that to
 * the printer. When ask yields no answer, the method prints no report and returns the status that
 * ask filled in. The class keeps no state besides the reference to the conversation, through which
 * it also reaches the options and the printer.
 */
#include "ctl/QueryCommands.h"

#include "ctl/ExitStatus.h"
#include "ctl/Ipv4Text.h"
#include "ctl/MessageDecoder.h"
#include "ctl/ProtocolNames.h"
#include "ctl/Reports.h"
#include "ctl/Requests.h"

namespace ctl {

namespace {

using Names = ProtocolNames;
using Lists = CtlOptions::Lists;

// Ties a command to the scope name shown in its report and to the request minors that fetch its
// two device lists.
struct Scope {
    CtlOptions::Command command;
    const char* name;
    uint8_t csps_minor;
    uint8_t bpas_minor;
};

constexpr Scope SCOPES[] = {
    {CtlOptions::Command::LOCAL, "local", Names::QUERY_CSPS_REQUEST, Names::QUERY_BPAS_REQUEST},
    {CtlOptions::Command::GLOBAL, "global", Names::QUERY_GLOBAL_CSPS_REQUEST,
     Names::QUERY_GLOBAL_BPAS_REQUEST},
    {CtlOptions::Command::REMOTE, "remote", Names::QUERY_REMOTE_CSPS_REQUEST,
     Names::QUERY_REMOTE_BPAS_REQUEST},
};

}  // namespace

int QueryCommands::devices() {
    const CtlOptions& options = talk.options;
    // A command without a row in the table falls back to the local scope.
    const Scope* scope = &SCOPES[0];
    for (const Scope& candidate : SCOPES) {
        if (candidate.command == options.command) scope = &candidate;
    }
    std::vector<Reports::VportList> lists;
    for (const bool csps : {true, false}) {
        // Asking for one kind skips the other; otherwise both lists are fetched, csps first.
        if (options.lists == (csps ? Lists::BPAS : Lists::CSPS)) continue;
        const uint8_t minor = csps ? scope->csps_minor : scope->bpas_minor;
        const ConsoleMessage request = options.console
                                           ? Requests::consoleQuery(minor, *options.console)
                                           : Requests::query(minor);
        int status = EXIT_OK;
        // The answer's minor is the request's plus one: 0x14 is answered by 0x15. A failure on the
        // second list also discards the first, because the report is made only after the loop.
        auto answer = talk.ask(request, minor + 1, status);
        if (!answer) return status;
        lists.push_back({csps ? "csps" : "bpas", Reports::vports(answer->payload)});
    }
    talk.printer.report(Reports::devices(scope->name, options.console, lists));
    return EXIT_OK;
}

int QueryCommands::addresses() {
    int status = EXIT_OK;
    auto answer = talk.ask(Requests::query(Names::QUERY_GLOBAL_IPS_REQUEST),
                           Names::QUERY_GLOBAL_IPS_REQUEST + 1, status);
    if (answer) talk.printer.report(Reports::addresses(answer->payload));
    return status;
}

int QueryCommands::mtms() {
    int status = EXIT_OK;
    uint32_t console = Ipv4Text::NO_ADDRESS;
    if (talk.options.console) {
        console = *talk.options.console;
    } else {
        // This console is the first address of the addresses answer; one without an address
        // of its own reports the all-ones address, and the daemon answers for itself then.
        auto addresses = talk.ask(Requests::query(Names::QUERY_GLOBAL_IPS_REQUEST),
                                  Names::QUERY_GLOBAL_IPS_REQUEST + 1, status);
        if (!addresses) return status;
        // An answer too short for one address word leaves NO_ADDRESS in place, and the MTMS query
        // still goes out with it.
        if (addresses->payload.size() >= 4) console = MessageDecoder::word(addresses->payload, 0);
    }
    auto answer = talk.ask(Requests::consoleQuery(Names::QUERY_TOLM_MTMS_REQUEST, console),
                           Names::QUERY_TOLM_MTMS_REQUEST + 1, status);
    if (answer)
        talk.printer.report(Reports::mtms(console, MessageDecoder::cString(answer->payload)));
    return status;
}

}  // namespace ctl
