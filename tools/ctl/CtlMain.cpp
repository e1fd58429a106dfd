/*
 * Takes one command line to one exit status in stages, each of which may return: parsing, the help
 * and version texts, the status snapshot, and last the commands that ask the daemon. Only those
 * last ones open a Session, which is joined with the options and the printer in a Conversation
 * that the command objects work through. Session, printer and conversation live on the stack of
 * run(), so nothing may hold on to them after it returns.
 */
#include "ctl/CtlMain.h"

#include <ctime>
#include <string>

#include "core/TerminalText.h"
#include "ctl/Conversation.h"
#include "ctl/CtlOptions.h"
#include "ctl/ExitStatus.h"
#include "ctl/PassThroughCommand.h"
#include "ctl/Printer.h"
#include "ctl/QueryCommands.h"
#include "ctl/Session.h"
#include "ctl/StatusCommand.h"
#include "ctl/StatusTables.h"
#include "ctl/TextTable.h"
#include "ctl/WatchCommand.h"

#ifndef KORVAN_VERSION
#define KORVAN_VERSION "unknown"
#endif

namespace ctl {

int CtlMain::run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    using Command = CtlOptions::Command;
    CtlOptions options;
    std::string error;
    if (!CtlOptions::parse(argc, argv, options, error)) {
        // The error can quote words just as they were typed, so it is escaped before it reaches
        // the terminal.
        std::fprintf(err, "korvanctl: %s (see korvanctl --help)\n",
                     TerminalText::escape(error, TerminalText::ONE_LINE).c_str());
        return EXIT_USAGE;
    }
    if (options.command == Command::HELP) {
        std::fputs(CtlOptions::usage(), out);
        return EXIT_OK;
    }
    if (options.command == Command::VERSION) {
        std::fprintf(out, "korvanctl %s\n", KORVAN_VERSION);
        return EXIT_OK;
    }
    Printer printer(out, err, options.json);
    if (options.command == Command::STATUS) {
        return StatusCommand(printer).run(
            static_cast<int64_t>(std::time(nullptr)),
            options.wide ? TextTable::UNLIMITED : StatusTables::TERMINAL_WIDTH);
    }
    Session session(options.host, options.port);
    if (!session.open(options.timeoutMs())) {
        printer.problem(session.problem());
        return EXIT_NO_DAEMON;
    }
    Conversation conversation(options, session, printer);
    QueryCommands queries(conversation);
    switch (options.command) {
        case Command::LOCAL:
        case Command::GLOBAL:
        case Command::REMOTE:
            return queries.devices();
        case Command::ADDRESSES:
            return queries.addresses();
        case Command::MTMS:
            return queries.mtms();
        case Command::WATCH:
            return WatchCommand(conversation).run();
        case Command::CSP:
        case Command::BPA:
            return PassThroughCommand(conversation).run();
        // These three have returned above; listing them keeps every command named in the switch.
        case Command::HELP:
        case Command::VERSION:
        case Command::STATUS:
            break;
    }
    return EXIT_OK;
}

}  // namespace ctl
