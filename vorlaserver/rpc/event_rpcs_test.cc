// Event handlers through a real gRPC channel: listing by time and severity, trimming, the catalogue.
#include <sqlite3.h>

#include <limits>

#include "testing/rpc/rpc_test_support.h"
#include "vorlaserver/core/event_catalog.h"
#include "vorlaserver/core/event_db.h"

namespace vorla {
namespace {

// Tests write events straight into svc->event_db and call the handlers through the stub, so a
// check on either side shows both agree. Each call builds its own grpc::ClientContext, because
// gRPC does not allow one to be reused for a second call.
class EventRpcTest : public rpctest::HandlerTest {
 protected:
  void SetUp() override {
    // The base fixture goes first: the next line already needs svc and product.
    HandlerTest::SetUp();
    svc->event_db = VorlaEventDB::open(product.root() + "/Ostrana/conf/event.db", builtin_event_catalog());
    ASSERT_TRUE(svc->event_db);
  }
  vlapi::EventListReply list(uint64_t start, uint64_t end, vlapi::EventSeverity sev, grpc::Status* st = nullptr) {
    grpc::ClientContext ctx;
    vlapi::EventListRequest req;
    req.set_starttime(start);
    req.set_endtime(end);
    req.set_severity(sev);
    vlapi::EventListReply rep;
    grpc::Status s = stub->EventList(&ctx, req, &rep);
    if (st) *st = s;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
    // compile in a function that returns a reply. A failed call is still reported when the caller
    // asks for st.
    EXPECT_TRUE(s.ok()) << s.error_message();
    return rep;
  }
  grpc::Status purge(int64_t epoch, int32_t entries) {
    grpc::ClientContext ctx;
    vlapi::EventDeleteRequest req;
    req.set_epoch(epoch);
    req.set_entries(entries);
    vlapi::Void rep;
    return stub->EventDelete(&ctx, req, &rep);
  }
};

TEST_F(EventRpcTest, ListFiltersBySeverityAndTime) {
  // A drive-group start (informational) and a failed drive group (critical).
  ASSERT_EQ(svc->event_db->add_event(20027, {{"dg_id", "3"}}), 0);
  // Takes the first critical code the registry holds instead of fixing one here. If there is none,
  // critical stays 0 and the assertion after the loop stops the test.
  const auto& reg = svc->event_db->registry();
  uint64_t critical = 0;
  for (const auto& [code, info] : reg) {
    if (info.severity == vlapi::EVS_CRITICAL) {
      critical = code;
      break;
    }
  }
  ASSERT_NE(critical, 0u);
  ASSERT_EQ(svc->event_db->add_event(critical, {{"dg_id", "1"}}), 0);

  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto all = list(0, kMax, vlapi::EVS_ALL);
  ASSERT_EQ(all.event_list_size(), 2);
  EXPECT_EQ(all.event_list(0).event_type(), 20027u);
  EXPECT_EQ(all.event_list(0).event_keys().at("dg_id"), "3");
  EXPECT_LT(all.event_list(0).id(), all.event_list(1).id());

  auto crit = list(0, kMax, vlapi::EVS_CRITICAL);
  ASSERT_EQ(crit.event_list_size(), 1);
  EXPECT_EQ(crit.event_list(0).event_type(), critical);

  EXPECT_EQ(list(kMax - 1, 5, vlapi::EVS_ALL).event_list_size(), 0);  // start after end: empty, OK
}

TEST_F(EventRpcTest, DeleteTrimsAndGatesApply) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(svc->event_db->add_event(20027, {{"dg_id", std::to_string(i)}}), 0);
  EXPECT_TRUE(purge(0, -1).ok());  // the newest 1000 stay
  EXPECT_EQ(svc->event_db->count_events(), 5);
  // Epoch 0 sets no date limit and entries is the number to keep, not to delete: 5 events become
  // 2, and the next call with 0 empties the log.
  EXPECT_TRUE(purge(0, 2).ok());
  EXPECT_EQ(svc->event_db->count_events(), 2);
  EXPECT_TRUE(purge(0, 0).ok());
  EXPECT_EQ(svc->event_db->count_events(), 0);

  svc->activated = false;
  // The same request succeeded a few lines above, so the refusal can only come from the closed
  // gate.
  grpc::Status s = purge(0, 0);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Service not activated");
}

// `entries` has no presence: a request with a date and no count must trim by date, not empty the log.
TEST_F(EventRpcTest, DeleteByDateWithoutCountKeepsNewerEvents) {
  // The rows written below have epochs 1000 to 1009. A date of 1003 removes 1000, 1001 and 1002
  // and keeps the row at the cutoff, so 7 remain; a count of 2 then cuts those to 2. The first and
  // last cases both reach the handler with entries 0, so only the epoch tells "trim by date" from
  // "empty the log".
  struct Case {
    const char* name;
    int64_t epoch;
    bool with_entries;
    int32_t entries;
    int left;
  } cases[] = {
      {"date, no count", 1003, false, 0, 7},
      {"date, count not given", 1003, true, -1, 7},
      {"date and count", 1003, true, 2, 2},
      {"neither: empty the log", 0, false, 0, 0},
  };
  const std::string path = product.root() + "/Ostrana/conf/event.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty log, or rows left by the previous one would change the count.
    ASSERT_EQ(svc->event_db->purge_events(0, 0), 0);
    // Rows go in by SQL on a second connection because the cutoff needs exact epochs, and
    // add_event is given no time. It is closed before the call, so it holds no lock on the file
    // when the handler deletes.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    for (int i = 0; i < 10; ++i) {
      const std::string sql = "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
                              "VALUES (" + std::to_string(1000 + i) + ", 10, 0, 20027, '{}');";
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(raw);
    grpc::ClientContext ctx;
    vlapi::EventDeleteRequest req;
    req.set_epoch(c.epoch);
    if (c.with_entries) req.set_entries(c.entries);
    vlapi::Void rep;
    ASSERT_TRUE(stub->EventDelete(&ctx, req, &rep).ok());
    EXPECT_EQ(svc->event_db->count_events(), c.left);
  }
}

TEST_F(EventRpcTest, CatalogueAnswersWhateverTheGates) {
  svc->tcc_switch_pending = true;
  svc->activated = false;
  grpc::ClientContext ctx;
  vlapi::EventJsonRequest req;
  vlapi::EventJsonReply rep;
  ASSERT_TRUE(stub->EventJson(&ctx, req, &rep).ok());
  // A protobuf map keeps one value per key, so the sizes would differ if the handler put two
  // entries under one name.
  EXPECT_EQ(rep.eventjson_map_size(), int(svc->event_db->catalog_entries().size()));
  // Without this flag the loop would pass with no checks made if code 20027 were absent.
  bool found = false;
  for (const auto& [name, e] : rep.eventjson_map()) {
    if (e.code() != 20027) continue;
    found = true;
    EXPECT_FALSE(e.severity().empty());
    EXPECT_TRUE(e.messages().count("0")) << name;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vorla
