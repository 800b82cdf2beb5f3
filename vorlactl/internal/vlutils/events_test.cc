// The event catalogue as the server installs it: its version member is no event type.
#include "vorlactl/internal/vlutils/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace vorla::ctl {
namespace {

// Writes three small catalogues to a temporary file and loads each: one with a numeric version,
// one without a version, and one whose version is text and must be refused.
TEST(EventCatalogue, VersionMemberIsNoEventType) {
  const std::string path = ::testing::TempDir() + "/en-us-" + std::to_string(::getpid()) + ".json";
  struct Case {
    const char* text;
    bool ok;
    size_t types;
  } cases[] = {
      {R"({"version":1,"ox.raid.dg.created":{"code":20009,"severity":"info","messages":{"0":"DG${dg_id}"}}})", true, 1},
      {R"({"ox.raid.dg.created":{"code":20009,"severity":"info","messages":{"0":"DG${dg_id}"}}})", true, 1},
      {R"({"version":"one","ox.raid.dg.created":{"code":20009,"severity":"info","messages":{"0":"x"}}})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the reader opens the file.
    std::ofstream(path) << c.text;
    // A fresh map for each case, so a size of 0 after a refused load shows that nothing was
    // stored.
    VorlaEventMap m;
    Error err = GetEventL10nMap(&m, path);
    EXPECT_EQ(!err, c.ok) << err.message();
    EXPECT_EQ(m.size(), c.types);
    if (c.ok) {
      EXPECT_EQ(m.at("20009").messages.at("0"), "DG${dg_id}");
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vorla::ctl
