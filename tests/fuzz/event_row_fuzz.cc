// Fuzz target: one row of the event table as another tool (or a damaged file) may have left it, read back
// by the event list: the input gives the row's numbers and its event_keys text.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/event_catalog.h"
#include "vorlaserver/core/event_db.h"

namespace {

struct Fixture {
  std::string path;
  std::shared_ptr<vorla::VorlaEventDB> db;
  sqlite3* raw = nullptr;
  Fixture() {
    vorla::logger()->set_level(spdlog::level::off);
    path = "/tmp/vorla_event_row_fuzz_" + std::to_string(::getpid()) + ".db";
    std::filesystem::remove(path);
    db = vorla::VorlaEventDB::open(path, vorla::builtin_event_catalog());
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) raw = nullptr;
    // The rows this connection writes need not reach the disk: without a sync per run, ten times the runs.
    if (raw) sqlite3_exec(raw, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  }
};

int64_t take(const uint8_t*& data, size_t& size) {
  int64_t v = 0;
  const size_t n = std::min<size_t>(size, sizeof v);
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  if (!fx.db || !fx.raw) return 0;
  const int64_t epoch = take(data, size), severity = take(data, size), type = take(data, size);
  const std::string keys(reinterpret_cast<const char*>(data), size);
  sqlite3_exec(fx.raw, "DELETE FROM events_v2;", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(fx.raw,
                         "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES "
                         "(?, ?, 0, ?, ?);",
                         -1, &st, nullptr) != SQLITE_OK)
    return 0;
  sqlite3_bind_int64(st, 1, epoch);
  sqlite3_bind_int64(st, 2, severity);
  sqlite3_bind_int64(st, 3, type);
  if (keys == "NULL")
    sqlite3_bind_null(st, 4);
  else
    sqlite3_bind_text(st, 4, keys.data(), static_cast<int>(keys.size()), SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
  std::vector<vorla::EventRecord> out;
  (void)fx.db->list_events(0, ~0ull, 0, out);
  (void)fx.db->count_events();
  return 0;
}
