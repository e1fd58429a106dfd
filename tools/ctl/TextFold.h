#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ctl {

// A line of text cut into pieces that fit a width, for a terminal of 80 columns. A piece ends
// after ", " or "; " where one fits (the status line's parts stay whole), else at a blank, else
// it is cut where the width ends, never inside a UTF-8 character. Widths count bytes: a
// character takes at most as many columns as it has bytes, so no piece is wider than counted.
class TextFold {
  public:
    // The pieces of `text`: the first at most `first_width` bytes, each further one at most
    // `rest_width`; breaking blanks are left off. An empty text is one empty piece.
    static std::vector<std::string> pieces(std::string_view text, size_t first_width,
                                           size_t rest_width);
    // `text` as lines of at most `width`, the further lines indented by `indent` blanks; every
    // line ends in a line end.
    static std::string lines(std::string_view text, size_t width, size_t indent);
};

}  // namespace ctl
