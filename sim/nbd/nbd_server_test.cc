// The block export server against a disk in memory, driven by a raw client that can say anything the
// protocol allows and many things it does not: the handshake's answers, requests in flight together on one
// connection and on several, the protocol's errors for bad requests (the connection going on where it can,
// nothing bad reaching the disk), and an export that goes away ending its connections with an error.
#include "sim/nbd/nbd_server.h"
#include "testing/sim/nbd_test_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace vorla::sim {
namespace {

using nbd_test::Client;
using nbd_test::get;
using nbd_test::kOptMagic;

constexpr uint32_t kBs = 4096;
constexpr uint64_t kSize = 256 * kBs;
constexpr uint32_t kMax = 16 * kBs;

// A disk in memory. It lends at most `lendable` buffers; while `hold` is set, reads wait until it is
// cleared, counting how many wait together.
class MemDisk : public NbdDisk {
 public:
  std::vector<uint8_t> data = std::vector<uint8_t>(kSize, 0);
  std::atomic<int> requests{0}, flushes{0}, lent{0}, returned{0}, returned_held{0}, inside{0}, most_inside{0};
  static constexpr uint64_t kHeldAt = kSize - kBs;  // a read here fails, and its lent buffer stays held
  int lendable = 2;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;

  uint8_t* lend_buffer() override {
    if (lent.load() >= lendable) return nullptr;
    ++lent;
    return new uint8_t[kMax];
  }
  std::vector<std::unique_ptr<uint8_t[]>> held_bufs;  // kept, so that no later buffer has their address
  std::atomic<int> held_reused{0};
  void return_buffer(uint8_t* buf, bool held) override {
    ++returned;
    if (held) {
      ++returned_held;
      std::lock_guard<std::mutex> lock(mu);
      held_bufs.emplace_back(buf);
      return;
    }
    delete[] buf;
  }
  void note_use(const uint8_t* buf) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& h : held_bufs) held_reused += h.get() == buf;
  }
  int read(uint64_t offset, uint32_t len, uint8_t* buf, bool is_lent, bool* held) override {
    ++requests;
    note_use(buf);
    if (offset == kHeldAt && is_lent) {
      *held = true;
      return -EIO;
    }
    const int now = ++inside;
    for (int m = most_inside.load(); now > m && !most_inside.compare_exchange_weak(m, now);) {
    }
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return !hold; });
    }
    --inside;
    if (offset + len > kSize || offset % kBs || len % kBs) return -EIO;  // the server must never send these
    std::lock_guard<std::mutex> lock(mu);
    std::memcpy(buf, data.data() + offset, len);
    return 0;
  }
  int write(uint64_t offset, uint32_t len, const uint8_t* buf, bool, bool*) override {
    ++requests;
    note_use(buf);
    if (offset + len > kSize || offset % kBs || len % kBs) return -EIO;
    std::lock_guard<std::mutex> lock(mu);
    std::memcpy(data.data() + offset, buf, len);
    return 0;
  }
  int flush() override {
    ++flushes;
    return 0;
  }
  std::atomic<int> trims{0};
  uint64_t trimmed_at = 0, trimmed_len = 0;
  int trim(uint64_t offset, uint64_t len) override {
    ++requests;
    ++trims;
    trimmed_at = offset;
    trimmed_len = len;
    return 0;
  }
  void set_hold(bool on) {
    {
      std::lock_guard<std::mutex> lock(mu);
      hold = on;
    }
    cv.notify_all();
  }
};

class NbdServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    disk_ = std::make_shared<MemDisk>();
    NbdShape shape;
    shape.size = kSize;
    shape.block_size = kBs;
    shape.preferred = 2 * kBs;
    shape.max_request = kMax;
    shape.description = "a disk in memory";
    std::string error;
    ASSERT_EQ(server_.add("dg0vd0", path_, shape, disk_, error), 0) << error;
  }
  void TearDown() override {
    server_.stop();
    std::filesystem::remove_all(dir_);
  }
  // A read that must succeed, with its data.
  std::vector<uint8_t> Read(Client& c, uint64_t offset, uint32_t len) {
    c.request(0, offset, len, 77);
    EXPECT_EQ(c.reply(), 0);
    return c.recv(len);
  }

  std::string dir_ = "/tmp/nbd_server_test_" + std::to_string(::getpid());
  std::string path_ = dir_ + "/nbd-dg0vd0.sock";
  std::shared_ptr<MemDisk> disk_;
  NbdServer server_;
};

TEST_F(NbdServerTest, HandshakeAnswersInfoListAndGo) {
  EXPECT_EQ(server_.uri("dg0vd0"), "nbd+unix:///?socket=" + path_);
  Client c(path_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.greet());
  // LIST: the export by its name, with its description.
  c.option(3, {});
  Client::Reply r = c.option_reply();
  ASSERT_EQ(r.type, 2u);
  EXPECT_EQ(get(r.data, 0, 4), 6u);
  EXPECT_EQ(std::string(r.data.begin() + 4, r.data.end()), "dg0vd0a disk in memory");
  EXPECT_EQ(c.option_reply().type, 1u);
  // INFO by name: size and transmission flags (flush, FUA, multi-connection; no trim), block sizes, name.
  c.option(6, Client::info_data("dg0vd0", {1, 2}));
  bool saw_export = false, saw_sizes = false, saw_name = false, saw_description = false;
  for (r = c.option_reply(); r.ok && r.type == 3; r = c.option_reply()) {
    switch (get(r.data, 0, 2)) {
      case 0:
        saw_export = true;
        EXPECT_EQ(get(r.data, 2, 8), kSize);
        EXPECT_EQ(get(r.data, 10, 2), 1u | 4u | 8u | 256u);
        break;
      case 3:
        saw_sizes = true;
        EXPECT_EQ(get(r.data, 2, 4), kBs);
        EXPECT_EQ(get(r.data, 6, 4), 2 * kBs);
        EXPECT_EQ(get(r.data, 10, 4), kMax);
        break;
      case 1:
        saw_name = std::string(r.data.begin() + 2, r.data.end()) == "dg0vd0";
        break;
      case 2:
        saw_description = std::string(r.data.begin() + 2, r.data.end()) == "a disk in memory";
        break;
    }
  }
  EXPECT_EQ(r.type, 1u) << "INFO ends with an acknowledgement";
  EXPECT_TRUE(saw_export && saw_sizes && saw_name && saw_description);
  // GO on the default name; then requests.
  c.option(7, Client::info_data(""));
  for (r = c.option_reply(); r.ok && r.type == 3;) r = c.option_reply();
  ASSERT_EQ(r.type, 1u);
  std::vector<uint8_t> block(kBs, 0x5A);
  c.request(1, 3 * kBs, kBs, 1, 1, block);  // with FUA: flushed before the answer
  EXPECT_EQ(c.reply(), 0);
  EXPECT_EQ(disk_->flushes.load(), 1);
  c.request(3, 0, 0, 2);
  EXPECT_EQ(c.reply(), 0);
  EXPECT_EQ(disk_->flushes.load(), 2);
  EXPECT_EQ(Read(c, 3 * kBs, kBs), block);
}

TEST_F(NbdServerTest, BadHandshakesGetTheProtocolsErrorsOrEndTheConnection) {
  struct Case {
    const char* what;
    uint32_t opt;
    std::vector<uint8_t> data;
    uint32_t want;  // the option reply's type; 0: the server ends the connection
    uint64_t magic = kOptMagic;
  };
  const std::vector<Case> cases = {
      {"an unknown option", 42, {}, 0x80000001u},
      {"structured replies (simple replies only)", 8, {}, 0x80000001u},
      {"GO for an export that is not there", 7, Client::info_data("dg1vd0"), 0x80000006u},
      {"INFO whose name runs past its data", 6, {0, 0, 0, 9, 'a', 0, 0}, 0x80000003u},
      {"GO whose count of information requests is wrong", 7, {0, 0, 0, 0, 0, 2, 0, 1}, 0x80000003u},
      {"LIST with data", 3, {1}, 0x80000003u},
      {"option data over 64 KiB", 7, std::vector<uint8_t>(70000, 0), 0x80000009u},
      {"EXPORT_NAME of an export that is not there", 1, {'x'}, 0},
      {"an option without its magic", 7, Client::info_data(""), 0, 0x1234},
  };
  for (const Case& k : cases) {
    Client c(path_);
    ASSERT_TRUE(c.greet()) << k.what;
    c.option(k.opt, k.data, k.magic);
    if (k.want == 0) {
      EXPECT_TRUE(c.closed_by_server()) << k.what;
      continue;
    }
    Client::Reply r = c.option_reply();
    EXPECT_EQ(r.type, k.want) << k.what;
    // The haggling goes on: GO still works on the same connection.
    c.option(7, Client::info_data(""));
    for (r = c.option_reply(); r.ok && r.type == 3;) r = c.option_reply();
    EXPECT_EQ(r.type, 1u) << k.what;
  }
  // Client flags the server does not know, or without the fixed newstyle: the connection ends.
  for (uint32_t flags : {0u, 2u, 7u}) {
    Client c(path_);
    ASSERT_TRUE(c.greet(flags));
    EXPECT_TRUE(c.closed_by_server()) << flags;
  }
  EXPECT_EQ(disk_->requests.load(), 0);
}

TEST_F(NbdServerTest, BadRequestsGetTheProtocolsErrorsAndTheConnectionGoesOn) {
  Client c(path_);
  ASSERT_TRUE(c.go());
  struct Case {
    const char* what;
    uint16_t type, flags;
    uint64_t offset;
    uint32_t len;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"a read past the end", 0, 0, kSize - kBs, 2 * kBs, 22},
      {"a read whose offset overflows", 0, 0, ~0ull - kBs + 1, kBs, 22},
      {"a write past the end", 1, 0, kSize, kBs, 28},
      {"a read not on the block size", 0, 0, 512, kBs, 22},
      {"a write of part of a block", 1, 0, 0, 1000, 22},
      {"a read of nothing", 0, 0, 0, 0, 22},
      {"a read larger than the largest request", 0, 0, 0, 2 * kMax, 22},
      {"a write larger than the largest request", 1, 0, 0, 2 * kMax, 22},
      {"an unknown command", 9, 0, 0, kBs, 22},
      {"trim, which this export does not offer", 4, 0, 0, kBs, 22},
      {"write zeroes, which it does not offer", 6, 0, 0, kBs, 22},
      {"a flag the server does not know", 0, 0x40, 0, kBs, 22},
      {"structured-reply flag without structured replies", 0, 4, 0, kBs, 22},
      {"a flush with FUA, which only data commands take", 3, 1, 0, 0, 22},
  };
  uint64_t cookie = 1000;
  for (const Case& k : cases) {
    // A refused write's data still follows its request; it is read and dropped.
    const std::vector<uint8_t> payload(k.type == 1 ? k.len : 0, 0xEE);
    c.request(k.type, k.offset, k.len, ++cookie, k.flags, payload);
    uint64_t got = 0;
    EXPECT_EQ(c.reply(&got), static_cast<int>(k.want)) << k.what;
    EXPECT_EQ(got, cookie) << k.what;
    EXPECT_EQ(Read(c, 0, kBs), std::vector<uint8_t>(kBs, 0)) << "after " << k.what;
  }
  EXPECT_EQ(disk_->requests.load(), static_cast<int>(cases.size())) << "only the reads in between reached the disk";
  // A request without its magic: nothing can find the next one, so the connection ends.
  c.request(0, 0, kBs, 1, 0, {}, 0xdeadbeef);
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(NbdServerTest, ManyRequestsRunAtOnceOnOneConnectionAndOnSeveral) {
  disk_->set_hold(true);
  Client a(path_), b(path_);
  ASSERT_TRUE(a.go());
  ASSERT_TRUE(b.go());
  for (uint64_t i = 0; i < 12; ++i) a.request(0, i * kBs, kBs, i);
  for (uint64_t i = 0; i < 4; ++i) b.request(0, i * kBs, kBs, 100 + i);
  for (int i = 0; i < 2000 && disk_->inside.load() < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(disk_->inside.load(), 16) << "every request runs at once: 12 on one connection, 4 on the other";
  disk_->set_hold(false);
  std::vector<bool> seen(12, false);
  for (int i = 0; i < 12; ++i) {
    uint64_t cookie = 0;
    ASSERT_EQ(a.reply(&cookie), 0);
    ASSERT_LT(cookie, 12u);
    seen[cookie] = true;
    EXPECT_EQ(a.recv(kBs).size(), kBs);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 12);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(b.reply(), 0);
    b.recv(kBs);
  }
  // Two buffers were lent; the rest of the requests ran on the server's own memory. Every lent one goes back
  // when its connection ends.
  a.request(2, 0, 0, 0);
  b.request(2, 0, 0, 0);
  EXPECT_TRUE(a.closed_by_server());
  EXPECT_TRUE(b.closed_by_server());
  server_.stop();
  EXPECT_EQ(disk_->lent.load(), 2);
  EXPECT_EQ(disk_->returned.load(), 2);
}

// A request the disk still holds after failing keeps its buffer: the buffer goes back as held, never to carry
// another request, and the connection goes on with a new one.
TEST_F(NbdServerTest, ABufferTheDiskStillHoldsIsNeverUsedAgain) {
  disk_->lendable = 100;
  Client c(path_);
  ASSERT_TRUE(c.go());
  c.request(0, MemDisk::kHeldAt, kBs, 1);
  EXPECT_EQ(c.reply(), 5);
  std::vector<uint8_t> block(kBs, 0x33);
  for (uint64_t i = 0; i < 8; ++i) {
    c.request(1, i * kBs, kBs, 10 + i, 0, block);
    EXPECT_EQ(c.reply(), 0);
    EXPECT_EQ(Read(c, i * kBs, kBs), block);
  }
  c.request(2, 0, 0, 0);
  EXPECT_TRUE(c.closed_by_server());
  server_.stop();
  EXPECT_EQ(disk_->returned_held.load(), 1);
  EXPECT_EQ(disk_->held_reused.load(), 0) << "a request ran on the held buffer";
  EXPECT_EQ(disk_->returned.load(), disk_->lent.load()) << "every lent buffer went back";
}

// A disk that can release blocks is offered TRIM (the flag in the export's flags), FUA included.
TEST_F(NbdServerTest, TrimIsOfferedWhereTheDiskCanReleaseBlocks) {
  std::string error;
  const std::string path = dir_ + "/nbd-trim.sock";
  ASSERT_EQ(server_.add("trim", path, NbdShape{kSize, kBs, kBs, kMax, true, ""}, disk_, error), 0) << error;
  Client c(path);
  ASSERT_TRUE(c.greet());
  c.option(7, Client::info_data(""));
  Client::Reply r = c.option_reply();
  ASSERT_EQ(r.type, 3u);
  EXPECT_EQ(get(r.data, 10, 2), 1u | 4u | 8u | 32u | 256u);
  while (r.ok && r.type == 3) r = c.option_reply();
  ASSERT_EQ(r.type, 1u);
  c.request(4, 8 * kBs, 4 * kBs, 1, 1);
  EXPECT_EQ(c.reply(), 0);
  EXPECT_EQ(disk_->trims.load(), 1);
  EXPECT_EQ(disk_->trimmed_at, 8 * kBs);
  EXPECT_EQ(disk_->trimmed_len, 4 * kBs);
  EXPECT_EQ(disk_->flushes.load(), 1);
  c.request(4, kSize - kBs, 2 * kBs, 2);
  EXPECT_EQ(c.reply(), 22) << "past the end";
  EXPECT_EQ(disk_->trims.load(), 1);
  c.request(4, 0, 2 * kMax, 3);
  EXPECT_EQ(c.reply(), 0) << "a trim moves no data: it may be larger than the largest read or write";
  EXPECT_EQ(disk_->trims.load(), 2);
}

TEST_F(NbdServerTest, AnExportThatGoesAwayEndsItsConnectionsWithAnError) {
  Client c(path_);
  ASSERT_TRUE(c.go());
  disk_->set_hold(true);
  c.request(0, 0, kBs, 5);
  for (int i = 0; i < 2000 && disk_->inside.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server_.remove("dg0vd0");
  disk_->set_hold(false);
  EXPECT_NE(c.reply(), 0) << "the request in flight is never answered as done";
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(server_.uri("dg0vd0"), "");
  EXPECT_FALSE(Client(path_).connected());
  // A client still in its handshake is let go too.
  std::string error;
  NbdShape shape{kSize, kBs, kBs, kMax, false, ""};
  ASSERT_EQ(server_.add("dg0vd0", path_, shape, disk_, error), 0) << error;
  Client h(path_);
  ASSERT_TRUE(h.greet());
  server_.remove("dg0vd0");
  EXPECT_TRUE(h.closed_by_server());
}

}  // namespace
}  // namespace vorla::sim
