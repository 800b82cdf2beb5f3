// The bordered table of the list and describe commands.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vorla::ctl {

// One cell: its text and whether it is right-aligned. The factories give each value kind its form.
struct Cell {
  std::string text;
  bool right = false;

  static Cell Text(std::string s) { return {std::move(s), false}; }
  static Cell Int(int64_t v);  // right-aligned; 1000 or more shortened: 12345 -> "12.3K"
  static Cell Uint(uint64_t v) { return {std::to_string(v), false}; }
  static Cell Bool(bool v) { return {v ? "Yes" : "No", false}; }
  static Cell Float(double v);  // two decimals, right-aligned
};

using Row = std::vector<Cell>;

// Writes the table: headers in upper case with "_" and "." made blanks, the row count after the first
// header when there are more than three rows, a rule under the header and, with `row_lines`, between rows.
// Cell texts longer than `limit` (0: no limit) wrap at blanks; a word is never split.
void PrintTable(std::ostream& out, const std::vector<std::string>& headers, const std::vector<Row>& rows,
                size_t limit = 0, bool row_lines = false);

// Number of code points of a UTF-8 text (its width on a terminal for the texts shown here).
size_t DisplayWidth(const std::string& s);

}  // namespace vorla::ctl
