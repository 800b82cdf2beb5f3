/*
 * Checks the catalogue from its text to the file on disk: the built-in text is parsed and compared
 * with a table of codes and with the JSON file of the source tree, then hand-written catalogues
 * probe the parsing rules and the errors. Templates are expanded with a small key map, including
 * unclosed and very long placeholders. The last three tests work on real files below a temporary
 * product folder, each with its own, and compare whole file contents before and after
 * install_l10n_catalog(). A change to the built-in types has to be followed in the code table and
 * the counts here.
 */
#include "vorlaserver/core/event_catalog.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/core/test_support.h"

namespace vorla {
namespace {

// Reads in binary mode so that comparisons see the exact bytes. A file that is missing or cannot
// be opened gives an empty string, not an error; the callers compare with non-empty text, so such
// a file still fails their check.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(EventCatalogTest, BuiltinHasTheTableOfTypes) {
  EventRegistry reg;
  EventCatalogEntries entries;
  ASSERT_EQ(build_event_registry(builtin_event_catalog(), reg, entries), 0);
  EXPECT_EQ(entries.size(), 77u);
  EXPECT_EQ(reg.size(), 77u);  // no two types share a code
  // The expected codes, built as ranges: 20 for physical drives, 37 less the gap of four for drive
  // groups, 11 for virtual drives, 12 for controllers, and code 0, together the 77 counted above.
  // Comparing whole sets reports a missing code as well as an unexpected one.
  std::set<uint64_t> codes;
  for (uint64_t c = 10000; c <= 10019; c++) codes.insert(c);
  for (uint64_t c = 20000; c <= 20036; c++)
    if (c < 20031 || c > 20034) codes.insert(c);
  for (uint64_t c = 30000; c <= 30010; c++) codes.insert(c);
  for (uint64_t c = 40001; c <= 40012; c++) codes.insert(c);
  codes.insert(0);
  std::set<uint64_t> got;
  for (const auto& [code, info] : reg) got.insert(code);
  EXPECT_EQ(got, codes);
  for (const auto& [name, e] : entries) {
    // The built-in types carry version "0" alone, which is no larger than the initial
    // message_version of 0; build_event_registry() takes such a template through its `first` flag,
    // and the message checks below depend on that.
    EXPECT_EQ(e.messages.size(), 1u) << name;
    EXPECT_TRUE(e.messages.count("0")) << name;
  }
  EXPECT_EQ(reg.at(20027).message, "DG${dg_id} CC has started.");
  EXPECT_EQ(reg.at(10000).message,
            "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad.");
  EXPECT_EQ(reg.at(20004).message,
            "Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded.");
  EXPECT_EQ(reg.at(20000).severity, 50);
  EXPECT_EQ(reg.at(10001).severity, 40);
  EXPECT_EQ(reg.at(10010).severity, 20);
  // The legacy type's template is empty on purpose of the data; at() would throw if code 0 were
  // absent, so this also shows that an empty template does not make the type invalid.
  EXPECT_EQ(reg.at(0).message, "");
  EXPECT_EQ(entries.at("ox.raid.ctlr.throttle_sync_boost").code, 40012u);
  EXPECT_EQ(entries.at("ox.raid.ctlr.throttle_sync_boost").severity, "warning");
  // Compact: no blanks between tokens.
  EXPECT_EQ(builtin_event_catalog().find("\": "), std::string::npos);
  EXPECT_EQ(builtin_event_catalog().find("\n"), std::string::npos);
}

TEST(EventCatalogTest, RepositoryFileMatchesBuiltin) {
  // The source tree: VORLA_SOURCE, else three folders above this file (whose name may be relative to the
  // build folder of the server, beside the folder of the test programs).
  namespace fs = std::filesystem;
  std::vector<fs::path> roots;
  // Put in first, so a tree named by the environment wins if it holds the file; otherwise the
  // search goes on to the folder derived from this source file.
  if (const char* env = getenv("VORLA_SOURCE")) roots.emplace_back(env);
  fs::path self(__FILE__);
  // A relative __FILE__ means nothing in the current folder of the test run, so it is anchored at
  // the running program: two folders up is the build folder, and the compiler's path is applied
  // from "vorlaserver" there. Any ".." in it stays in the path and is resolved when the file is
  // looked up.
  if (self.is_relative()) self = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vorlaserver" / self;
  // Drops the file name, "core" and "vorlaserver": /s/vorlaserver/core/event_catalog_test.cc gives
  // /s.
  roots.push_back(self.parent_path().parent_path().parent_path());
  std::string file;
  for (const auto& r : roots)
    if (fs::exists(r / "data/l10n/en-us.json")) {
      file = (r / "data/l10n/en-us.json").string();
      break;
    }
  if (file.empty()) GTEST_SKIP() << "source tree not found";
  auto repo = nlohmann::json::parse(read_file(file));
  // Compares parsed values, so layout and member order of the repository file are free, but a
  // version member in it would make the two differ.
  EXPECT_EQ(repo, nlohmann::json::parse(builtin_event_catalog()));
}

TEST(EventCatalogTest, FileVariants) {
  EventRegistry reg;
  EventCatalogEntries entries;
  const std::string file =
      R"({"ox.b":{"code":7,"severity":"critical","messages":{"0":"old ${x}","2":"new ${x}"}},)"
      R"("ox.a":{"code":8,"severity":"odd","messages":{"007":"seven"}},)"
      R"("ox.c":{"code":7,"severity":"info","messages":{"1":"later name wins"}}})";
  ASSERT_EQ(build_event_registry(file, reg, entries), 0);
  // ox.b and ox.c share code 7, so three types leave two registry entries, while the entries map,
  // keyed by name, keeps all three.
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg.at(7).message, "later name wins");
  EXPECT_EQ(reg.at(8).severity, 10);  // unknown text counts as info
  EXPECT_EQ(reg.at(8).message_version, 7u);
  // The key "007" is stored as its plain decimal form "7"; looking up the original spelling would
  // find nothing.
  EXPECT_EQ(entries.at("ox.a").messages.count("7"), 1u);
  EXPECT_EQ(entries.at("ox.a").severity, "odd");
  EXPECT_EQ(entries.at("ox.b").messages.size(), 2u);

  // Reuses the filled maps, as a parse replaces their content. With one type there is no shared
  // code, so the choice of the largest version shows by itself: "2" is taken over "0".
  ASSERT_EQ(build_event_registry(R"({"t":{"code":5,"severity":"fatal","messages":{"0":"a","2":"b"}}})", reg,
                                 entries),
            0);
  EXPECT_EQ(reg.at(5).message_version, 2u);
  EXPECT_EQ(reg.at(5).message, "b");
}

TEST(EventCatalogTest, MalformedCataloguesFail) {
  const char* cases[] = {
      "{not json",
      "[1,2]",
      R"({"t":{"severity":"info","messages":{"0":"a"}}})",
      R"({"t":{"code":"5","severity":"info","messages":{"0":"a"}}})",
      R"({"t":{"code":-5,"severity":"info","messages":{"0":"a"}}})",
      R"({"t":{"code":5,"messages":{"0":"a"}}})",
      R"({"t":{"code":5,"severity":"info","messages":{}}})",
      R"({"t":{"code":5,"severity":"info"}})",
      R"({"t":{"code":5,"severity":"info","messages":{"v1":"a"}}})",
      R"({"t":{"code":5,"severity":"info","messages":{"0":7}}})",
      R"({"t":{"code":5,"severity":"info","messages":{"99999999999999999999999":"a"}}})",
      "",
  };
  // Each text breaks one rule: -5 is a number but not an unsigned one, "v1" is not decimal, the
  // row of nines exceeds 64 bits, and the empty text is not JSON. A new capture in each round
  // keeps an earlier message from satisfying the log check.
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    LogCapture log;
    EventRegistry reg{{1, {}}};
    EventCatalogEntries entries;
    EXPECT_EQ(build_event_registry(c, reg, entries), -22);
    EXPECT_TRUE(log.contains("Parsing L10N json file failed: ")) << log.text();
  }
}

TEST(EventCatalogTest, Expansion) {
  // The value of "v" looks like a placeholder itself, to show that inserted text is not scanned
  // again.
  const std::map<std::string, std::string> keys = {{"dg_id", "3"}, {"v", "${dg_id}"}, {"unused", "x"}};
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"DG${dg_id} CC has started.", "DG3 CC has started."},
      {"DG${missing} CC", "DG??? CC"},
      {"value ${v} stays", "value ${dg_id} stays"},
      {"empty ${} stays", "empty ${} stays"},
      {"open ${dg_id", "open ${dg_id"},
      {"${dg_id}${dg_id}", "33"},
      {"a${x${dg_id}b", "a???b"},
      {"${}${dg_id}", "${}3"},
      {"$${dg_id}}", "$3}"},
      {"${dg_id} ${", "3 ${"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_event_message(c.tmpl, keys), c.want) << c.tmpl;
  EXPECT_EQ(expand_event_message("DG${dg_id} CC has started.", {}), "DG??? CC has started.");
}

// A catalogue's template with a placeholder of a million characters (fifty thousand crashed the catalogue's
// fuzz target): expanded like any other, where matching it once overflowed the stack.
TEST(EventCatalogTest, ExpansionOfAVeryLongPlaceholder) {
  // 1 << 20 is 1048576 characters. The three checks take the three ways out: unknown name, known
  // name, and no closing brace, where the template is returned unchanged.
  const std::string name(1 << 20, 'a');
  EXPECT_EQ(expand_event_message("x${" + name + "}y", {}), "x???y");
  EXPECT_EQ(expand_event_message("x${" + name + "}y", {{name, "1"}}), "x1y");
  EXPECT_EQ(expand_event_message("x${" + name, {}), "x${" + name);
}

TEST(EventCatalogTest, ChoosesFileOrBuiltinAndInstalls) {
  coretest::TempProductDir dir;
  LogCapture log;
  EXPECT_EQ(choose_event_catalog_text(), builtin_event_catalog());
  EXPECT_TRUE(log.contains("No L10N file found, using built-in EN-US"));
  EXPECT_EQ(l10n_catalog_path(), dir.product() + "/l10n/en-us.json");

  // The l10n folder does not exist yet at this point, so this also covers its creation by
  // install_l10n_catalog().
  ASSERT_EQ(install_l10n_catalog(), 0);
  EXPECT_EQ(read_file(l10n_catalog_path()), installed_event_catalog());
  EXPECT_EQ(event_catalog_version(read_file(l10n_catalog_path())), kEventCatalogVersion);
  // The installed file reads as the built-in catalogue: its version member is no event type.
  EventRegistry builtin_reg, reg;
  EventCatalogEntries builtin_entries, entries;
  ASSERT_EQ(build_event_registry(builtin_event_catalog(), builtin_reg, builtin_entries), 0);
  ASSERT_EQ(build_event_registry(choose_event_catalog_text(), reg, entries), 0);
  EXPECT_EQ(reg.size(), builtin_reg.size());
  EXPECT_EQ(entries.size(), builtin_entries.size());
  // A file as new as the built-in one, or newer, is kept (a translation, say).
  const std::string mine = R"({"version":)" + std::to_string(kEventCatalogVersion) +
                           R"(,"t":{"code":1,"severity":"info","messages":{"0":"x"}}})";
  { std::ofstream(l10n_catalog_path()) << mine; }
  ASSERT_EQ(install_l10n_catalog(), 0);
  EXPECT_EQ(read_file(l10n_catalog_path()), mine);
  ASSERT_EQ(build_event_registry(choose_event_catalog_text(), reg, entries), 0);
  EXPECT_EQ(reg.size(), 1u);
}

// The administrator's catalogue (no version member, version 0, even one with a typo) is what the server
// uses instead of the built-in one: start-up leaves it byte for byte, and a valid one is the catalogue.
TEST(EventCatalogTest, AdministratorsCatalogueIsKept) {
  coretest::TempProductDir dir;
  // The catalogue is written by the test before any install, so the folder has to be made here.
  std::filesystem::create_directories(dir.product() + "/l10n");
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"no version", R"({"ox.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"mine"}}})", true},
      {"version 0", R"({"version":0,"ox.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"mine"}}})",
       true},
      {"JSON typo", R"({"ox.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"mine"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(l10n_catalog_path(), std::ios::trunc) << c.text; }
    LogCapture log;
    ASSERT_EQ(install_l10n_catalog(), 0);
    // The unclosed JSON has no readable version, so it counts as 0 and takes the same path as the
    // two valid files: no rewrite and no backup, only the warning.
    EXPECT_EQ(read_file(l10n_catalog_path()), c.text);
    EXPECT_FALSE(std::filesystem::exists(l10n_catalog_path() + ".bak"));
    EXPECT_EQ(log.contains("it is not a valid event catalogue"), !c.valid) << log.text();
    EventRegistry reg;
    EventCatalogEntries entries;
    // choose_event_catalog_text() asks only whether the file can be read. The broken file is
    // therefore chosen too and fails in the parser with -22, with no fallback to the built-in
    // text.
    EXPECT_EQ(build_event_registry(choose_event_catalog_text(), reg, entries), c.valid ? 0 : -22);
    if (c.valid) {
      EXPECT_EQ(reg.size(), 1u);
      EXPECT_EQ(reg[10007].message, "mine");
    }
  }
}

// A catalogue an older server installed (a lower version member) lacks the newer event types: it is
// replaced by the built-in one, after it was kept under the first free backup name, which the warning
// names; an earlier backup is never overwritten.
TEST(EventCatalogTest, OlderInstalledCatalogueIsKeptAsideAndReplaced) {
  coretest::TempProductDir dir;
  std::filesystem::create_directories(dir.product() + "/l10n");
  const std::string path = l10n_catalog_path();
  const std::string older = R"({"version":1,"ox.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"edited"}}})";
  { std::ofstream(path) << older; }
  // Two rounds with the same old file: the first finds .bak free, the second finds it taken and
  // must go on to .bak.1.
  for (const std::string& backup : {path + ".bak", path + ".bak.1"}) {
    SCOPED_TRACE(backup);
    LogCapture log;
    // Version 2 is passed because a file counts as older only with a version from 1 up to one
    // below the built-in version; against a built-in version of 1 there would be no such number.
    ASSERT_EQ(install_l10n_catalog(2), 0);
    EXPECT_EQ(read_file(path), installed_event_catalog(2));
    // The backup is first a second link to the old file. It keeps the old text because the new
    // catalogue is renamed into place; writing into the existing file would change both names.
    EXPECT_EQ(read_file(backup), older);
    EXPECT_TRUE(log.contains("warning: Replacing " + path +
                        ": the built-in event catalogue is newer; the previous file was kept as " + backup))
        << log.text();
    EventRegistry reg;
    EventCatalogEntries entries;
    ASSERT_EQ(build_event_registry(choose_event_catalog_text(), reg, entries), 0);
    EXPECT_EQ(reg.count(20009), 1u);  // a type the old file lacked
    { std::ofstream(path, std::ios::trunc) << older; }
  }
  // Checked again after the second round, which had to leave the first backup alone.
  EXPECT_EQ(read_file(path + ".bak"), older);
}

}  // namespace
}  // namespace vorla
