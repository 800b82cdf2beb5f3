/*
 * Checks the settings reader against real files: the tests write a vorlaserver.conf into a
 * temporary folder, then make a VorlaServerConfig or call IniStore directly. VorlaServerConfig
 * reads the file in its constructor, so the text must be written before the object is made. The
 * default of tcc is true, so a false answer shows that the file's value arrived under
 * "global-tcc".
 */
#include "vorlaserver/core/server_config.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/core/test_support.h"

namespace vorla {
namespace {

class ServerConfigTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the caller goes on. Opening truncates, so a later write replaces the earlier text.
  void write(const std::string& text) { std::ofstream(dir_.conf("vorlaserver.conf"), std::ios::binary) << text; }
  coretest::TempProductDir dir_;
};

TEST_F(ServerConfigTest, MissingAndEmptyFilesGiveDefaults) {
  // The missing file has to come first: the second pass creates it.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    if (present) write("");
    LogCapture log;
    VorlaServerConfig cfg;
    EXPECT_TRUE(cfg.get_bool("tcc"));
    EXPECT_TRUE(cfg.get_bool("hags"));
    // These read false for different reasons: a "false" or "0" default, a path that is neither
    // "true" nor "1", and an unknown key that is added empty.
    for (const char* k : {"enable_ssl", "enable_ctlr_breaker", "intel_auto_dblfwd", "all_auto_dblfwd", "target_ctlr_id",
                          "root_ca", "no_such_key"})
      EXPECT_FALSE(cfg.get_bool(k)) << k;
    EXPECT_EQ(log.contains("[VorlaServerConfig] fail to load config"), !present);
  }
}

TEST_F(ServerConfigTest, ParseTable) {
  struct Case {
    const char* text;
    bool tcc;
  } cases[] = {
      {"[global]\nTCC = FALSE\n", true},  // keys are case-sensitive
      {"[global]\ntcc = FALSE\n", false},
      {"[global]\ntcc=0\n", false},
      {"[global]\ntcc=no\n", false},
      {"[global]\ntcc=\n", false},
      {"[global]\ntcc=1\n", true},
      {"[global]\ntcc=True\n", true},
      {"tcc=false\n[global]\n", true},             // stored under -tcc
      {"[global]\ntcc=false\ntcc=true\n", false},  // the first wins
      {"[global]\r\n\r\n\r\ntcc=false\r\n\r\n", false},
      {"[global\ntcc=false\n", true},  // not a section line: still no section
      {"[global]\n=false\n", true},
      {"[other]\ntcc=false\n", true},
      {"# [global]\n[global]\n#tcc=false\n", true},
      {"[global]\n  t c c  =  f a l s e  \n", false},
  };
  for (const auto& c : cases) {
    write(c.text);
    VorlaServerConfig cfg;
    EXPECT_EQ(cfg.get_bool("tcc"), c.tcc) << c.text;
  }
}

TEST_F(ServerConfigTest, ParseKeysAndValues) {
  // The line before any section is stored as "-tcc" and leaves the global value alone. "[]" sets
  // the section back to empty, so y lands under "-y".
  write("tcc=false\n[global]\nx=a=b\nall_auto_dblfwd=true\n[]\ny=1\n");
  std::map<std::string, std::string> out;
  ASSERT_TRUE(IniStore::parse(dir_.conf("vorlaserver.conf"), out));
  EXPECT_EQ(out.at("-tcc"), "false");
  EXPECT_EQ(out.at("global-x"), "a=b");
  EXPECT_EQ(out.at("-y"), "1");
  EXPECT_FALSE(IniStore::parse(dir_.conf("none.conf"), out));
  VorlaServerConfig cfg;
  EXPECT_TRUE(cfg.get_bool("all_auto_dblfwd"));
}

TEST_F(ServerConfigTest, FailedLoadKeepsStore) {
  IniStore store({{"s", {{"k", "true"}}}});
  EXPECT_FALSE(store.load(dir_.conf("none.conf")));
  EXPECT_TRUE(store.get_bool("s", "k"));
  // k replaces the value given at construction, while new did not exist before and is added.
  write("[s]\nk=0\nnew=1\n");
  EXPECT_TRUE(store.load(dir_.conf("vorlaserver.conf")));
  EXPECT_FALSE(store.get_bool("s", "k"));
  EXPECT_TRUE(store.get_bool("s", "new"));
}

}  // namespace
}  // namespace vorla
