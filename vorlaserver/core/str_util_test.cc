// rtrim, split_string and quote_input.
#include "vorlaserver/core/str_util.h"

#include <gtest/gtest.h>

namespace vorla {
namespace {

TEST(Rtrim, RemovesOnlyTrailingBlanks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"serial \t\r\n", "serial"},
      {" a b ", " a b"},
      {" \t\r\n", ""},
      {"", ""},
      {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtrim(c.in), c.want) << c.in;
}

// The second and third rows hold no piece, so the text itself comes back; in the fourth the
// doubled comma and the outer ones add nothing.
TEST(SplitString, PiecesLikeTheTokenSplitter) {
  struct Case {
    std::string text, delims;
    std::vector<std::string> want;
  } cases[] = {
      {"a  b ", " ", {"a", "b"}},
      {"   ", " ", {"   "}},
      {"", " ", {""}},
      {",a,,b;c,", ",;", {"a", "b", "c"}},
      {"one", " ", {"one"}},
  };
  for (const auto& c : cases) {
    // A fresh vector for each row, as split_string appends to what is there.
    std::vector<std::string> out;
    split_string(c.text, c.delims, out);
    EXPECT_EQ(out, c.want) << "'" << c.text << "'";
  }
}

TEST(SplitString, AppendsWithoutClearing) {
  std::vector<std::string> out{"kept"};
  split_string("x y", " ", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "x", "y"}));
}

// The cut is at 64 bytes and the count in brackets is that of the whole input: 63 letters, a
// two-byte character and one more letter make 66, of which the 63 letters are kept.
TEST(QuoteInput, LongTextsAreCutToAPrefixWithTheirLength) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::string(64, 'a') + "... (65 bytes)"},
      {std::string(1 << 20, 'b'), std::string(64, 'b') + "... (1048576 bytes)"},
      // Not inside a UTF-8 character: "\xC3\xA9" straddling the cut is left out whole.
      {std::string(63, 'c') + "\xC3\xA9" + "d", std::string(63, 'c') + "... (66 bytes)"},
  };
  // Prints the size on failure, since one input is a megabyte long.
  for (const auto& c : cases) EXPECT_EQ(quote_input(c.in), c.want) << c.in.size();
}

}  // namespace
}  // namespace vorla
