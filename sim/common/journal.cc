// The request journal.
#include "sim/common/journal.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace vorla::sim {

// Keeps the latest requests in a bounded queue and turns entries into JSON. add() sets the time
// and sequence number itself, overwriting the caller's, then drops entries from the front past the
// capacity; entries() returns a copy.
void Journal::add(JournalEntry e) {
  e.time_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  platform::MutexLock lock(mu_);
  // Numbered under the lock, so seq follows queue order; clear() does not restart it.
  e.seq = ++next_seq_;
  entries_.push_back(std::move(e));
  while (entries_.size() > capacity_) entries_.pop_front();
}

std::vector<JournalEntry> Journal::entries() const {
  platform::MutexLock lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void Journal::clear() {
  platform::MutexLock lock(mu_);
  entries_.clear();
}

nlohmann::json journal_entry_json(const JournalEntry& e) {
  return {{"seq", e.seq},         {"time_ms", e.time_ms}, {"kind", e.kind},       {"code", e.code},
          {"name", e.name},       {"in_len", e.in_len},   {"out_len", e.out_len}, {"error", e.error},
          {"detail", e.detail}};
}

}  // namespace vorla::sim
