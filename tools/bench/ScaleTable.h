#pragma once

#include <cstdio>
#include <string>
#include <vector>

// A table of figures against a scale (lines on a console, consoles in a network): one row per
// step of the scale, printed in Markdown under its title.
class ScaleTable {
  public:
    ScaleTable(std::string title, std::vector<std::string> columns);

    void addRow(std::vector<std::string> cells);
    void print(FILE* out) const;

    // `value` with `decimals` digits after the point.
    static std::string number(double value, int decimals);
    // "<value> (<= limit met)" or "... MISSED", for a cell that holds a target.
    static std::string against(const std::string& value, const std::string& target, bool met);

  private:
    std::string title;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};
