#pragma once

#include <string>
#include <string_view>

// Text from a device, a peer, a file or the environment made safe to print on a terminal: the
// C0 controls and DEL become "\xNN", and so do the C1 controls (U+0080 to U+009F), which reach
// a terminal as a lone byte "\xNN" or as their UTF-8 form, shown "\u00NN". Everything else,
// other UTF-8 text included, is left as it is; the text is otherwise not checked.
class TerminalText {
  public:
    enum Layout {
        // Tabs and line ends are kept: the text may run over lines.
        KEEP_LAYOUT,
        // Tabs and line ends are escaped as well: one cell of a table, one word.
        ONE_LINE,
    };

    static std::string escape(std::string_view text, Layout layout = KEEP_LAYOUT);
};
