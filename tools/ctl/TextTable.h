#pragma once

#include <string>
#include <vector>

namespace ctl {

// Rows of text cells printed in columns as wide as their widest cell, two blanks apart; the
// first row is the heading. Trailing blanks are left off.
class TextTable {
  public:
    explicit TextTable(std::vector<std::string> heading) { rows.push_back(std::move(heading)); }
    void add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
    std::string render() const;

  private:
    std::vector<std::vector<std::string>> rows;
};

}  // namespace ctl
