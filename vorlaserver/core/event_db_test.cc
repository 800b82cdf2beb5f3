/*
 * Checks the event database from two sides: through its own calls and log lines, and through a
 * second SQLite connection that reads or plants rows in the same file. Fixture tests work in a
 * temporary product directory and let go of the process-wide instance before and after they run.
 * Some tests call instance(), which finds the path and the catalogue itself; others call open()
 * with both given. Many checks rely on ids starting at 1 in a new file and following insertion
 * order. The last test needs no database and compares the state-to-event-code tables.
 */
#include "vorlaserver/core/event_db.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/core/test_support.h"

namespace vorla {
namespace {

uint64_t now_s() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// Direct access to the database file, as the sqlite3 tool would have.
class RawDb {
 public:
  // EXPECT, because a fatal gtest assertion returns from its function and a constructor cannot be
  // left that way. sqlite3_open creates a missing file, which the legacy and foreign-schema tests
  // use to plant their tables before the server's first open.
  explicit RawDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  // sqlite3_close refuses while a prepared statement is still open, so every statement made on
  // this connection has to be finalized first.
  ~RawDb() { sqlite3_close(db_); }
  // A failed ASSERT leaves only this helper; the calling test carries on after it.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // Gives the first column of the first row. No row and a NULL value both come back as an empty
  // string, so a caller cannot tell them apart.
  std::string text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return out;
  }
  // Lent for statements with bound values; the connection stays owned by this object.
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class EventDbTest : public ::testing::Test {
 protected:
  void SetUp() override { release_event_db(); }
  // Runs before dir_ is destroyed, so the shared instance is let go while its directory still
  // exists.
  void TearDown() override { release_event_db(); }
  std::string db_path() const { return dir_.conf("event.db"); }
  // Bypasses instance(): the built-in catalogue is passed in directly, so no L10N file plays a
  // part.
  std::shared_ptr<VorlaEventDB> open() { return VorlaEventDB::open(db_path(), builtin_event_catalog()); }
  // Rows with chosen epochs, straight into the table.
  void insert_rows(const std::vector<uint64_t>& epochs) {
    // The table must already exist, so tests open the database before calling this. The raw
    // connection closes on return.
    RawDb raw(db_path());
    // One transaction for all rows: without it each INSERT would be committed on its own, which is
    // slow for the thousand-row purge cases.
    raw.exec("BEGIN;");
    for (uint64_t e : epochs)
      raw.exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
               std::to_string(e) + ", 10, 0, 20005, '{}');");
    raw.exec("COMMIT;");
  }
  std::vector<uint64_t> ids(VorlaEventDB& db) {
    std::vector<EventRecord> out;
    // The widest range and severity 0 filter nothing out, so this returns the id of every row that
    // can be listed, in list order.
    EXPECT_EQ(db.list_events(0, UINT64_MAX, 0, out), 0);
    std::vector<uint64_t> r;
    for (const auto& e : out) r.push_back(e.id);
    return r;
  }

  coretest::TempProductDir dir_;
  LogCapture log_;
};

TEST_F(EventDbTest, FreshDatabase) {
  auto db = VorlaEventDB::instance();
  ASSERT_TRUE(db);
  // A second call hands out the same object instead of opening the file again.
  EXPECT_EQ(VorlaEventDB::instance(), db);
  EXPECT_TRUE(log_.contains("Creating new events_v2 table ..."));
  EXPECT_TRUE(log_.contains("Created new events_v2 table"));
  EXPECT_TRUE(log_.contains("No legacy table 'events' found"));
  EXPECT_TRUE(log_.contains("No L10N file found, using built-in EN-US"));
  // Fixed size of the built-in catalogue; adding or dropping an entry there means changing this
  // number.
  EXPECT_EQ(db->catalog_entries().size(), 77u);
  ASSERT_EQ(db->add_event(20027, {{"dg_id", "3"}}), 0);
  // The logged text is the catalogue message with dg_id filled in, and severity 10 is written as
  // "info".
  EXPECT_TRUE(log_.contains("info: DG3 CC has started."));
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 1u);
  EXPECT_EQ(out[0].event_type, 20027);
  EXPECT_EQ(out[0].severity, 10u);
  EXPECT_EQ(out[0].event_keys.at("dg_id"), "3");
  EXPECT_LE(out[0].epoch, now_s());
  // Allows a minute between the insert and this check. Adding to the stored epoch, rather than
  // subtracting from now, keeps the unsigned arithmetic from wrapping.
  EXPECT_GE(out[0].epoch + 60, now_s());
  RawDb raw(db_path());
  // sqlite_master holds the column definitions as they were written, so the spacing in this string
  // is part of what is compared.
  EXPECT_NE(raw.text("SELECT sql FROM sqlite_master WHERE name='events_v2'")
                .find("id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER UNSIGNED NOT NULL"),
            std::string::npos);
}

TEST_F(EventDbTest, KeysAreStoredWhole) {
  auto db = open();
  ASSERT_TRUE(db);
  // std::map sorts by key, which gives the a, drop, m, u, z order expected in the stored JSON. The
  // "drop" value would end the statement early if the keys were pasted into the SQL text.
  const std::map<std::string, std::string> keys = {
      {"z", "it's"}, {"a", "a\"b"}, {"m", "back\\slash"}, {"u", "Grüße"}, {"drop", "x'); DROP TABLE events_v2;--"}};
  ASSERT_EQ(db->add_event(10008, keys), 0);
  RawDb raw(db_path());
  EXPECT_EQ(raw.text("SELECT event_keys FROM events_v2"),
            R"({"a":"a\"b","drop":"x'); DROP TABLE events_v2;--","m":"back\\slash","u":"Grüße","z":"it's"})");
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
  ASSERT_EQ(out.size(), 1u);
  // Listed as stored: every value whole, quotes and backslashes included.
  for (const auto& [k, v] : keys) EXPECT_EQ(out[0].event_keys.at(k), v) << k;
  ASSERT_EQ(db->add_event(10008, {}), 0);
  // An empty map is stored as an empty object, not as NULL.
  EXPECT_EQ(raw.text("SELECT event_keys FROM events_v2 WHERE id=2"), "{}");
  // A value with a quote, double quotes and a lone backslash; a row written by another tool with a number
  // and a list keeps those as their JSON text.
  ASSERT_EQ(db->add_event(10008, {{"pd_id", R"(it's "quoted" \ back)"}}), 0);
  raw.exec(R"(INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) )"
           R"(VALUES (1, 10, 0, 10008, '{"n":7,"l":["a",1]}');)");
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2].event_keys.at("pd_id"), R"(it's "quoted" \ back)");
  // This row has epoch 1, far older than the others, yet is listed last: the listing follows the
  // id, not the epoch.
  EXPECT_EQ(out[3].event_keys.at("n"), "7");
  EXPECT_EQ(out[3].event_keys.at("l"), R"(["a",1])");
}

TEST_F(EventDbTest, UnknownCodeStoresNothing) {
  auto db = open();
  ASSERT_TRUE(db);
  // -2 is the result for a code that the catalogue lacks; the count below shows that no row was
  // written.
  EXPECT_EQ(db->add_event(20031, {}), -2);
  EXPECT_TRUE(log_.contains("Event type 20031 not found. Event will NOT be logged."));
  EXPECT_EQ(db->count_events(), 0);
}

TEST_F(EventDbTest, ListBySeverityAndRange) {
  auto db = open();
  ASSERT_TRUE(db);
  RawDb raw(db_path());
  // Inserted in this order into a new table, the rows get ids 1 to 5, which the expected lists
  // below refer to.
  struct Row {
    uint64_t epoch;
    int severity;
  } rows[] = {{100, 10}, {200, 40}, {300, 20}, {400, 50}, {500, 10}};
  for (const auto& r : rows)
    raw.exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
             std::to_string(r.epoch) + ", " + std::to_string(r.severity) + ", 0, 1, NULL);");
  // Both ends of the range are included: 200 to 400 gives rows 2, 3 and 4. The severity is a
  // minimum: 40 keeps the rows of 40 and 50. A reversed range is empty, not an error. SQLite
  // integers are signed 64-bit, so a start above INT64_MAX must not wrap: as a negative number it
  // would lie below every stored epoch and stop excluding rows.
  struct Case {
    uint64_t start, end;
    int32_t sev;
    std::vector<uint64_t> ids;
  } cases[] = {
      {0, UINT64_MAX, 0, {1, 2, 3, 4, 5}},
      {200, 400, 0, {2, 3, 4}},
      {0, UINT64_MAX, 40, {2, 4}},
      {300, 300, 20, {3}},
      {400, 200, 0, {}},
      {uint64_t(INT64_MAX) + 5, UINT64_MAX, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<EventRecord> out;
    ASSERT_EQ(db->list_events(c.start, c.end, c.sev, out), 0);
    std::vector<uint64_t> got;
    for (const auto& e : out) {
      got.push_back(e.id);
      EXPECT_TRUE(e.event_keys.empty());  // NULL keys read as none
    }
    EXPECT_EQ(got, c.ids) << c.start << ".." << c.end << " sev " << c.sev;
  }
}

TEST_F(EventDbTest, BadKeysRowIsSkippedAndLogged) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->add_event(10008, {{"pd_id", "1"}}), 0);
  RawDb raw(db_path());
  // These become rows 2 to 4, between two good ones. The last two are valid JSON but an array and
  // a string; only an object counts as event keys.
  for (const char* keys : {"'not json'", "'[1, 2]'", "'\"text\"'"})
    raw.exec(std::string("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
                         "VALUES (1, 10, 0, 1, ") + keys + ");");
  ASSERT_EQ(db->add_event(10008, {{"pd_id", "2"}}), 0);
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
  // Both good rows are listed, so a bad row neither ends the listing nor makes it return an error.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].event_keys.at("pd_id"), "1");
  EXPECT_EQ(out[1].event_keys.at("pd_id"), "2");
  EXPECT_TRUE(log_.contains("Parse event keys failed: event_keys of row 2 is not a JSON object; the row is skipped"));
  EXPECT_TRUE(log_.contains("Parse event keys failed: event_keys of row 4 is not a JSON object; the row is skipped"));
  EXPECT_FALSE(log_.contains("Failed to list events: "));
}

// A hand-made row whose key value nests 100000 levels deep (it crashed the event-row fuzz target): skipped,
// where giving the value back as its JSON text overflowed the stack. A value 63 levels deep (64 with the
// row's object) is still listed.
TEST_F(EventDbTest, DeeplyNestedKeysRowIsSkipped) {
  auto db = open();
  ASSERT_TRUE(db);
  RawDb raw(db_path());
  // nested(2) gives "[[]]". The loop below stores 63 levels as row 1 and 100000 levels as row 2.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  for (int levels : {63, 100000})
    raw.exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (1, 10, 0, "
             "10008, '{\"l\":" + nested(levels) + "}');");
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].event_keys.at("l"), nested(63));
  EXPECT_TRUE(
      log_.has_message("Parse event keys failed: event_keys of row 2 nests deeper than 64 levels; the row is skipped"));
}

TEST_F(EventDbTest, Purge) {
  // Row i, counted from 0, has epoch 1000 + i and id i + 1. The age cut comes first and keeps
  // epochs from the given one on: of 10 rows, 1003 drops ids 1 to 3 and leaves 7. Then the newest
  // entries are kept, where a negative count stands for 1000: 1010 rows lose ids 1 to 3, the
  // remaining 1007 are trimmed to 1000, and id 11 is the first left. A count of 0 empties the
  // table, and a count above the number of rows removes nothing.
  struct Case {
    const char* name;
    size_t rows;
    int64_t epoch;
    int32_t entries;
    size_t left;
    uint64_t first_left;  // smallest id kept
  } cases[] = {
      {"empty all", 5, 0, 0, 0, 0},
      {"keep newest 1000", 1005, 0, -5, 1000, 6},
      {"older than 1003 then 1000", 1010, 1003, -1, 1000, 11},
      {"older than 1003 only", 10, 1003, 100, 7, 4},
      {"keep 3 of 2", 2, 0, 3, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new file: ids go on counting in an existing one, and first_left assumes
    // that they start at 1.
    release_event_db();
    std::filesystem::remove(db_path());
    auto db = open();
    ASSERT_TRUE(db);
    std::vector<uint64_t> epochs;
    for (size_t i = 0; i < c.rows; i++) epochs.push_back(1000 + i);
    insert_rows(epochs);
    ASSERT_EQ(db->purge_events(c.epoch, c.entries), 0);
    EXPECT_EQ(db->count_events(), int(c.left));
    auto left = ids(*db);
    // front() on an empty vector is undefined, so the first_left of the emptied case is not read.
    if (c.left) {
      EXPECT_EQ(left.front(), c.first_left);
    }
  }
}

TEST_F(EventDbTest, TrimKeepsLargerIdAmongEqualEpochs) {
  auto db = open();
  ASSERT_TRUE(db);
  // Ids 1, 2 and 3 share one epoch; keeping two must drop id 1, so the id decides between equal
  // epochs.
  insert_rows({50, 50, 50});
  ASSERT_EQ(db->purge_events(0, 2), 0);
  EXPECT_EQ(ids(*db), (std::vector<uint64_t>{2, 3}));
  // Ids are never reused.
  ASSERT_EQ(db->purge_events(0, 0), 0);
  // The table is empty now, yet the next id is 4. That comes from AUTOINCREMENT; a plain integer
  // primary key would start again at 1 in an empty table.
  ASSERT_EQ(db->add_event(10008, {}), 0);
  EXPECT_EQ(ids(*db), (std::vector<uint64_t>{4}));
}

TEST_F(EventDbTest, LegacyTableIsMigrated) {
  {
    // The legacy table is made before the server's first open, so that open finds "events" without
    // an events_v2 table.
    RawDb raw(db_path());
    raw.exec("CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, component_id TEXT, "
             "detail TEXT);");
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "INSERT INTO events VALUES (?, ?, ?, ?, ?)", -1, &s, nullptr),
              SQLITE_OK);
    // Binds all five columns on every call, because sqlite3_reset keeps the earlier bindings and a
    // skipped NULL would leave the previous row's text in place. SQLITE_TRANSIENT makes SQLite
    // copy the text.
    auto row = [&](int64_t epoch, int sev, const char* type, const char* id, const char* detail) {
      sqlite3_bind_int64(s, 1, epoch);
      sqlite3_bind_int(s, 2, sev);
      type ? sqlite3_bind_text(s, 3, type, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(s, 3);
      id ? sqlite3_bind_text(s, 4, id, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(s, 4);
      detail ? sqlite3_bind_text(s, 5, detail, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(s, 5);
      ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
      sqlite3_reset(s);
    };
    row(111, 20, "PD", "3", "said \"hi\"");
    row(222, 40, nullptr, "4", nullptr);
    // Must come before the end of the block, where the raw connection closes.
    sqlite3_finalize(s);
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(log_.contains("Migrating data from table events ..."));
  EXPECT_TRUE(log_.contains("Migration completed"));
  RawDb raw(db_path());
  EXPECT_EQ(raw.text("SELECT count(*) FROM events"), "2");  // kept
  // Migrated keys are stored with a space after each colon and comma, unlike the compact text that
  // add_event writes.
  EXPECT_EQ(raw.text("SELECT event_keys FROM events_v2 WHERE id=1"),
            R"({"component_type": "PD", "component_id": "3", "detail": "said \"hi\""})");
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].epoch, 111u);
  EXPECT_EQ(out[0].severity, 20u);
  // The legacy table has no type or message version, so both are 0 in migrated rows, while epoch
  // and severity are carried over.
  EXPECT_EQ(out[0].event_type, 0);
  EXPECT_EQ(out[0].message_version, 0u);
  EXPECT_EQ(out[0].event_keys.at("detail"), "said \"hi\"");  // as the legacy row held it
  // A legacy NULL becomes an empty string under its key; the key itself is present.
  EXPECT_EQ(out[1].event_keys.at("component_type"), "");
  // A second open does not migrate again.
  db.reset();
  // A new capture, so the migration lines of the first open do not count here.
  LogCapture log;
  ASSERT_TRUE(open());
  EXPECT_FALSE(log.contains("Migrating"));
}

// A damaged file must not keep the service from starting: it is kept under another name, a new database
// takes its place, and the new database says what happened.
TEST_F(EventDbTest, DamagedFileIsMovedAsideAndReplaced) {
  // Has no SQLite header at all, so it stands for a file that was never a database.
  const std::string junk(8192, 'J');
  std::string valid_then_cut;
  {
    auto db = open();
    ASSERT_TRUE(db);
    // Long values make the file span several pages, well beyond the 1100 bytes that the overwrite
    // below reaches.
    for (int i = 0; i < 50; i++) ASSERT_EQ(db->add_event(20027, {{"dg_id", std::string(200, 'x')}}), 0);
  }
  {
    std::ifstream f(db_path(), std::ios::binary);
    // Read after the block above has dropped its handle. The overwrite leaves the first 100 bytes
    // alone, so the file still begins with SQLite's own format string and the damage lies behind
    // it.
    valid_then_cut.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    std::memset(valid_then_cut.data() + 100, 0x5A, 1000);  // the header's page fields and the schema page
  }
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"not a database", junk}, {"corrupt header and schema", valid_then_cut}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release_event_db();
    // The match is on the start of the name, so files moved aside by the previous case go too;
    // otherwise the count of one below would fail in the second case.
    for (const auto& e : std::filesystem::directory_iterator(dir_.product() + "/conf"))
      if (e.path().filename().string().rfind("event.db", 0) == 0) std::filesystem::remove(e.path());
    { std::ofstream(db_path(), std::ios::binary) << c.bytes; }
    LogCapture log;
    auto db = VorlaEventDB::instance();
    ASSERT_TRUE(db) << log.text();
    EXPECT_TRUE(log.contains("Event database " + db_path() + " is damaged (")) << log.text();
    EXPECT_TRUE(log.contains("moved aside to " + db_path() + ".damaged-"));
    // The damaged file is kept byte for byte.
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir_.product() + "/conf"))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream f(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()), c.bytes);
    // The new database works and its first row records the replacement.
    std::vector<EventRecord> rows;
    ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event_type, 0);
    EXPECT_EQ(rows[0].severity, 20u);
    EXPECT_EQ(rows[0].event_keys.at("component_type"), "event_db");
    // The note gives the new file's bare name, while the log line above gives the full path.
    EXPECT_NE(rows[0].event_keys.at("detail").find("The event database was damaged; moved aside to event.db.damaged-"),
              std::string::npos);
    EXPECT_EQ(db->add_event(10008, {{"pd_id", "1"}}), 0);
  }
}

// A file that cannot hold this server's event log is damage too: at every start it would keep the service
// down or swallow every event. It is moved aside as it is, and a new database takes its place.
TEST_F(EventDbTest, ForeignFileOrSchemaIsMovedAsideAndReplaced) {
  // make puts the unusable object at the database path; why is the exact reason expected between
  // the brackets of the log line.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"a folder", [&] { std::filesystem::create_directories(db_path() + "/inside"); }, "not a regular file"},
      {"a view named like the table",
       [&] { RawDb(db_path()).exec("CREATE VIEW events_v2 AS SELECT 1 AS id;"); },
       "events_v2 is a view, not a table"},
      {"a table of other columns",
       [&] { RawDb(db_path()).exec("CREATE TABLE events_v2 (id INTEGER PRIMARY KEY, text TEXT);"); },
       "the columns of events_v2 are (id, text)"},
      {"a table without its key",
       [&] {
         // All six expected columns are present, so the missing primary key is the only ground for
         // turning this table down. The temporary RawDb closes at the end of the statement, before
         // the server opens the file.
         RawDb(db_path()).exec("CREATE TABLE events_v2 (id INTEGER, epoch INTEGER, severity INTEGER, "
                               "message_version INTEGER, event_type INTEGER, event_keys TEXT);");
       },
       "id is not the primary key of events_v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release_event_db();
    // remove_all, because the first case leaves a folder with content, which remove() would
    // refuse.
    for (const auto& e : std::filesystem::directory_iterator(dir_.product() + "/conf"))
      if (e.path().filename().string().rfind("event.db", 0) == 0) std::filesystem::remove_all(e.path());
    c.make();
    LogCapture log;
    auto db = VorlaEventDB::instance();
    ASSERT_TRUE(db) << log.text();
    EXPECT_TRUE(log.contains("Event database " + db_path() + " is damaged (" + c.why + "); moved aside to " + db_path() +
                        ".damaged-"))
        << log.text();
    size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.product() + "/conf"))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) ++aside;
    EXPECT_EQ(aside, 1u);
    ASSERT_EQ(db->add_event(10008, {{"pd_id", "1"}}), 0);
    std::vector<EventRecord> rows;
    ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, rows), 0);
    ASSERT_EQ(rows.size(), 2u);  // the note on the replacement, then the new event
    EXPECT_EQ(rows[1].event_type, 10008);
  }
}

TEST_F(EventDbTest, UnopenablePathFails) {
  std::filesystem::remove_all(dir_.product() + "/conf");  // the folder is not created here
  // SQLite creates a missing file but not a missing folder, so the open fails, and the caller gets
  // a null pointer with the reason in the log.
  EXPECT_EQ(VorlaEventDB::instance(), nullptr);
  EXPECT_TRUE(log_.contains("Failed to open event database: "));
}

TEST_F(EventDbTest, BrokenCatalogueFileLeavesNoDatabase) {
  // A catalogue file that exists but does not parse is an error: the built-in catalogue steps in
  // only when there is no file.
  std::filesystem::create_directories(dir_.product() + "/l10n");
  { std::ofstream(dir_.product() + "/l10n/en-us.json") << "{broken"; }
  EXPECT_EQ(VorlaEventDB::instance(), nullptr);
  EXPECT_TRUE(log_.contains("Parsing L10N json file failed: "));
}

TEST_F(EventDbTest, PartialCatalogueDropsOtherTypes) {
  auto db = VorlaEventDB::open(
      db_path(), R"({"ox.raid.dg.x":{"code":20027,"severity":"warning","messages":{"0":"v0","2":"v2 ${dg_id}"}}})");
  ASSERT_TRUE(db);
  // Known to the built-in catalogue but not to this one, so it is refused like any unknown code.
  EXPECT_EQ(db->add_event(20005, {}), -2);
  ASSERT_EQ(db->add_event(20027, {{"dg_id", "1"}}), 0);
  // Versions 0 and 2 exist and the highest is used, gap or not; the row below stores that version
  // along with the catalogue's severity, warning as 20.
  EXPECT_TRUE(log_.contains("warning: v2 1"));
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message_version, 2u);
  EXPECT_EQ(out[0].severity, 20u);
}

TEST_F(EventDbTest, LockedDatabaseFailsClearly) {
  auto db = open();
  ASSERT_TRUE(db);
  RawDb other(db_path());
  // An exclusive transaction on a second connection keeps the server's connection from writing
  // until COMMIT.
  other.exec("BEGIN EXCLUSIVE;");
  // A SQLite failure comes back as the negated SQLite result code, and the log has its text.
  EXPECT_EQ(db->add_event(10008, {}), -SQLITE_BUSY);
  EXPECT_TRUE(log_.contains("Failed to insert event: database is locked"));
  other.exec("COMMIT;");
  // The same handle works again once the lock is gone; nothing has to be reopened.
  EXPECT_EQ(db->add_event(10008, {}), 0);
}

TEST_F(EventDbTest, ConcurrentAdds) {
  auto db = open();
  ASSERT_TRUE(db);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) EXPECT_EQ(db->add_event(20027, {{"dg_id", std::to_string(t)}}), 0);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(db->count_events(), 160);
}

TEST(EventStateCodes, Tables) {
  // -1 means that the state has no event: state 0, and numbers outside the table such as 42. The
  // codes do not follow the order of the states, so each pair is listed.
  const std::pair<int, int> dg[] = {{0, -1}, {1, 20001}, {2, 20005}, {3, 20002}, {4, 20004}, {5, 20006},
                                    {6, 20000}, {7, 20007}, {8, 20008}, {9, 20003}, {42, -1}};
  for (auto [s, c] : dg) EXPECT_EQ(dg_state_event_code(s), c) << s;
  // State 2 has no event here, unlike in the table above.
  const std::pair<int, int> pd[] = {{0, -1}, {1, 10004}, {2, -1},    {3, 10001}, {4, 10002}, {5, 10005},
                                    {6, 10003}, {7, 10006}, {8, 10000}, {42, -1}};
  for (auto [s, c] : pd) EXPECT_EQ(pd_state_event_code(s), c) << s;
}

}  // namespace
}  // namespace vorla
