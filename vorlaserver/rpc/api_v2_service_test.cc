// The second API through real gRPC streams: several clients each see every change, a cancelled and a
// vanished client are dropped while the others go on, ending the streams (server stop) closes every open
// stream; the reactor's batching; and the snapshot's fields.
#include "vorlaserver/rpc/api_v2_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "testing/core/test_support.h"
#include "testing/drives/drives_test_support.h"
#include "vorlaapiv2.grpc.pb.h"
#include "testing/log_capture.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/rpc/api_v2_host.h"

namespace vorla {
namespace {

using Types = std::vector<int>;

// Copies the repeated enum field into plain ints in message order, so comparing the result also
// checks that the kinds were sent ascending.
Types types_of(const vlapiv2::ResourceChangeInfo& m) { return Types(m.types().begin(), m.types().end()); }

// ---- The reactor against a recording writer ----

class RecordingWriter final : public ResourceUpdateReactor::Writer {
 public:
  void SendInitialMetadata() override {}
  bool Write(const vlapiv2::ResourceChangeInfo& msg, grpc::WriteOptions) override {
    // Recorded before the result is decided, so a write that reports failure still shows up in
    // written.
    written.push_back(types_of(msg));
    return ok;
  }
  std::vector<Types> written;
  // The result Write reports; set to false to play a broken stream.
  bool ok = true;
};

// Three announcements with repeats become the single message {0, 1, 2, 8}. The flushes before and
// after find nothing pending, so they return true and leave no empty message in the record.
TEST(ResourceUpdateReactor, MergesAnnouncementsBetweenFlushesIntoOneSortedMessage) {
  auto n = std::make_shared<ResourceUpdateNotifier>();
  RecordingWriter w;
  ResourceUpdateReactor r(&w, n);
  grpc::Status refused;
  EXPECT_TRUE(r.flush(&refused));  // nothing pending: nothing written
  n->notify({0});
  n->notify({1, 0});
  n->notify({8, 2, 1, 0});
  EXPECT_TRUE(r.flush(&refused));
  EXPECT_TRUE(r.flush(&refused));
  EXPECT_EQ(w.written, (std::vector<Types>{{0, 1, 2, 8}}));
}

// The record holds {0} from the failed write and then {2} alone: kind 0 is not sent again with the
// next batch. refused stays OK, which is how the caller tells a failed write from an unknown kind.
TEST(ResourceUpdateReactor, AFailedWriteLosesItsBatchOnly) {
  auto n = std::make_shared<ResourceUpdateNotifier>();
  RecordingWriter w;
  ResourceUpdateReactor r(&w, n);
  grpc::Status refused;
  w.ok = false;
  n->notify({0});
  EXPECT_FALSE(r.flush(&refused));
  EXPECT_TRUE(refused.ok());
  w.ok = true;
  n->notify({2});
  EXPECT_TRUE(r.flush(&refused));
  EXPECT_EQ(w.written, (std::vector<Types>{{0}, {2}}));
}

// Kind 9 is no ResourceType, so flush sets the status and returns before it reaches the writer.
TEST(ResourceUpdateReactor, AKindOutsideTheEnumerationEndsTheStream) {
  auto n = std::make_shared<ResourceUpdateNotifier>();
  RecordingWriter w;
  ResourceUpdateReactor r(&w, n);
  grpc::Status refused;
  n->notify({9});
  EXPECT_FALSE(r.flush(&refused));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "Unknown ResourceType.");
  EXPECT_TRUE(w.written.empty());
}

// The null writer is never touched, because the reactor is destroyed without a flush. The log line
// is the evidence that the destructor unregistered it.
TEST(ResourceUpdateReactor, UnregistersWhenDestroyed) {
  auto n = std::make_shared<ResourceUpdateNotifier>();
  LogCapture log;
  { ResourceUpdateReactor r(nullptr, n); }
  n->notify({0});  // would reach a destroyed reactor if it were still registered
  EXPECT_TRUE(log.contains("[ResourceUpdateNotifier] Listener removed."));
}

// ---- Through gRPC ----

// A TCP relay between one client connection and the server that can be cut, as when the client's host or
// process goes away without closing its calls.
class CuttableRelay {
 public:
  // If the socket cannot be bound, listened on or queried, the constructor returns early: port()
  // stays 0 and no thread is started, which is why the destructor tests joinable().
  explicit CuttableRelay(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into a.
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CuttableRelay() {
    // The order matters: cut() wakes the thread out of accept4 or poll, the join waits for it, and
    // the listening descriptor is closed only when nothing uses it any more.
    cut();
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  // Drops both sides of the relayed connection and takes no new one.
  void cut() {
    // Set before taking mu_, to pair with run(), which stores the descriptors under mu_ and then
    // reads cut_. Either the loop below finds the descriptors and shuts them down, or run() sees
    // the flag and skips pump; no timing leaves the relay running.
    cut_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mu_);
    // Only shut down, not closed: this ends the blocking poll in pump, and run() stays the one
    // place that closes these two descriptors.
    for (int fd : {client_fd_, server_fd_})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void run() {
    // Accepts a single connection, enough for the one client channel behind the relay. Shutting
    // the listening socket down makes this call fail, which ends the thread.
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_port_);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        client_fd_ = c;
        server_fd_ = s;
      }
      if (!cut_) pump(c, s);
    }
    // Closing and resetting under mu_ keeps cut() from shutting down a descriptor number that has
    // already been closed and perhaps reused.
    std::lock_guard<std::mutex> lock(mu_);
    ::close(c);
    ::close(s);
    client_fd_ = server_fd_ = -1;
  }
  // Copies bytes both ways until either side closes or fails, then returns so that run() closes
  // both ends.
  static void pump(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Tests for any event and not just POLLIN, so a hang-up or error also leads to read, which
        // then reports the end.
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        // send may take fewer bytes than offered, so the rest is sent in further rounds; 1 - i
        // picks the opposite side.
        for (ssize_t done = 0; done < n;) {
          // MSG_NOSIGNAL: a side that was cut answers EPIPE instead of ending the test with SIGPIPE.
          ssize_t w = ::send(p[1 - i].fd, buf + done, size_t(n - done), MSG_NOSIGNAL);
          if (w <= 0) return;
          done += w;
        }
      }
    }
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because cut() writes it outside mu_ while the relay thread reads it.
  std::atomic<bool> cut_{false};
  std::mutex mu_;
  int client_fd_ = -1;  // GUARDED_BY(mu_)
  int server_fd_ = -1;  // GUARDED_BY(mu_)
  std::thread thread_;
};

class ApiV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    notifier = std::make_shared<ResourceUpdateNotifier>();
    svc = std::make_shared<VorlaService>(nullptr, std::make_shared<VorlaConfig>(), notifier, 4);
    connect_resource_notifier(*svc);
    v2 = make_api_v2_service(svc);
    grpc::ServerBuilder b;
    // Port 0 again picks a free port, and BuildAndStart stores the number in port before make_stub
    // uses it.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(v2.get());
    server = b.BuildAndStart();
    ASSERT_TRUE(server);
    stub = make_stub(port);
  }
  void TearDown() override {
    // Streams are ended first because Shutdown() without a deadline waits for running handlers,
    // and an open stream would never return by itself. v2 is deleted after the server, which holds
    // it by plain pointer.
    end_api_v2_streams(v2.get());
    if (server) server->Shutdown();
    server.reset();
    v2.reset();
    svc.reset();
  }
  static std::unique_ptr<vlapiv2::VorlaAPIV2::Stub> make_stub(int p) {
    return vlapiv2::VorlaAPIV2::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(p), grpc::InsecureChannelCredentials()));
  }
  // Waits (bounded) until the log holds `n` lines containing text.
  bool wait_for_lines(const LogCapture& log, const std::string& text, size_t n) {
    // 3000 rounds of 10 ms give up after about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      auto lines = log.lines();
      // Counts from the start of the capture, not since the last call, so a test waits for 1 and
      // later for 2 of the same line.
      if (size_t(std::count_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; })) >= n)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Declared first, so it is set up before the service and removed after it.
  coretest::TempProductDir product;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<VorlaService> svc;
  std::unique_ptr<grpc::Service> v2;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::unique_ptr<vlapiv2::VorlaAPIV2::Stub> stub;
};

struct Listener {
  explicit Listener(vlapiv2::VorlaAPIV2::Stub& stub) : reader(stub.ListenResourceChange(&ctx, vlapi::Void())) {}
  // Blocks until a message or the end of the stream. The end is returned as {-1}, which differs
  // from the kinds the tests announce and from an empty message.
  Types next() {
    vlapiv2::ResourceChangeInfo m;
    return reader->Read(&m) ? types_of(m) : Types{-1};
  }
  // Must be declared before reader: the constructor's initialiser passes &ctx to the call, and the
  // context has to outlive the reader.
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<vlapiv2::ResourceChangeInfo>> reader;
};

TEST_F(ApiV2Test, EveryStreamSeesEachChangeAndClientsThatGoAwayAreDropped) {
  LogCapture log;
  CuttableRelay relay(port);
  auto relayed_stub = make_stub(relay.port());
  // Three streams go straight to the server; only the vanishing one runs through the relay, so
  // cutting it leaves the others connected.
  Listener staying(*stub), cancelling(*stub), vanishing(*relayed_stub), never_reading(*stub);
  // A change announced before a stream has registered is not kept for it, so all four must be
  // listening before the first one is made.
  ASSERT_TRUE(wait_for_lines(log, "Listener added.", 4));

  ASSERT_EQ(svc->save_config_and_notify(), 0);
  const Types all{0, 1, 2, 8};
  EXPECT_EQ(staying.next(), all);
  EXPECT_EQ(cancelling.next(), all);
  EXPECT_EQ(vanishing.next(), all);

  relay.cut();
  // Nobody cancelled this call: the server has to notice the lost connection by itself, and
  // exactly one stream should have left so far.
  ASSERT_TRUE(wait_for_lines(log, "OnListenResourceChange leave", 1));
  cancelling.ctx.TryCancel();
  EXPECT_EQ(cancelling.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(wait_for_lines(log, "OnListenResourceChange leave", 2));

  svc->notify(ResourceKind::kDg);
  // Kind 1 alone shows that the first batch was used up and is not repeated.
  EXPECT_EQ(staying.next(), Types{1});
  EXPECT_FALSE(vanishing.reader->Finish().ok());

  // A stop ends the open streams, also one whose client never reads, with CANCELLED and no message.
  end_api_v2_streams(v2.get());
  EXPECT_EQ(staying.next(), Types{-1});
  grpc::Status st = staying.reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(st.error_message(), "");
  // Its messages were delivered all the same; a client reads them before it can see the status.
  EXPECT_EQ(never_reading.next(), all);
  // Skips whatever else was queued for this client, such as the later change of kind 1, until the
  // end marker.
  while (never_reading.next() != Types{-1}) {
  }
  EXPECT_EQ(never_reading.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// Each open stream holds a server thread: beyond the limit a stream is refused at once, and a closed one
// makes room again.
TEST_F(ApiV2Test, StreamsBeyondTheLimitAreRefused) {
  LogCapture log;
  std::vector<std::unique_ptr<Listener>> open;
  for (int i = 0; i < kMaxChangeStreams; ++i) open.push_back(std::make_unique<Listener>(*stub));
  // All 64 must be counted before the extra call is made; otherwise it could take a slot meant for
  // one of them.
  ASSERT_TRUE(wait_for_lines(log, "Listener added.", kMaxChangeStreams));

  const std::string text = "Too many resource change streams open (at most 64); close one and retry";
  grpc::ClientContext extra_ctx;
  extra_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));  // not left open
  auto extra = stub->ListenResourceChange(&extra_ctx, vlapi::Void());
  vlapiv2::ResourceChangeInfo m;
  // A refused stream carries no message, so the first read already fails and Finish() gives the
  // status.
  EXPECT_FALSE(extra->Read(&m));
  grpc::Status st = extra->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), text);
  EXPECT_TRUE(log.contains("warning: ListenResourceChange refused: " + text));

  open.back()->ctx.TryCancel();
  EXPECT_EQ(open.back()->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(wait_for_lines(log, "OnListenResourceChange leave", 1));
  open.back() = std::make_unique<Listener>(*stub);
  // The count is 65 and not 64 because the lines of the first 64 streams are still in the log.
  ASSERT_TRUE(wait_for_lines(log, "Listener added.", kMaxChangeStreams + 1));
  svc->notify(ResourceKind::kDg);
  EXPECT_EQ(open.back()->next(), Types{1});
  // An older stream gets the same change, so replacing one stream did not disturb the rest.
  EXPECT_EQ(open.front()->next(), Types{1});

  end_api_v2_streams(v2.get());
  // Each stream is read to its end before Finish(), since messages may still be queued ahead of
  // the status.
  for (auto& l : open) {
    while (l->next() != Types{-1}) {
    }
    EXPECT_EQ(l->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
}

// With the stop flag already set, the handler still registers and flushes once, finds nothing
// pending, and its first wait returns immediately. The client sees no message, only the status.
TEST_F(ApiV2Test, AStreamOpenedAfterTheStopEndsAtOnce) {
  end_api_v2_streams(v2.get());
  Listener late(*stub);
  EXPECT_EQ(late.next(), Types{-1});
  EXPECT_EQ(late.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ApiV2Test, EmptySnapshotBeforeActivation) {
  grpc::ClientContext ctx;
  vlapiv2::ManagedResourcesInfo info;
  ASSERT_TRUE(stub->ManagedResources(&ctx, vlapi::Void(), &info).ok());
  // Sizes are never negative, so a sum of 0 proves that all six lists are empty.
  EXPECT_EQ(info.pds_size() + info.dgs_size() + info.vds_size() + info.cxs_size() + info.ets_size() + info.rts_size(), 0);
  ASSERT_TRUE(info.has_cc_info());
  EXPECT_EQ(info.cc_info().cur_tasks().size(), 1u);
  // Even with no consistency-check manager set, the map holds one entry, under key 0.
  EXPECT_EQ(info.cc_info().cur_tasks().count(0), 1u);
}

TEST_F(ApiV2Test, SnapshotCopiesDrivesGroupsAndVirtualDrives) {
  using drivetest::ScriptedDrive;
  // Declared before the drives and the group that are given its address, so it is destroyed after
  // those locals.
  IPCPage page{};
  DgCreateArgs a;
  a.dg_id = 1;
  a.mode = vlapi::DGM_RAID5;
  a.block_num = 3000;
  a.ipc_page = &page;
  a.uuid = 0x1111;
  a.rebuild_speed = vlapi::RBS_NORMAL;
  for (int i = 0; i < 3; ++i) {
    auto d = ScriptedDrive::make(i, "m" + std::to_string(i), vlapi::PDT_GENERIC_BLK, &page);
    // Gives the members the uuids 0x100, 0x101 and 0x102, which the group's pd_uuids must list in
    // the same order.
    d->uuid = 0x100 + i;
    d->join_dg(1, false);
    a.members.push_back(d);
    svc->pd_map[d->guid] = d;
  }
  auto orphan = ScriptedDrive::make(7, "orphan");
  orphan->dg_id = 3;  // names a group that does not exist
  orphan->flags |= vlapi::PDF_LOCATING;
  svc->pd_map[orphan->guid] = orphan;
  auto g = VorlaDriveGroup::create(std::move(a));
  svc->dg_map[1] = g;
  // Ten blocks taken from the group's 3000.
  vlapi::VirtualDriveConfig vc;
  vc.set_dg_id(1);
  vc.set_vd_id(0);
  vc.set_block_num(10);
  vc.set_nqn("nqn.2026-01.com.ostrana:vd0");
  vc.set_model("Vorla VD");
  vc.set_serial("0123456789ABCDEF");
  vc.set_fw_rev("1.0");
  auto vd = g->create_vd(vc);
  ASSERT_TRUE(vd);

  vlapiv2::ManagedResourcesInfo info;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->ManagedResources(&ctx, vlapi::Void(), &info).ok());
  }
  ASSERT_EQ(info.pds_size(), 4);  // by guid: m0, m1, m2, orphan
  const auto& m1 = info.pds(1);
  EXPECT_EQ(m1.guid(), "m1");
  EXPECT_EQ(m1.uuid(), 0x101u);
  EXPECT_EQ(m1.dg_id(), 1);
  EXPECT_EQ(m1.dg_uuid(), 0x1111u);
  EXPECT_EQ(m1.dg_state(), static_cast<vlapi::DriveGroupState>(g->state));
  EXPECT_EQ(m1.rebuilding_dg_id(), -1);  // not activated: the control page is not read
  const auto& o = info.pds(3);
  EXPECT_EQ(o.guid(), "orphan");
  // The orphan's dg_id of 3 finds no group, so the fields taken from a group fall back: uuid 0,
  // unknown state, and an end position with every bit set.
  EXPECT_EQ(o.dg_uuid(), 0u);
  EXPECT_EQ(o.dg_state(), vlapi::DGS_UNKNOWN);
  EXPECT_EQ(o.rebuild_end_pos(), ~0ull);
  EXPECT_TRUE(o.is_locating());

  ASSERT_EQ(info.dgs_size(), 1);
  const auto& d = info.dgs(0);
  EXPECT_EQ(d.uuid(), 0x1111u);
  EXPECT_EQ(Types(d.pd_uuids().begin(), d.pd_uuids().end()), (Types{0x100, 0x101, 0x102}));
  EXPECT_EQ(d.vd_num(), 1);
  EXPECT_EQ(d.block_num(), 3000u);
  // Checks the sum and not the two parts, so the test does not depend on how much space the group
  // counts as used.
  EXPECT_EQ(d.used_block_num() + d.free_block_num(), 3000u);
  EXPECT_EQ(d.sync_end_pos(), g->sync_end_pos());
  EXPECT_EQ(d.attrs().size(), 8u);
  EXPECT_EQ(d.attrs().at("rebuild_speed"), "normal");
  EXPECT_EQ(d.attrs().at("cc_speed"), "normal");
  EXPECT_EQ(d.attrs().at("auto_failover"), "DISABLE");
  EXPECT_EQ(d.attrs().at("spdk_bdev"), "DISABLE");
  EXPECT_TRUE(d.cur_vwc() && d.saved_vwc());

  ASSERT_EQ(info.vds_size(), 1);
  EXPECT_EQ(info.vds(0).dg_uuid(), 0x1111u);
  EXPECT_EQ(info.vds(0).block_num(), 10u);
  EXPECT_EQ(info.vds(0).uuid(), vd->uuid);
  EXPECT_EQ(info.vds(0).dev_path(), vd->display_path());

  // The path shown is the one the list and describe replies show: a stripe-cache drive names its role.
  vd->cached_vd = vd.get();  // serving as a cache drive
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->ManagedResources(&ctx, vlapi::Void(), &info).ok());
  }
  ASSERT_EQ(info.vds_size(), 1);
  EXPECT_EQ(info.vds(0).dev_path(), "= Stripe Cache =");
  // Undoes the self-reference, so the drive is torn down as an ordinary one.
  vd->cached_vd = nullptr;

  // svc outlives this function, so the maps must let go of drives and group before page leaves the
  // stack.
  svc->dg_map.clear();
  svc->pd_map.clear();
}

TEST_F(ApiV2Test, SnapshotSparesAndConsistencyCheckSettings) {
  using drivetest::ScriptedDrive;
  IPCPage page{};
  DgCreateArgs a;
  a.dg_id = 0;
  a.mode = vlapi::DGM_RAID1;
  a.block_num = 100;
  a.ipc_page = &page;
  a.uuid = 0xA0;
  for (int i = 0; i < 2; ++i) {
    auto d = ScriptedDrive::make(i, "m" + std::to_string(i), vlapi::PDT_GENERIC_BLK, &page);
    d->join_dg(0, false);
    a.members.push_back(d);
    svc->pd_map[d->guid] = d;
  }
  svc->dg_map[0] = VorlaDriveGroup::create(std::move(a));
  auto global = ScriptedDrive::make(5, "s-global");
  auto dedicated = ScriptedDrive::make(6, "s-dedicated");
  for (auto& d : {global, dedicated}) svc->pd_map[d->guid] = d;
  svc->hotspare_mgr = std::make_shared<HotspareManager>(svc->config);
  // The global spare is expected to show only the flag, with an empty hotspares list, although
  // group 0 exists.
  svc->hotspare_mgr->add_spare(global, {kGlobalSpare, 0});
  // Spares are reported by group uuid: 0 becomes 0xA0, while 3 has no group to take a uuid from
  // and is left out.
  svc->hotspare_mgr->add_spare(dedicated, {0, 3});  // group 3 does not exist
  svc->cc_mgr = std::make_shared<CCManager>(svc->config);
  // The reply gives both views: the ids come back as set, {0, 2}, and the uuids only for the group
  // that exists, {0xA0}.
  svc->cc_mgr->set_excluded_dgs({0, 2});  // group 2 does not exist
  // Switched on by hand for the snapshot alone and switched off right after the call, so teardown
  // meets a service that is not activated.
  svc->activated = true;

  vlapiv2::ManagedResourcesInfo info;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->ManagedResources(&ctx, vlapi::Void(), &info).ok());
  }
  svc->activated = false;
  // Looked up by guid, so the checks do not depend on list order. A missing drive would yield a
  // default message, and the expected flag or uuid would then fail.
  std::map<std::string, vlapiv2::PhysicalDrive> by_guid;
  for (const auto& p : info.pds()) by_guid[p.guid()] = p;
  EXPECT_TRUE(by_guid["s-global"].is_global_hotspare());
  EXPECT_EQ(by_guid["s-global"].hotspares_size(), 0);
  EXPECT_FALSE(by_guid["s-dedicated"].is_global_hotspare());
  EXPECT_EQ(Types(by_guid["s-dedicated"].hotspares().begin(), by_guid["s-dedicated"].hotspares().end()), Types{0xA0});
  const auto& set = info.cc_info().setting();
  EXPECT_EQ(Types(set.excluded_dg_ids().begin(), set.excluded_dg_ids().end()), (Types{0, 2}));
  EXPECT_EQ(Types(set.excluded_dg_uuids().begin(), set.excluded_dg_uuids().end()), Types{0xA0});
  EXPECT_EQ(info.cc_info().cur_tasks().size(), 1u);
  svc->dg_map.clear();
  svc->pd_map.clear();
}

}  // namespace
}  // namespace vorla
