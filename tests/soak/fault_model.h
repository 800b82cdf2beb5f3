// The fault soak's shadow model: the data every write puts on the unit (each block names its write, its
// address and the run) and, per block, the writes whose data it may legally hold.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vorla::soak {

constexpr char kMagic[8] = {'V', 'S', 'O', 'A', 'K', 'b', 'l', 'k'};

inline uint64_t mix(uint64_t x) {  // splitmix64
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// ---- the data of a write: every block names the write, its block address and the run, the rest derives
// from them, so a block read back tells where it came from.

inline void fill_block(uint8_t* p, size_t bs, uint64_t run, uint32_t id, uint64_t lba) {
  std::memcpy(p, kMagic, 8);
  std::memcpy(p + 8, &run, 8);
  uint64_t id64 = id;
  std::memcpy(p + 16, &id64, 8);
  std::memcpy(p + 24, &lba, 8);
  uint64_t s = mix(run ^ mix(id64 * 0x100000001b3ull ^ lba));
  for (size_t i = 32; i < bs; i += 8) {
    s = mix(s);
    std::memcpy(p + i, &s, std::min<size_t>(8, bs - i));
  }
}

// ---- the shadow model: per block, the writes whose data it may hold.

struct WriteRec {
  int step;
  uint64_t lba;
  uint32_t count;
  char outcome;  // 'p' in flight, 'a' acknowledged, 'f' failed or uncertain
};

struct BlockState {
  std::vector<uint32_t> now;      // what a read may return while the server lives
  std::vector<uint32_t> durable;  // what the block may hold after the server is killed
  uint64_t acked_at = 0;          // sequence number of its last acknowledged write
  bool claimed = false;           // a request of the load owns it
};

inline void add_value(std::vector<uint32_t>& set, uint32_t id) {
  if (std::find(set.begin(), set.end(), id) == set.end()) set.push_back(id);
}

class Model {
 public:
  void reset(uint64_t blocks) {
    std::lock_guard<std::mutex> l(mu_);
    blocks_.assign(blocks, BlockState{});
    writes_.assign(1, WriteRec{0, 0, 0, 'f'});  // id 0: never written (the group's initial contents)
  }
  uint64_t size() const { return blocks_.size(); }

  // Claims [lba, lba+n) for one request; false when another request owns a block of it.
  bool claim(uint64_t lba, uint32_t n) {
    std::lock_guard<std::mutex> l(mu_);
    for (uint64_t b = lba; b < lba + n; ++b) {
      if (blocks_[b].claimed) return false;
    }
    for (uint64_t b = lba; b < lba + n; ++b) blocks_[b].claimed = true;
    return true;
  }
  void release(uint64_t lba, uint32_t n) {
    std::lock_guard<std::mutex> l(mu_);
    for (uint64_t b = lba; b < lba + n; ++b) blocks_[b].claimed = false;
  }
  uint32_t begin_write(int step, uint64_t lba, uint32_t n) {
    std::lock_guard<std::mutex> l(mu_);
    writes_.push_back(WriteRec{step, lba, n, 'p'});
    return static_cast<uint32_t>(writes_.size() - 1);
  }
  // acked: the write was acknowledged and the server was not killed meanwhile; otherwise it may or may not
  // have landed.
  void end_write(uint32_t id, bool acked) {
    std::lock_guard<std::mutex> l(mu_);
    WriteRec& w = writes_[id];
    w.outcome = acked ? 'a' : 'f';
    const uint64_t at = ++seq_;
    for (uint64_t b = w.lba; b < w.lba + w.count; ++b) {
      BlockState& s = blocks_[b];
      if (acked) {
        s.now.assign(1, id);
        s.acked_at = at;
      } else {
        add_value(s.now, id);
      }
      add_value(s.durable, id);
    }
  }
  uint64_t flush_begin() {
    std::lock_guard<std::mutex> l(mu_);
    return ++seq_;
  }
  // A flush that began at start succeeded: what was acknowledged before it is on the members.
  void flush_done(uint64_t start) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& s : blocks_) {
      if (s.acked_at < start) s.durable = s.now;
    }
  }
  // The server stopped cleanly: everything acknowledged is kept.
  void clean_stop() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& s : blocks_) s.durable = s.now;
  }
  // The server was killed: what was not flushed may be gone.
  void crash() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& s : blocks_) s.now = s.durable;
  }

  // Judges count blocks read at lba; "" when each holds a value it may hold, else what is wrong (the
  // first few blocks).
  std::string judge(const uint8_t* data, uint64_t lba, uint32_t count, size_t bs, uint64_t run) {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    int bad = 0;
    std::vector<uint8_t> want(bs);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* p = data + i * bs;
      const BlockState& s = blocks_[lba + i];
      std::string why = judge_block(p, lba + i, s, bs, run, want);
      if (why.empty()) continue;
      if (++bad <= 4) out += fmt_line("block %" PRIu64 ": %s; may hold writes %s\n", lba + i, why.c_str(), ids(s.now).c_str());
    }
    if (bad > 4) out += fmt_line("... %d wrong blocks in this read of %u at %" PRIu64 "\n", bad, count, lba);
    return out;
  }

  std::string describe_write(uint32_t id) const {
    if (id >= writes_.size()) return "an unknown write";
    const WriteRec& w = writes_[id];
    return fmt_line("write %u (step %d, %u blocks at %" PRIu64 ", %s)", id, w.step, w.count, w.lba,
                    w.outcome == 'a' ? "acknowledged" : w.outcome == 'p' ? "in flight" : "failed");
  }

  template <class... A>
  static std::string fmt_line(const char* f, A... a) {
    char buf[512];
    std::snprintf(buf, sizeof buf, f, a...);
    return buf;
  }

 private:
  std::string ids(const std::vector<uint32_t>& v) const {
    // Each write with its outcome: a(cknowledged), f(ailed or uncertain), p (in flight); the acknowledged
    // one first.
    std::vector<uint32_t> order(v);
    std::stable_partition(order.begin(), order.end(), [&](uint32_t id) { return writes_[id].outcome == 'a'; });
    std::string s = "{";
    for (size_t i = 0; i < order.size() && i < 6; ++i) {
      s += (i ? "," : "") + std::to_string(order[i]) + writes_[order[i]].outcome;
    }
    return s + (order.size() > 6 ? ",...}" : "}");
  }
  std::string judge_block(const uint8_t* p, uint64_t lba, const BlockState& s, size_t bs, uint64_t run,
                          std::vector<uint8_t>& want) const {
    uint64_t r_run = 0, r_id = 0, r_lba = 0;
    std::memcpy(&r_run, p + 8, 8);
    std::memcpy(&r_id, p + 16, 8);
    std::memcpy(&r_lba, p + 24, 8);
    if (std::memcmp(p, kMagic, 8) != 0 || r_run != run) {
      const bool zero = std::all_of(p, p + bs, [](uint8_t c) { return c == 0; });
      if (zero && std::find(s.now.begin(), s.now.end(), 0u) != s.now.end()) return "";
      return zero ? "all zeros (never written there)" : "bytes no write of this run wrote (garbage)";
    }
    fill_block(want.data(), bs, run, static_cast<uint32_t>(r_id), r_lba);
    if (std::memcmp(p, want.data(), bs) != 0) {
      return "torn: the header of " + describe_write(static_cast<uint32_t>(r_id)) + " with other bytes";
    }
    if (r_lba != lba) {
      return fmt_line("the data of block %" PRIu64 " (", r_lba) + describe_write(static_cast<uint32_t>(r_id)) +
             ") at the wrong address";
    }
    if (std::find(s.now.begin(), s.now.end(), static_cast<uint32_t>(r_id)) != s.now.end()) return "";
    return "stale: holds " + describe_write(static_cast<uint32_t>(r_id));
  }

  std::mutex mu_;
  std::vector<BlockState> blocks_;
  std::vector<WriteRec> writes_;
  uint64_t seq_ = 0;
};

// A window in which failures are allowed (the server down or beyond the budget) or acknowledgements are
// not trusted (the server killed): a request overlapping an open window falls under it.
class Window {
 public:
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    ++gen_;
    open_ = true;
  }
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }
  struct Mark {
    uint64_t gen;
    bool open;
  };
  Mark mark() {
    std::lock_guard<std::mutex> l(mu_);
    return {gen_, open_};
  }
  bool overlapped(const Mark& start) {
    Mark end = mark();
    return start.open || end.open || start.gen != end.gen;
  }

 private:
  std::mutex mu_;
  uint64_t gen_ = 0;
  bool open_ = false;
};

}  // namespace vorla::soak
