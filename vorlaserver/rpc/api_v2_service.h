// The second API (`vlapiv2.VorlaAPIV2`): a change feed that tells each client which kinds of resources
// changed, at most once a second, and a one-shot snapshot of every drive, group, virtual drive and the
// consistency-check state. Neither method is gated on activation.
//
// Each open ListenResourceChange call owns one ResourceUpdateReactor registered with the notifier; the
// reactor gathers the announced kinds and the call's thread writes them out, holding no lock, so a slow
// or vanished client never delays a producer or another stream. A stream ends when its call is cancelled,
// a write fails, or end_streams() is called (server stop). Each open stream holds one server thread, so
// at most kMaxChangeStreams are open at once; a further one is refused at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "vorlaapiv2.grpc.pb.h"
#include "vorlaserver/rpc/resource_notifier.h"
#include "platform/mutex.h"

namespace vorla {

class VorlaService;

// The most ListenResourceChange streams open at once; one more is answered RESOURCE_EXHAUSTED "Too many
// resource change streams open (at most 64); close one and retry".
inline constexpr int kMaxChangeStreams = 64;

// One open change stream's listener. Lock order: notifier mutex, then mutex_ (OnUpdate).
class ResourceUpdateReactor final : public ResourceUpdateListener {
 public:
  using Writer = grpc::ServerWriterInterface<vlapiv2::ResourceChangeInfo>;

  // Registers itself with notifier. writer is not owned and must outlive the reactor.
  ResourceUpdateReactor(Writer* writer, std::shared_ptr<ResourceUpdateNotifier> notifier);
  // Unregisters (holding none of its own locks); no OnUpdate runs on it afterwards.
  ~ResourceUpdateReactor();
  ResourceUpdateReactor(const ResourceUpdateReactor&) = delete;
  ResourceUpdateReactor& operator=(const ResourceUpdateReactor&) = delete;

  void OnUpdate(const std::vector<int32_t>& kinds) override;
  // Writes everything announced since the last flush as one message (kinds ascending, each once); nothing
  // when nothing is pending. The kinds belong to this flush whether or not the write succeeds. False when
  // the write failed, or when a kind is no ResourceType (then *refused holds INVALID_ARGUMENT "Unknown
  // ResourceType.").
  bool flush(grpc::Status* refused);

 private:
  Writer* writer_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  platform::Mutex mutex_;
  std::set<int32_t> pending_ GUARDED_BY(mutex_);
};

class VorlaAPIV2Service final : public vlapiv2::VorlaAPIV2::Service {
 public:
  VorlaAPIV2Service(std::shared_ptr<ResourceUpdateNotifier> notifier, std::shared_ptr<VorlaService> service);
  ~VorlaAPIV2Service() override;

  // Streams change notices until the call is cancelled, a write fails or the streams are ended; always
  // ends with CANCELLED and an empty message (INVALID_ARGUMENT for a kind that is no ResourceType). With
  // kMaxChangeStreams streams open it answers RESOURCE_EXHAUSTED at once (logged at warning level).
  grpc::Status ListenResourceChange(grpc::ServerContext* context, const vlapi::Void* request,
                                    grpc::ServerWriter<vlapiv2::ResourceChangeInfo>* writer) override;
  // The snapshot, taken under the service mutex. Always OK.
  grpc::Status ManagedResources(grpc::ServerContext* context, const vlapi::Void* request,
                                vlapiv2::ManagedResourcesInfo* reply) override;

  // Ends every open stream at once and every later one as soon as it opens, so a server stop is not held
  // up by clients that keep their streams open. Call before shutting the gRPC server down.
  void end_streams();

 private:
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<VorlaService> service_;
  platform::Mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ GUARDED_BY(stop_mutex_) = false;
  int open_streams_ GUARDED_BY(stop_mutex_) = 0;
};

}  // namespace vorla
