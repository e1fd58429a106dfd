/*
 * Collects rows of ready-made text cells and writes them as one Markdown table. The static helpers
 * only build cell text; judging a target is left to the caller, who passes the verdict in.
 */
#include "bench/ScaleTable.h"

ScaleTable::ScaleTable(std::string title, std::vector<std::string> columns)
    : title(std::move(title)), columns(std::move(columns)) {}

void ScaleTable::addRow(std::vector<std::string> cells) {
    rows.push_back(std::move(cells));
}

std::string ScaleTable::number(double value, int decimals) {
    char text[64];
    // The precision comes from the argument: 3.14159 with 2 decimals gives "3.14".
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string ScaleTable::against(const std::string& value, const std::string& target, bool met) {
    return value + " (" + target + (met ? " met)" : " MISSED)");
}

void ScaleTable::print(FILE* out) const {
    std::fprintf(out, "\n%s\n\n|", title.c_str());
    for (const std::string& column : columns) std::fprintf(out, " %s |", column.c_str());
    std::fprintf(out, "\n|");
    // The divider follows the number of columns, while rows are printed as given, so each row
    // needs one cell per column.
    for (size_t i = 0; i < columns.size(); ++i) std::fprintf(out, "---|");
    std::fprintf(out, "\n");
    for (const auto& row : rows) {
        std::fprintf(out, "|");
        for (const std::string& cell : row) std::fprintf(out, " %s |", cell.c_str());
        std::fprintf(out, "\n");
    }
}
