// korvanctl's tables and lines fit a terminal of 80 columns: wide tables run over
// continuation lines as one table, long lines fold, and nothing is lost on the way.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ctl/TextFold.h"
#include "ctl/TextTable.h"

namespace {

using ctl::TextFold;
using ctl::TextTable;

// Gives the lines without their line ends, so that their size can be compared with the width
// directly.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct TableCase {
    const char* name;
    std::vector<std::vector<std::string>> rows;  // the heading first
    size_t width;
    // The whole output, with a line end after each line, the last one included.
    const char* shown;
};

class TableLayout : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableLayout, RowsRunOverContinuationLinesAsOneTable) {
    const TableCase& c = GetParam();
    // The heading goes to the constructor and the other rows to add(), so the loop starts at 1. A
    // case must therefore have at least a heading.
    TextTable table(c.rows.front());
    for (size_t i = 1; i < c.rows.size(); ++i) table.add(c.rows[i]);
    const std::string shown = table.render(c.width);
    EXPECT_EQ(shown, c.shown);
    for (const std::string& line : linesOf(shown)) {
        // UNLIMITED is no width to measure against, so only the exact output and the line ends are
        // checked then.
        if (c.width != TextTable::UNLIMITED) {
            EXPECT_LE(line.size(), c.width) << line;
        }
        // Padding must not remain at the end of a line. The test for an empty line comes first
        // because back() needs at least one character.
        EXPECT_TRUE(line.empty() || line.back() != ' ') << "'" << line << "'";
    }
}

// Columns are as wide as their widest cell and stand two blanks apart: 4 + 2 + 4 fits a width of
// 10, while "bbbbb" makes 11 and moves its column to a continuation line, indented by two. At
// width 16, NAME and ONE take 10 + 2 + 3 = 15; TWO and THREE take 2 + 3 + 2 + 5 = 12, and FOUR
// would make 18. An escape byte counts as the four characters shown for it, so "x\x1b" takes 5 and
// the row exactly 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableLayout,
    ::testing::Values(TableCase{"a table that fits is one line a row",
                                {{"A", "BB", "C"}, {"aaa", "b", "c"}},
                                20,
                                "A    BB  C\n"
                                "aaa  b   c\n"},
                      TableCase{"exactly as wide as the width still fits",
                                {{"AAAA", "BBBB"}, {"a", "b"}},
                                10,
                                "AAAA  BBBB\n"
                                "a     b\n"},
                      TableCase{"one column more than fits goes to a continuation line",
                                {{"AAAA", "BBBB"}, {"a", "bbbbb"}},
                                10,
                                "AAAA\n"
                                "  BBBB\n"
                                "a\n"
                                "  bbbbb\n"},
                      TableCase{"as many columns on a continuation line as fit, in order",
                                {{"NAME", "ONE", "TWO", "THREE", "FOUR"},
                                 {"first-name", "1", "2", "3", "4"},
                                 {"x", "11", "22", "33", "44"}},
                                16,
                                "NAME        ONE\n"
                                "  TWO  THREE\n"
                                "  FOUR\n"
                                "first-name  1\n"
                                "  2    3\n"
                                "  4\n"
                                "x           11\n"
                                "  22   33\n"
                                "  44\n"},
                      TableCase{
                          "a cell wider than a line folds on lines of its own",
                          {{"PATH", "N"}, {"/dev/serial/by-id/usb-one", "1"}, {"/dev/x", "2"}},
                          12,
                          "PATH\n"
                          "  N\n"
                          "/dev/serial/\n"
                          "by-id/usb-on\n"
                          "e\n"
                          "  1\n"
                          "/dev/x\n"
                          "  2\n"},
                      TableCase{"a folding cell keeps its line even beside an empty column",
                                {{"PATH", ""}, {"/dev/serial/by-id/usb-one", ""}},
                                12,
                                "PATH\n"
                                "/dev/serial/\n"
                                "by-id/usb-on\n"
                                "e\n"},
                      TableCase{"a wide cell after the first column folds indented",
                                {{"N", "TEXT"}, {"1", "some words, and more words"}},
                                14,
                                "N\n"
                                "  TEXT\n"
                                "1\n"
                                "  some words,\n"
                                "  and more\n"
                                "  words\n"},
                      TableCase{"an empty continuation line is left out",
                                {{"AAAA", "B"}, {"aaaa", ""}},
                                6,
                                "AAAA\n"
                                "  B\n"
                                "aaaa\n"},
                      TableCase{"a control byte is measured as it is shown",
                                {{"A", "B"}, {"x\x1b", "y"}},
                                8,
                                "A      B\n"
                                "x\\x1b  y\n"},
                      TableCase{"unlimited keeps every row on one line",
                                {{"AAAA", "BBBB"}, {"a", "bbbbb"}},
                                TextTable::UNLIMITED,
                                "AAAA  BBBB\n"
                                "a     bbbbb\n"}),
    [](const auto& info) {
        // Works on a copy, as the name in the case is a constant text that also serves as its
        // description.
        std::string name = info.param.name;
        for (char& c : name) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char may have.
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

struct FoldCase {
    const char* name;
    std::string text;
    size_t width;
    // The pieces without line ends or indentation, and without the blank at which the text was
    // broken.
    std::vector<std::string> pieces;
};

class LineFolding : public ::testing::TestWithParam<FoldCase> {};

TEST_P(LineFolding, PiecesFitAndKeepEveryWord) {
    const FoldCase& c = GetParam();
    // Both width arguments get the same value, so no case here depends on a difference between
    // them.
    EXPECT_EQ(TextFold::pieces(c.text, c.width, c.width), c.pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineFolding,
    ::testing::Values(
        FoldCase{"short text is one piece", "a b", 10, {"a b"}},
        FoldCase{"empty text is one empty piece", "", 10, {""}},
        FoldCase{"breaks after a comma rather than at the last blank",
                 "up 2h, console 10.0.0.5 now",
                 24,
                 {"up 2h,", "console 10.0.0.5 now"}},
        FoldCase{"breaks after a semicolon", "pid 9; trace on", 12, {"pid 9;", "trace on"}},
        FoldCase{"without a mark, at the last blank", "aaa bbb ccc", 9, {"aaa bbb", "ccc"}},
        FoldCase{"a word wider than the line is cut", "abcdefgh", 3, {"abc", "def", "gh"}},
        FoldCase{"a cut never splits a character",
                 "a\xC3\xA9\xC3\xA9",
                 2,
                 {"a", "\xC3\xA9", "\xC3\xA9"}}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            // Blanks become underscores here, as the name of a test may not contain them.
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(LineFolding, FurtherLinesAreIndented) {
    // The first line is exactly full: "requests: a 1," has 14 characters. The next one starts with
    // the two blanks asked for, which leaves 12 for text, and "b 2, c 3" takes 8 of them. Each
    // line, the last included, gets a line end.
    EXPECT_EQ(TextFold::lines("requests: a 1, b 2, c 3", 14, 2),
              "requests: a 1,\n"
              "  b 2, c 3\n");
}

}  // namespace
