// The resource-change notifier: registration, delivery in order to every listener, removal while an
// announcement is being delivered, and the service's announcements reaching it.
#include "vorlaserver/rpc/resource_notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "testing/log_capture.h"
#include "vorlaserver/core/service/vorla_service.h"

namespace vorla {
namespace {

using Kinds = std::vector<int32_t>;

// Checks the notifier with two kinds of listener: one that records each list it is given, and one
// that stops inside OnUpdate so that a removal can be tried during a delivery. Log capture shows
// how many add and remove calls were made, while the recorded lists show who was really
// registered. The last tests send a service's announcements through the hook and follow the shared
// instance across a release.
class Recorder final : public ResourceUpdateListener {
 public:
  void OnUpdate(const Kinds& kinds) override {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(kinds);
  }
  // Empties the record as it returns it, so each expectation sees only what arrived since the
  // previous take().
  std::vector<Kinds> take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(got, {});
  }
  std::mutex mu;
  std::vector<Kinds> got;
};

size_t count_lines(const LogCapture& log, const std::string& text) {
  auto lines = log.lines();
  return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST(ResourceUpdateNotifier, RegistrationIsASetAndEveryCallIsLogged) {
  LogCapture log;
  ResourceUpdateNotifier n;
  Recorder a, b;
  n.notify({0});  // nobody listens
  n.add_listener(&a);
  n.add_listener(&a);
  n.add_listener(&b);
  // Three add calls give three log lines, although the set holds just a and b; the single delivery
  // to a below shows that the repeat added nothing.
  EXPECT_EQ(count_lines(log, "debug: [ResourceUpdateNotifier] Listener added."), 3u);

  n.notify({2, 0});
  n.notify({});
  EXPECT_EQ(a.take(), (std::vector<Kinds>{{2, 0}, {}}));  // once per call, list unchanged
  EXPECT_EQ(b.take(), (std::vector<Kinds>{{2, 0}, {}}));

  Recorder stranger;
  n.remove_listener(&stranger);
  n.remove_listener(&a);
  // Removing the unknown listener is logged as well, hence two lines for one real removal.
  EXPECT_EQ(count_lines(log, "debug: [ResourceUpdateNotifier] Listener removed."), 2u);
  n.notify({8});
  EXPECT_TRUE(a.take().empty());
  EXPECT_EQ(b.take(), (std::vector<Kinds>{{8}}));
  // Locals are destroyed in reverse order, so b goes before n and is unregistered first.
  n.remove_listener(&b);
}

TEST(ResourceUpdateNotifier, DestructionDropsTheRemainingListeners) {
  LogCapture log;
  Recorder a, b;
  {
    ResourceUpdateNotifier n;
    n.add_listener(&a);
    n.add_listener(&b);
  }
  EXPECT_EQ(count_lines(log, "Listener removed."), 2u);
}

// A listener that stops inside OnUpdate until released.
class Blocker final : public ResourceUpdateListener {
 public:
  void OnUpdate(const Kinds&) override {
    ++calls;
    // A promise can be set only once, so a second delivery would throw here.
    entered.set_value();
    release.get_future().wait();
    finished = true;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  std::promise<void> entered;
  std::promise<void> release;
};

TEST(ResourceUpdateNotifier, RemovalWaitsForADeliveryInProgress) {
  ResourceUpdateNotifier n;
  Blocker l;
  n.add_listener(&l);
  std::thread announcer([&] { n.notify({0}); });
  // From here on the announcer is inside OnUpdate and holds the notifier's mutex. However the
  // threads are scheduled, remove_listener can return only after finished has been set.
  l.entered.get_future().wait();
  bool finished_when_removed = false;
  std::thread remover([&] {
    n.remove_listener(&l);
    finished_when_removed = l.finished;
  });
  // Must come before the joins: the announcer waits for it, and the remover waits for the
  // announcer.
  l.release.set_value();
  remover.join();
  announcer.join();
  EXPECT_TRUE(finished_when_removed);
  n.notify({1});
  EXPECT_EQ(l.calls.load(), 1);
}

TEST(ResourceUpdateNotifier, ServiceAnnouncementsArriveAsOneListPerCall) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  VorlaService svc(nullptr, nullptr, notifier, 1);
  connect_resource_notifier(svc);
  Recorder r;
  notifier->add_listener(&r);
  svc.notify_all_kinds();
  svc.notify(ResourceKind::kDg);
  // notify_all_kinds() arrives as one list of four numbers, and the single kDg as a list holding
  // just 1.
  EXPECT_EQ(r.take(), (std::vector<Kinds>{{0, 1, 2, 8}, {1}}));
  notifier->remove_listener(&r);
}

TEST(ResourceUpdateNotifier, InstanceIsSharedUntilReleased) {
  auto first = ResourceUpdateNotifier::instance();
  EXPECT_EQ(ResourceUpdateNotifier::instance(), first);
  ResourceUpdateNotifier::release_instance();
  // first still holds the released notifier, so the new one cannot reuse its address and the
  // comparison is meaningful.
  EXPECT_NE(ResourceUpdateNotifier::instance(), first);
  ResourceUpdateNotifier::release_instance();
}

}  // namespace
}  // namespace vorla
