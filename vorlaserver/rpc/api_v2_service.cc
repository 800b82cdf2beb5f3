// The change feed and the snapshot of the second API.
#include "vorlaserver/rpc/api_v2_service.h"

#include <chrono>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/service/vorla_service.h"

namespace vorla {
namespace {

// Turns announced resource kinds into batched stream messages. Producers reach OnUpdate, which
// only adds to a set; the stream's own thread empties that set in flush, then sleeps for this
// interval or until end_streams wakes it. A cancelled call with nothing to send is therefore
// noticed after about a second at the latest.
constexpr auto kFlushInterval = std::chrono::seconds(1);

}  // namespace

ResourceUpdateReactor::ResourceUpdateReactor(Writer* writer, std::shared_ptr<ResourceUpdateNotifier> notifier)
    : writer_(writer), notifier_(std::move(notifier)) {
  // Comes last in construction, because OnUpdate may arrive from another thread as soon as the
  // notifier knows this listener.
  if (notifier_) notifier_->add_listener(this);
}

ResourceUpdateReactor::~ResourceUpdateReactor() {
  if (notifier_) {
    notifier_->remove_listener(this);
    notifier_.reset();
  }
}

void ResourceUpdateReactor::OnUpdate(const std::vector<int32_t>& kinds) {
  platform::MutexLock lock(mutex_);
  // The set drops repeats: {0} followed by {1, 0} leaves {0, 1}.
  pending_.insert(kinds.begin(), kinds.end());
}

bool ResourceUpdateReactor::flush(grpc::Status* refused) {
  std::set<int32_t> taken;
  {
    platform::MutexLock lock(mutex_);
    // Swapping empties pending_ in one step and lets the lock go before Write, which may block on
    // a slow client.
    taken.swap(pending_);
  }
  if (taken.empty()) return true;
  vlapiv2::ResourceChangeInfo info;
  for (int32_t kind : taken) {
    // Checked before anything is written, so one unknown kind discards the whole batch: {0, 9}
    // sends nothing.
    if (!vlapiv2::ResourceType_IsValid(kind)) {
      if (refused != nullptr) *refused = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown ResourceType.");
      return false;
    }
    info.add_types(static_cast<vlapiv2::ResourceType>(kind));
  }
  return writer_->Write(info, grpc::WriteOptions());
}

VorlaAPIV2Service::VorlaAPIV2Service(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                     std::shared_ptr<VorlaService> service)
    : notifier_(std::move(notifier)), service_(std::move(service)) {}

VorlaAPIV2Service::~VorlaAPIV2Service() = default;

grpc::Status VorlaAPIV2Service::ListenResourceChange(grpc::ServerContext* context, const vlapi::Void*,
                                                     grpc::ServerWriter<vlapiv2::ResourceChangeInfo>* writer) {
  {
    platform::MutexLock lock(stop_mutex_);
    // Every open stream holds a server thread for its whole life: bounded, so clients that open streams
    // and never close them cannot use up the process.
    if (open_streams_ >= kMaxChangeStreams) {
      const std::string text = "Too many resource change streams open (at most " +
                               std::to_string(kMaxChangeStreams) + "); close one and retry";
      logger()->warn("ListenResourceChange refused: {}", text);
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, text);
    }
    // Counted under the same lock as the check above, so two calls cannot both take the last slot.
    ++open_streams_;
  }
  logger()->debug("OnListenResourceChange enter");
  grpc::Status refused = grpc::Status::OK;
  {
    ResourceUpdateReactor reactor(writer, notifier_);
    for (;;) {
      if (context->IsCancelled()) break;
      if (!reactor.flush(&refused)) break;
      platform::MutexLock lock(stop_mutex_);
      // True once stopping_ is set, at once if it was set earlier; a timeout gives false and the
      // loop goes on. The lock is released while waiting and again before the next flush.
      if (platform::clock().wait_for(lock.native(), stop_cv_, kFlushInterval, [this] {
            stop_mutex_.assert_held();
            return stopping_;
          }))
        break;
    }
    logger()->debug("OnListenResourceChange leave");
  }
  {
    platform::MutexLock lock(stop_mutex_);
    // Runs after the reactor's scope has closed, so a slot is given back only when its listener is
    // gone.
    --open_streams_;
  }
  if (!refused.ok()) return refused;
  return grpc::Status(grpc::StatusCode::CANCELLED, "");
}

grpc::Status VorlaAPIV2Service::ManagedResources(grpc::ServerContext*, const vlapi::Void*,
                                                 vlapiv2::ManagedResourcesInfo* reply) {
  // Without a service the reply stays empty and the call still succeeds.
  if (service_) service_->fill_managed_resources(*reply);
  return grpc::Status::OK;
}

void VorlaAPIV2Service::end_streams() {
  platform::MutexLock lock(stop_mutex_);
  stopping_ = true;
  stop_cv_.notify_all();
}

}  // namespace vorla
