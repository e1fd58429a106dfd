/*
 * Lays out rows of cells as aligned plain text in three passes: escape the cells, find the widest
 * cell of each column, then pad and join. Widths are counted in bytes of the escaped text.
 */
#include "ctl/TextTable.h"

#include <algorithm>

#include "core/TerminalText.h"

namespace ctl {

std::string TextTable::render() const {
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
        // Rows may differ in length; a longer row adds columns that start at width 0.
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string out;
    for (const auto& row : shown) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // In a column 5 wide, a cell of 3 bytes is followed by 5 - 3 + 2 = 4 blanks.
            if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace ctl
