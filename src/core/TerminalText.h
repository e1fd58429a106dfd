#pragma once

#include <string>
#include <string_view>

// Text from a device, a peer, a file or the environment made safe to print on a terminal: the
// C0 controls and DEL become "\xNN", and so do the C1 controls (U+0080 to U+009F), which reach
// a terminal as a lone byte "\xNN" or as their UTF-8 form, shown "\u00NN", and every byte that
// is not part of well-formed UTF-8 (a Latin-1 letter, a cut or overlong sequence), so that a
// terminal never has to guess what it means. Other UTF-8 text is left as it is. A backslash
// stays as it is, so that escaping twice changes nothing.
class TerminalText {
  public:
    enum Layout {
        // Tabs and line ends are kept: for the program's own text, whose line breaks are its
        // layout, with every part from outside escaped ONE_LINE before it was put in.
        KEEP_LAYOUT,
        // Tabs and line ends are escaped as well: anything from outside, a line of a report,
        // one cell of a table, one word; it can never make or move a line.
        ONE_LINE,
    };

    static std::string escape(std::string_view text, Layout layout = KEEP_LAYOUT);
};
