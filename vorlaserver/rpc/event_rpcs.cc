// Event handlers: list and trim the event log, and hand out the event catalogue (ungated, so a client can
// render events even while the service is not activated).
#include "vorlaapi.pb.h"
#include "platform/mutex.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

grpc::Status db_failure(const char* text) {
  logger()->error("{}", text);
  return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

}  // namespace

grpc::Status VorlaApiService::EventList(grpc::ServerContext*, const vlapi::EventListRequest* req,
                                        vlapi::EventListReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  std::vector<EventRecord> rows;
  if (!svc_->event_db || svc_->event_db->list_events(req->starttime(), req->endtime(), int32_t(req->severity()),
                                                     rows) < 0)
    return db_failure("Failed to retrieve events from Event DB");
  for (const auto& r : rows) {
    auto* e = reply->add_event_list();
    e->set_id(r.id);
    e->set_epoch(r.epoch);
    e->set_severity(vlapi::EventSeverity(r.severity));
    e->set_message_version(r.message_version);
    e->set_event_type(r.event_type);
    e->mutable_event_keys()->insert(r.event_keys.begin(), r.event_keys.end());
  }
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::EventDelete(grpc::ServerContext*, const vlapi::EventDeleteRequest* req, vlapi::Void*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  // `entries` has no presence on the wire: a call that names a date and leaves the count out arrives with
  // 0, which would empty the whole log. Such a call trims by date, with the count "not given" (-1), as the
  // command-line client sends it; emptying the log is asked for with neither a date nor a count.
  const int32_t entries = req->epoch() > 0 && req->entries() == 0 ? -1 : req->entries();
  if (!svc_->event_db || svc_->event_db->purge_events(req->epoch(), entries) < 0)
    return db_failure("Failed to purge events from Event DB");
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::EventJson(grpc::ServerContext*, const vlapi::EventJsonRequest*,
                                        vlapi::EventJsonReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  // Without a database (activation failed before opening it) the process-wide one is tried; an empty map
  // answers when there is none.
  auto db = svc_->event_db ? svc_->event_db : VorlaEventDB::instance();
  if (!db) return grpc::Status::OK;
  auto* map = reply->mutable_eventjson_map();
  for (const auto& [name, entry] : db->catalog_entries()) {
    vlapi::EventJsonEntity& e = (*map)[name];
    e.set_code(entry.code);
    e.set_severity(entry.severity);
    e.mutable_messages()->insert(entry.messages.begin(), entry.messages.end());
  }
  return grpc::Status::OK;
}

}  // namespace vorla
