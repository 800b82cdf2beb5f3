// rtrim and split_string.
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

}  // namespace
}  // namespace vorla
