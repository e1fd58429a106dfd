#include "ctl/TextFold.h"

#include <algorithm>

namespace ctl {

namespace {

bool continuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where the piece that starts `text` ends when at most `width` bytes fit: the length of the
// piece (blanks after it are skipped by the caller).
size_t pieceLength(std::string_view text, size_t width) {
    if (text.size() <= width) return text.size();
    size_t blank = std::string_view::npos;
    size_t after_mark = std::string_view::npos;
    for (size_t i = 1; i <= width && i < text.size(); ++i) {
        if (text[i] != ' ') continue;
        blank = i;
        if (text[i - 1] == ',' || text[i - 1] == ';') after_mark = i;
    }
    if (after_mark != std::string_view::npos) return after_mark;
    if (blank != std::string_view::npos) return blank;
    size_t cut = std::max<size_t>(width, 1);
    while (cut > 1 && continuationByte(text[cut])) --cut;
    return cut;
}

}  // namespace

std::vector<std::string> TextFold::pieces(std::string_view text, size_t first_width,
                                          size_t rest_width) {
    std::vector<std::string> out;
    size_t width = first_width;
    do {
        const size_t length = pieceLength(text, width);
        out.emplace_back(text.substr(0, length));
        text.remove_prefix(length);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        width = rest_width;
    } while (!text.empty());
    return out;
}

std::string TextFold::lines(std::string_view text, size_t width, size_t indent) {
    const size_t rest = width > indent ? width - indent : 1;
    std::string out;
    bool first = true;
    for (const std::string& piece : pieces(text, width, rest)) {
        if (!first) out.append(indent, ' ');
        out += piece + "\n";
        first = false;
    }
    return out;
}

}  // namespace ctl
