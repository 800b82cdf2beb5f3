// The server's persistent event log: SQLite file conf/event.db with the table events_v2, and the event-type
// registry of the catalogue. Subsystems post events with add_event; the event RPCs list and trim them.
//
// Thread-safety: one connection in SQLite's serialized mode, plus an internal mutex so each operation and
// its error text stay together; any thread may call any member.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorlaserver/core/event_catalog.h"

struct sqlite3;

namespace vorla {

inline constexpr const char* kEventTable = "events_v2";
inline constexpr uint64_t kLegacyEventCode = 0;  // ox.raid.legacy: the message is the keys' "detail"

// One stored event as listed.
struct EventRecord {
  uint64_t id = 0;
  uint64_t epoch = 0;
  uint32_t severity = 0;
  uint64_t message_version = 0;
  int64_t event_type = 0;
  std::map<std::string, std::string> event_keys;
};

class VorlaEventDB {
 public:
  // The process-wide database, opened (and created, migrated from the legacy table) on the first call. A
  // damaged file (SQLite finds it not a database or corrupt; it is a folder or other non-regular file; or
  // its events_v2 is a view or a table of other columns) is moved aside to "event.db.damaged-<UTC time>"
  // and a new database created; that is logged and recorded as the new database's first row. Empty when
  // the file cannot be opened, checked, moved or created, or the catalogue does not load; the next call
  // tries again.
  static std::shared_ptr<VorlaEventDB> instance();

  ~VorlaEventDB();
  VorlaEventDB(const VorlaEventDB&) = delete;
  VorlaEventDB& operator=(const VorlaEventDB&) = delete;

  // Logs the expanded message at the type's level and stores one row. 0; -2 when the code is unknown
  // (nothing stored); or the negated SQLite result code.
  [[nodiscard]] int add_event(uint64_t code, const std::map<std::string, std::string>& keys);
  // A note of the server itself, outside the catalogue's types: logged at the severity's level and stored
  // as a legacy-type event (code 0) with the keys component_type, component_id and detail, which clients
  // show as its message. 0 or the negated SQLite result code.
  [[nodiscard]] int add_note(int32_t severity, const std::string& component_type, const std::string& component_id,
                             const std::string& detail);
  // Rows with severity >= min_severity and start <= epoch <= end, ascending id. A row whose keys are not a
  // JSON object is logged and left out. `out` is emptied first and holds the rows read before a failure. 0
  // or the negated SQLite result code.
  [[nodiscard]] int list_events(uint64_t start, uint64_t end, int32_t min_severity, std::vector<EventRecord>& out);
  // The number of rows, or the negated SQLite result code.
  [[nodiscard]] int count_events();
  // epoch > 0 deletes rows older than it; then entries 0 deletes all, < 0 keeps the newest 1000, > 0 keeps
  // the newest `entries` (by epoch, then id). 0 or the negated SQLite result code.
  [[nodiscard]] int purge_events(int64_t epoch, int32_t entries);

  const EventCatalogEntries& catalog_entries() const { return entries_; }
  const EventRegistry& registry() const { return registry_; }

  // Opens a database at `path` with the given catalogue text, outside the process-wide instance (tests,
  // tools). Empty on failure, with the same log lines as instance().
  static std::shared_ptr<VorlaEventDB> open(const std::string& path, const std::string& catalog_text);

 private:
  VorlaEventDB(sqlite3* db, EventRegistry registry, EventCatalogEntries entries);
  [[nodiscard]] int insert(int32_t severity, uint64_t message_version, uint64_t code, const std::string& keys_json);

  std::mutex mu_;
  sqlite3* db_;  // owned
  const EventRegistry registry_;
  const EventCatalogEntries entries_;
};

// Drops the process-wide reference (shutdown cleaner action).
void release_event_db();

// The event code a state change of a drive group or a physical drive posts, -1 when none.
int dg_state_event_code(int dg_state);  // vlapi::DriveGroupState
int pd_state_event_code(int pd_state);  // vlapi::PhysicalDriveState

}  // namespace vorla
