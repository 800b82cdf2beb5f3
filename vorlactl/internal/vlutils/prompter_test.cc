// Scripted answers to the line-oriented prompts.
#include "vorlactl/internal/vlutils/prompter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vorla::ctl {
namespace {

// Feeds one scripted input through a row of prompts, each taking the lines the one before left
// over, so the order of the calls matters.
TEST(StreamPrompterTest, SelectionsConfirmationsAndCancel) {
  // Select refuses 7 and takes 1; the lists take "2, 0 2" and an empty line; y confirms; the last
  // empty line cancels.
  std::istringstream in("7\n1\n2, 0 2\n\ny\n\n");
  std::ostringstream out;
  StreamPrompter p(in, out);
  EXPECT_EQ(p.Select("Pick", {"a", "b"}), std::optional<size_t>(1));
  EXPECT_NE(out.str().find("Invalid selection: 7\n"), std::string::npos);
  EXPECT_EQ(p.MultiSelect("Pick", {"a", "b", "c"}), (std::optional<std::vector<size_t>>(std::vector<size_t>{0, 2})));
  EXPECT_EQ(p.MultiSelect("Pick", {"a"}), (std::optional<std::vector<size_t>>(std::vector<size_t>{})));
  EXPECT_EQ(p.Confirm("Sure?"), std::optional<bool>(true));
  EXPECT_EQ(p.Select("Pick", {"a"}), std::nullopt);  // empty answer cancels
  EXPECT_EQ(p.ReadLine("x"), std::nullopt);          // end of input
}

}  // namespace
}  // namespace vorla::ctl
