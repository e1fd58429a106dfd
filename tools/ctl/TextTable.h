#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ctl {

// Rows of text cells printed in columns as wide as their widest cell, two blanks apart; the
// first row is the heading. Trailing blanks are left off.
//
// A table wider than the width it is given still prints as one table: each row runs over
// several lines, the columns that do not fit on the first going to continuation lines indented
// by two blanks (the heading wraps the same way, so every column keeps its place). Columns are
// taken in order, as many on a line as fit; a cell wider than a whole line is folded onto lines
// of its own. Whatever the columns, no line is wider than the width.
class TextTable {
  public:
    // No limit: every row on one line, however wide.
    static constexpr size_t UNLIMITED = 0;
    static constexpr size_t CONTINUATION_INDENT = 2;

    explicit TextTable(std::vector<std::string> heading) { rows.push_back(std::move(heading)); }
    void add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
    std::string render(size_t width = UNLIMITED) const;

  private:
    // The columns on one line of a row: [first, last), and how far the line is indented.
    struct Band {
        size_t first;
        size_t last;
        size_t indent;
    };
    // `alone`: the columns whose cells fold, each on lines of its own.
    static std::vector<Band> bands(const std::vector<size_t>& widths,
                                   const std::vector<bool>& alone, size_t width);
    static std::string renderBand(const std::vector<std::string>& row, const Band& band,
                                  const std::vector<size_t>& widths, size_t width);

    std::vector<std::vector<std::string>> rows;
};

}  // namespace ctl
