#include "ctl/Printer.h"

#include "core/TerminalText.h"

namespace ctl {

void Printer::report(const Decoded& decoded) {
    // JSON escapes every control itself; the text's line breaks are korvanctl's own, as every
    // part from outside was escaped to one line where it was put in.
    const std::string line = json ? decoded.json.dump() : TerminalText::escape(decoded.text);
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

void Printer::problem(const std::string& line) {
    std::fprintf(err, "korvanctl: %s\n",
                 TerminalText::escape(line, TerminalText::ONE_LINE).c_str());
    std::fflush(err);
}

void Printer::daemonError(const Decoded& decoded) {
    if (json) report(decoded);
    // The text of an error answer is one line: name, vport, error code.
    problem("the daemon answered " + decoded.text);
}

}  // namespace ctl
