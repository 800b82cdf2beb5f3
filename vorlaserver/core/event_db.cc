// The event database on SQLite. Every value reaches SQL as a bound parameter; only the constant table name
// is part of statement texts. NULL columns (event_keys, legacy rows) read as empty.
#include "vorlaserver/core/event_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/cleaner.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

namespace {

std::shared_ptr<VorlaEventDB> g_instance;  // guarded by singleton_mutex()

const std::string kTable = kEventTable;
const std::string kCreateSql = "CREATE TABLE IF NOT EXISTS " + kTable +
                               " (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER UNSIGNED NOT "
                               "NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED "
                               "NOT NULL,  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT);";

// Deepest nesting of a listed row's event_keys. The server writes one level (an object of texts); a row
// made by hand nesting deeper is skipped like any row that cannot be read.
constexpr int kMaxKeysDepth = 64;

// A prepared statement that finalises itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  int prepare_rc() const { return rc_; }
  sqlite3_stmt* get() { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// Binds an unsigned 64-bit bound; values beyond int64 are bound as REAL, which compares above every stored
// integer, so an end of 2^64-1 means "no upper bound".
void bind_u64(sqlite3_stmt* s, int i, uint64_t v) {
  if (v > uint64_t(INT64_MAX))
    sqlite3_bind_double(s, i, double(v));
  else
    sqlite3_bind_int64(s, i, int64_t(v));
}

// Runs a statement without rows (or ignoring them). SQLITE_OK or the failing result code.
[[nodiscard]] int run(sqlite3* db, const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind = nullptr) {
  Stmt st(db, sql);
  if (st.prepare_rc() != SQLITE_OK) return st.prepare_rc();
  if (bind) bind(st.get());
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The first column of the first row as an integer. SQLITE_OK or the failing result code.
[[nodiscard]] int first_column_as_int(sqlite3* db, const std::string& sql, int64_t& out) {
  Stmt st(db, sql);
  if (st.prepare_rc() != SQLITE_OK) return st.prepare_rc();
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st.get(), 0);
    out = t ? std::strtoll(reinterpret_cast<const char*>(t), nullptr, 10) : 0;
    rc = sqlite3_step(st.get());
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s, i))) : std::string();
}

// Compact JSON with non-ASCII characters as UTF-8; invalid UTF-8 is replaced rather than refused.
std::string dump_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Creates events_v2 and copies the legacy rows over. 0 or -1.
[[nodiscard]] int create_table(sqlite3* db) {
  logger()->info("Creating new {} table ...", kTable);
  if (int rc = run(db, kCreateSql); rc != SQLITE_OK) {
    std::fputs(("Failed to create events_v2 table: " + std::string(sqlite3_errmsg(db))).c_str(), stdout);
    std::fflush(stdout);
    return -1;
  }
  logger()->info("Created new {} table", kTable);
  int64_t legacy = 0;
  if (first_column_as_int(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='events';", legacy) !=
      SQLITE_OK) {
    logger()->error("Failed to check the existence of 'events' table: {}", sqlite3_errmsg(db));
    return -1;
  }
  if (legacy == 0) {
    logger()->debug("No legacy table 'events' found");
    return 0;
  }
  logger()->info("Migrating data from table events ...");
  // One transaction for speed; it is committed whatever happens, so rows copied before a failure stay.
  (void)run(db, "BEGIN;");  // without a transaction every row commits on its own: slower, as safe
  Stmt sel(db, "SELECT epoch, severity, component_type, component_id, detail FROM events;");
  Stmt ins(db, "INSERT INTO " + kTable +
                   " (epoch, severity, message_version, event_type, event_keys) VALUES (?, ?, 0, 0, ?);");
  int rc = sel.prepare_rc() != SQLITE_OK ? sel.prepare_rc() : ins.prepare_rc();
  std::string error;
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(sel.get())) == SQLITE_ROW) {
      auto s = sel.get();
      const std::string keys = "{\"component_type\": " + dump_json(column_text(s, 2)) +
                               ", \"component_id\": " + dump_json(column_text(s, 3)) +
                               ", \"detail\": " + dump_json(column_text(s, 4)) + "}";
      for (int i = 0; i < 2; i++) {
        if (sqlite3_column_type(s, i) == SQLITE_NULL)
          sqlite3_bind_int64(ins.get(), i + 1, 0);
        else
          sqlite3_bind_value(ins.get(), i + 1, sqlite3_column_value(s, i));
      }
      sqlite3_bind_text(ins.get(), 3, keys.c_str(), int(keys.size()), SQLITE_TRANSIENT);
      int irc = sqlite3_step(ins.get());
      sqlite3_reset(ins.get());
      if (irc != SQLITE_DONE) {
        logger()->error("Failed to migrate event: {}", sqlite3_errmsg(db));
        rc = irc;
        break;
      }
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) error = sqlite3_errmsg(db);
  // Rows whose commit failed are not in the table: the migration has failed then too.
  if (const int commit_rc = run(db, "COMMIT;"); commit_rc != SQLITE_OK && rc == SQLITE_OK) {
    rc = commit_rc;
    error = sqlite3_errmsg(db);
  }
  if (rc != SQLITE_OK) {
    logger()->error("Failed to migrate data: {}", error);
    return -1;
  }
  logger()->info("Migration completed");
  return 0;
}

void log_event(int32_t severity, const std::string& text) {
  switch (severity) {
    case 10: logger()->info("{}", text); break;
    case 20: logger()->warn("{}", text); break;
    case 30:
    case 40:
    case 50: logger()->error("{}", text); break;
    default: logger()->debug("{}", text); break;
  }
}

uint64_t unix_seconds() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                      platform::clock().wall_now().time_since_epoch())
                      .count());
}

}  // namespace

VorlaEventDB::VorlaEventDB(sqlite3* db, EventRegistry registry, EventCatalogEntries entries)
    : db_(db), registry_(std::move(registry)), entries_(std::move(entries)) {}

VorlaEventDB::~VorlaEventDB() { sqlite3_close_v2(db_); }

namespace {

bool is_damage(int rc) { return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT; }

// The columns of events_v2 in the order of kCreateSql; rows are read by position.
const char* const kColumns[] = {"id", "epoch", "severity", "message_version", "event_type", "event_keys"};

// Why the schema object named like the table cannot hold the event log: empty when it is the table of
// kCreateSql (same columns in the same order, id the primary key). SQLITE_OK or the failing result code.
[[nodiscard]] int check_schema(sqlite3* db, std::string& mismatch) {
  mismatch.clear();
  Stmt type(db, "SELECT type FROM sqlite_master WHERE name='" + kTable + "';");
  if (type.prepare_rc() != SQLITE_OK) return type.prepare_rc();
  int rc = sqlite3_step(type.get());
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
  if (const std::string t = column_text(type.get(), 0); t != "table") {
    mismatch = kTable + " is a " + t + ", not a table";
    return SQLITE_OK;
  }
  Stmt info(db, "PRAGMA table_info(" + kTable + ");");
  if (info.prepare_rc() != SQLITE_OK) return info.prepare_rc();
  std::vector<std::string> names;
  bool id_is_key = false;
  while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
    names.push_back(column_text(info.get(), 1));
    if (names.back() == kColumns[0] && sqlite3_column_int(info.get(), 5) == 1) id_is_key = true;
  }
  if (rc != SQLITE_DONE) return rc;
  const std::vector<std::string> expected(std::begin(kColumns), std::end(kColumns));
  std::string have;
  for (const auto& n : names) have += (have.empty() ? "" : ", ") + n;
  if (names != expected)
    mismatch = "the columns of " + kTable + " are (" + have + ")";
  else if (!id_is_key)
    mismatch = "id is not the primary key of " + kTable;
  return SQLITE_OK;
}

// Opens the file and checks or creates the table. The connection, or null with the failing SQLite result
// code in `rc` (logged). `damage` says why when the file holds something other than an event database
// (SQLite finds it damaged, it is no regular file, or the table is not the one this server writes); such a
// file is never changed here.
sqlite3* open_checked(const std::string& path, int& rc, std::string& damage) {
  damage.clear();
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
    // SQLite would fail on it with "unable to open" at every start, as if the folder were unusable.
    rc = SQLITE_CANTOPEN;
    damage = "not a regular file";
    logger()->error("Failed to open event database: {}", rc);
    return nullptr;
  }
  sqlite3* db = nullptr;
  rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                       nullptr);
  if (rc != SQLITE_OK) {
    logger()->error("Failed to open event database: {}", rc);
    sqlite3_close_v2(db);
    return nullptr;
  }
  // Another process holding the file briefly (the sqlite3 tool) is waited for, not failed on.
  sqlite3_busy_timeout(db, 2000);
  auto fail = [&](int code, const std::string& why) {
    rc = code;
    damage = why;
    sqlite3_close_v2(db);
    return nullptr;
  };
  int64_t count = 0;
  rc = first_column_as_int(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='" + kTable + "';",
                           count);
  if (rc != SQLITE_OK) {
    logger()->error("Table check failed: {}", sqlite3_errmsg(db));
    return fail(rc, is_damage(rc) ? sqlite3_errstr(rc) : "");
  }
  // A view or another object of the table's name would let CREATE TABLE IF NOT EXISTS pass and every
  // insert fail; a table of other columns would store or list events wrongly.
  std::string mismatch;
  if (rc = check_schema(db, mismatch); rc != SQLITE_OK) {
    logger()->error("Table check failed: {}", sqlite3_errmsg(db));
    return fail(rc, is_damage(rc) ? sqlite3_errstr(rc) : "");
  }
  if (!mismatch.empty()) {
    logger()->error("Table check failed: {}", mismatch);
    return fail(SQLITE_ERROR, mismatch);
  }
  if (count == 0 && create_table(db) == -1) {
    rc = sqlite3_extended_errcode(db) & 0xFF;
    if (rc == SQLITE_OK) rc = SQLITE_ERROR;
    return fail(rc, "");
  }
  return db;
}

// Moves a damaged database (and a journal or write-ahead log of it, which must not be applied to a new
// file) aside under "<path>.damaged-<UTC time>". The new name, or empty when the file could not be moved.
std::string move_aside(const std::string& path) {
  const std::time_t now = std::time_t(unix_seconds());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string aside = path + ".damaged-" + stamp;
  for (int n = 1; std::filesystem::exists(aside); ++n) aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    logger()->error("Failed to move the damaged event database {} aside: {}", path, ec.message());
    return {};
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (std::filesystem::exists(path + suffix)) std::filesystem::rename(path + suffix, aside + suffix, ec);
  }
  return aside;
}

}  // namespace

std::shared_ptr<VorlaEventDB> VorlaEventDB::open(const std::string& path, const std::string& catalog_text) {
  int rc = SQLITE_OK;
  std::string damage;
  sqlite3* db = open_checked(path, rc, damage);
  std::string aside;
  if (!db && !damage.empty()) {
    // The event log must not keep the storage down: the damaged file is kept for inspection and a new
    // database takes its place.
    aside = move_aside(path);
    if (aside.empty()) return nullptr;
    logger()->error("Event database {} is damaged ({}); moved aside to {} and a new one created", path, damage,
                    aside);
    db = open_checked(path, rc, damage);
  }
  if (!db) return nullptr;
  EventRegistry registry;
  EventCatalogEntries entries;
  if (build_event_registry(catalog_text, registry, entries) != 0) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  if (!aside.empty()) {
    // Recorded in the new database too, so the event list shows where the older events went.
    const std::string keys = "{\"component_type\": \"event_db\", \"component_id\": " +
                             dump_json(std::filesystem::path(path).filename().string()) + ", \"detail\": " +
                             dump_json("The event database was damaged; moved aside to " +
                                       std::filesystem::path(aside).filename().string() + " and a new one created") +
                             "}";
    if (run(db,
            "INSERT INTO " + kTable +
                " (epoch, severity, message_version, event_type, event_keys) VALUES (?, 20, 0, 0, ?);",
            [&](sqlite3_stmt* s) {
              bind_u64(s, 1, unix_seconds());
              sqlite3_bind_text(s, 2, keys.c_str(), int(keys.size()), SQLITE_TRANSIENT);
            }) != SQLITE_OK)
      logger()->error("Failed to insert event: {}", sqlite3_errmsg(db));
  }
  return std::shared_ptr<VorlaEventDB>(new VorlaEventDB(db, std::move(registry), std::move(entries)));
}

std::shared_ptr<VorlaEventDB> VorlaEventDB::instance() {
  std::lock_guard<std::recursive_mutex> lock(singleton_mutex());
  if (g_instance) return g_instance;
  if (!sqlite3_threadsafe()) {
    logger()->error("Failed to open event database: {}", "SQLite built without thread safety");
    return nullptr;
  }
  g_instance = open(get_event_db_path(), choose_event_catalog_text());
  if (g_instance) push_process_release(release_event_db);
  return g_instance;
}

void release_event_db() {
  std::lock_guard<std::recursive_mutex> lock(singleton_mutex());
  g_instance.reset();
}

int VorlaEventDB::add_event(uint64_t code, const std::map<std::string, std::string>& keys) {
  auto it = registry_.find(code);
  if (it == registry_.end()) {
    logger()->error("Event type {} not found. Event will NOT be logged.", code);
    return -ENOENT;
  }
  const EventTypeInfo& type = it->second;
  log_event(type.severity, expand_event_message(type.message, keys));
  return insert(type.severity, type.message_version, code, dump_json(nlohmann::json(keys)));
}

int VorlaEventDB::add_note(int32_t severity, const std::string& component_type, const std::string& component_id,
                           const std::string& detail) {
  log_event(severity, detail);
  return insert(severity, 0, kLegacyEventCode,
                dump_json(nlohmann::json(std::map<std::string, std::string>{
                    {"component_type", component_type}, {"component_id", component_id}, {"detail", detail}})));
}

int VorlaEventDB::insert(int32_t severity, uint64_t message_version, uint64_t code, const std::string& keys_json) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, "INSERT INTO " + kTable +
                   " (epoch, severity, message_version, event_type, event_keys) VALUES (?, ?, ?, ?, ?);");
  int rc = st.prepare_rc();
  if (rc == SQLITE_OK) {
    bind_u64(st.get(), 1, unix_seconds());
    sqlite3_bind_int64(st.get(), 2, severity);
    bind_u64(st.get(), 3, message_version);
    bind_u64(st.get(), 4, code);
    sqlite3_bind_text(st.get(), 5, keys_json.c_str(), int(keys_json.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) {
    logger()->error("Failed to insert event: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return 0;
}

int VorlaEventDB::list_events(uint64_t start, uint64_t end, int32_t min_severity, std::vector<EventRecord>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, "SELECT * FROM " + kTable + " WHERE severity >= ? AND epoch BETWEEN ? AND ?;");
  int rc = st.prepare_rc();
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(st.get(), 1, min_severity);
    bind_u64(st.get(), 2, start);
    bind_u64(st.get(), 3, end);
    auto s = st.get();
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      auto num = [&](int i) { return column_text(s, i); };
      EventRecord r;
      r.id = std::strtoull(num(0).c_str(), nullptr, 0);
      r.epoch = std::strtoull(num(1).c_str(), nullptr, 0);
      r.severity = uint32_t(std::strtoul(num(2).c_str(), nullptr, 0));
      r.message_version = uint32_t(std::strtoul(num(3).c_str(), nullptr, 0));
      r.event_type = int32_t(std::strtol(num(4).c_str(), nullptr, 0));
      if (sqlite3_column_type(s, 5) != SQLITE_NULL) {
        // The depth is checked while parsing: a value is given back as its JSON text below, and writing
        // that text recurses once per level.
        int depth = 0;
        nlohmann::json keys = nlohmann::json::parse(
            column_text(s, 5),
            [&depth](int d, nlohmann::json::parse_event_t, nlohmann::json&) {
              depth = std::max(depth, d);
              return true;
            },
            false);
        // One bad row (written by hand or by another tool) must not hide every other event.
        if (keys.is_discarded() || !keys.is_object()) {
          logger()->error("Parse event keys failed: {}", "event_keys of row " + std::to_string(r.id) +
                                                             " is not a JSON object; the row is skipped");
          continue;
        }
        if (depth > kMaxKeysDepth) {
          logger()->error("Parse event keys failed: {}", "event_keys of row " + std::to_string(r.id) +
                                                             " nests deeper than " + std::to_string(kMaxKeysDepth) +
                                                             " levels; the row is skipped");
          continue;
        }
        for (const auto& [k, v] : keys.items()) {
          // A text comes back as it was stored (quotes and backslashes included); anything else a hand-made
          // row may hold (a number, a list) as its compact JSON text.
          r.event_keys[k] = v.is_string() ? v.get<std::string>() : dump_json(v);
        }
      }
      out.push_back(std::move(r));
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) {
    logger()->error("Failed to list events: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return 0;
}

int VorlaEventDB::count_events() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t n = 0;
  if (int rc = first_column_as_int(db_, "SELECT COUNT(*) FROM " + kTable + ";", n); rc != SQLITE_OK) {
    logger()->error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return n > INT32_MAX ? INT32_MAX : int(n);
}

int VorlaEventDB::purge_events(int64_t epoch, int32_t entries) {
  std::lock_guard<std::mutex> lock(mu_);
  int rc = SQLITE_OK;
  if (epoch > 0) {
    rc = run(db_, "DELETE FROM " + kTable + " WHERE epoch < ?;",
             [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, epoch); });
  }
  if (rc == SQLITE_OK) {
    const int64_t n = entries < 0 ? 1000 : entries;
    if (n == 0)
      rc = run(db_, "DELETE FROM " + kTable + ";");
    else
      rc = run(db_,
               "DELETE FROM " + kTable + " WHERE id NOT IN (SELECT id FROM " + kTable +
                   " ORDER BY epoch DESC, id DESC LIMIT ?);",
               [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, n); });
  }
  if (rc != SQLITE_OK) {
    logger()->error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return 0;
}

int dg_state_event_code(int s) {
  switch (s) {
    case 1: return 20001;  // DGS_OFFLINE
    case 2: return 20005;  // DGS_OPTIMAL
    case 3: return 20002;  // DGS_DEGRADED
    case 4: return 20004;  // DGS_PARTIALLY_DEGRADED
    case 5: return 20006;  // DGS_RECOVERY
    case 6: return 20000;  // DGS_FAILED
    case 7: return 20007;  // DGS_INIT
    case 8: return 20008;  // DGS_RESYNC
    case 9: return 20003;  // DGS_RESCUE
    default: return -1;
  }
}

int pd_state_event_code(int s) {
  switch (s) {
    case 1: return 10004;  // PDS_ONLINE
    case 3: return 10001;  // PDS_FAILED
    case 4: return 10002;  // PDS_OFFLINE
    case 5: return 10005;  // PDS_REBUILD
    case 6: return 10003;  // PDS_MISSING
    case 7: return 10006;  // PDS_UNCONFIGURED_GOOD
    case 8: return 10000;  // PDS_UNCONFIGURED_BAD
    default: return -1;    // PDS_HOTSPARE, PDS_UNKNOWN, others
  }
}

}  // namespace vorla
