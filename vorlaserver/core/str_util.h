// Small text helpers shared by the parsers and the drive identity code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/stored_config.h"  // quote_input

namespace vorla {

// Copy of text without its trailing blanks, tabs, carriage returns and line feeds (leading ones stay).
std::string rtrim(const std::string& text);

// Appends the pieces of text separated by runs of the characters of delims to out (which is not emptied
// first); leading and trailing delimiters make no empty piece. A text with no piece at all (empty, or
// only delimiters) is appended once, unchanged.
void split_string(const std::string& text, const std::string& delims, std::vector<std::string>& out);

}  // namespace vorla
