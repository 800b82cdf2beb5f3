// Names of the cases of parameterised tests: a case's own text with each run of characters other than
// letters and digits made one "_" ("raid5 rescue, two out" -> "raid5_rescue_two_out"). Test names then stay
// the same from build to build and can be picked with `ctest -R` or --gtest_filter.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace vorla {

inline std::string param_test_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    else if (out.empty() || out.back() != '_') out += '_';  // a run of other characters makes one "_"
  }
  return out.empty() ? std::string("_") : out;
}

}  // namespace vorla
