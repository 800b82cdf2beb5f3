// Bordered table printer: "│" between cells, rules of "─", widths counted in code points.
#include "vorlactl/internal/vloutput/table.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace vorla::ctl {

// Prints rows of cells as a bordered text table. Cells arrive with finished text and an alignment
// mark; PrintTable first wraps them all and finds the column widths, and writes output after that,
// because the widest line of a column decides its padding. Widths are measured with DisplayWidth
// rather than in bytes, so multi-byte characters keep the borders aligned.
Cell Cell::Int(int64_t v) {
  if (v < 1000) return {std::to_string(v), true};
  static const char* kSuffix[] = {"K", "M", "B", "T"};
  int rank = 0;
  int64_t unit = 1000;
  // The cap at rank 3 keeps the suffix index inside the table, so larger values just grow their
  // lead, as in "5000.0T". 1234567 stops at unit 1000000 and gives "1.2M".
  while (rank < 3 && v / unit >= 1000) {
    unit *= 1000;
    ++rank;
  }
  const int64_t lead = v / unit;
  // The decimal digit is cut off, not rounded: 1999 gives "1.9K".
  const int64_t next = (v % unit) / (unit / 10);
  return {fmt::format("{}.{}{}", lead, next, kSuffix[rank]), true};
}

Cell Cell::Float(double v) { return {fmt::format("{:.2f}", v), true}; }

size_t DisplayWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a character counts once,
    // at its lead byte.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

namespace {

// Splits a cell text into lines no longer than `limit` at blanks; longer words stand alone on a line.
std::vector<std::string> Wrap(const std::string& text, size_t limit) {
  if (limit == 0 || DisplayWidth(text) <= limit) return {text};
  std::vector<std::string> lines;
  std::string line;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(pos, end - pos);
    // The extra 1 is the joining blank. With limit 5, "ab cd ef" becomes "ab cd" and "ef".
    if (!line.empty() && DisplayWidth(line) + 1 + DisplayWidth(word) > limit) {
      lines.push_back(line);
      line.clear();
    }
    line += line.empty() ? word : " " + word;
    pos = end + 1;
  }
  lines.push_back(line);
  return lines;
}

std::string Header(const std::string& h) {
  std::string s = h;
  for (char& c : s) {
    if (c == '_' || c == '.') c = ' ';
    // toupper needs a value in the unsigned char range; a negative char would be undefined
    // behaviour.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string Pad(const std::string& s, size_t width, bool right) {
  const size_t w = DisplayWidth(s);
  // The comparison prevents the unsigned subtraction from wrapping when the text is already wider
  // than the column.
  const std::string fill(w < width ? width - w : 0, ' ');
  return right ? fill + s : s + fill;
}

}  // namespace

void PrintTable(std::ostream& out, const std::vector<std::string>& headers, const std::vector<Row>& rows,
                size_t limit, bool row_lines) {
  std::vector<std::string> head;
  for (const auto& h : headers) head.push_back(Header(h));
  // The count is added before the widths are taken, so the first column makes room for it.
  if (rows.size() > 3 && !head.empty()) head[0] += fmt::format(" ({})", rows.size());

  // Each row becomes a block of lines: cells wrapped, every cell padded to the same number of lines.
  using Block = std::vector<std::vector<std::string>>;  // [column][line]
  std::vector<Block> blocks;
  std::vector<size_t> width(head.size(), 0);
  for (size_t c = 0; c < head.size(); ++c) width[c] = DisplayWidth(head[c]);
  for (const auto& row : rows) {
    Block b(head.size());
    for (size_t c = 0; c < head.size(); ++c) {
      // A row shorter than the headers gets empty cells; cells beyond the last header are dropped.
      b[c] = c < row.size() ? Wrap(row[c].text, limit) : std::vector<std::string>{""};
      for (const auto& l : b[c]) width[c] = std::max(width[c], DisplayWidth(l));
    }
    blocks.push_back(std::move(b));
  }

  std::string rule = "│";
  for (size_t w : width) {
    // The 2 covers the blank on either side of a cell's text.
    for (size_t i = 0; i < w + 2; ++i) rule += "─";
    rule += "│";
  }
  rule += "\n";

  out << rule;
  std::string line = "│";
  for (size_t c = 0; c < head.size(); ++c) line += " " + Pad(head[c], width[c], false) + " │";
  out << line << "\n" << rule;
  for (size_t r = 0; r < blocks.size(); ++r) {
    if (r > 0 && row_lines) out << rule;
    size_t height = 1;
    for (const auto& cell : blocks[r]) height = std::max(height, cell.size());
    for (size_t l = 0; l < height; ++l) {
      line = "│";
      for (size_t c = 0; c < head.size(); ++c) {
        const std::string text = l < blocks[r][c].size() ? blocks[r][c][l] : "";
        // Blocks keep just the text, so alignment comes from the source row; blocks and rows must
        // stay in the same order.
        const bool right = c < rows[r].size() && rows[r][c].right;
        line += " " + Pad(text, width[c], right) + " │";
      }
      out << line << "\n";
    }
  }
  out << rule;
  out.flush();
}

}  // namespace vorla::ctl
