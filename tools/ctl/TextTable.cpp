#include "ctl/TextTable.h"

#include <algorithm>

#include "core/TerminalText.h"
#include "ctl/TextFold.h"

namespace ctl {

namespace {

constexpr size_t GAP = 2;

void trimEnd(std::string& line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
}

}  // namespace

std::vector<TextTable::Band> TextTable::bands(const std::vector<size_t>& widths,
                                              const std::vector<bool>& alone, size_t width) {
    std::vector<Band> out;
    size_t used = 0;
    for (size_t column = 0; column < widths.size(); ++column) {
        const bool fits = !out.empty() && !alone[column] && !alone[column - 1] &&
                          used + GAP + widths[column] <= width;
        if (width == UNLIMITED || fits) {
            if (out.empty()) out.push_back({column, column, 0});
            out.back().last = column + 1;
            used += GAP + widths[column];
            continue;
        }
        const size_t indent = out.empty() ? 0 : CONTINUATION_INDENT;
        out.push_back({column, column + 1, indent});
        used = indent + widths[column];
    }
    return out;
}

std::string TextTable::renderBand(const std::vector<std::string>& row, const Band& band,
                                  const std::vector<size_t>& widths, size_t width) {
    const size_t room = width == UNLIMITED    ? UNLIMITED
                        : width > band.indent ? width - band.indent
                                              : 1;
    // A column alone on its line may hold a cell wider than the line: it is folded onto lines
    // of its own, each indented as the band is.
    if (band.last - band.first == 1 && room != UNLIMITED && band.first < row.size() &&
        row[band.first].size() > room) {
        std::string out;
        for (const std::string& piece : TextFold::pieces(row[band.first], room, room)) {
            out += std::string(band.indent, ' ') + piece + "\n";
        }
        return out;
    }
    std::string line(band.indent, ' ');
    for (size_t column = band.first; column < band.last && column < row.size(); ++column) {
        line += row[column];
        const size_t pad =
            widths[column] > row[column].size() ? widths[column] - row[column].size() : 0;
        if (column + 1 < band.last) line.append(pad + GAP, ' ');
    }
    trimEnd(line);
    // A continuation line with nothing in it is left out; the first line of a row never is.
    if (band.indent > 0 && line.empty()) return "";
    return line + "\n";
}

std::string TextTable::render(size_t width) const {
    // Cells are escaped before they are measured, so that an escaped control keeps the columns.
    std::vector<std::vector<std::string>> shown;
    for (const auto& row : rows) {
        std::vector<std::string>& cells = shown.emplace_back();
        for (const std::string& cell : row) {
            cells.push_back(TerminalText::escape(cell, TerminalText::ONE_LINE));
        }
    }
    std::vector<size_t> widths;
    for (const auto& row : shown) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    // A column wider than a continuation line is as wide as the line; its wider cells fold.
    std::vector<bool> alone(widths.size(), false);
    if (width != UNLIMITED) {
        const size_t line = width > CONTINUATION_INDENT ? width - CONTINUATION_INDENT : 1;
        for (size_t i = 0; i < widths.size(); ++i) {
            alone[i] = widths[i] > line;
            widths[i] = std::min(widths[i], line);
        }
    }
    const std::vector<Band> layout = bands(widths, alone, width);
    std::string out;
    for (const auto& row : shown) {
        for (const Band& band : layout) out += renderBand(row, band, widths, width);
    }
    return out;
}

}  // namespace ctl
