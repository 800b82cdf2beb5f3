// The machine's request journal: every control request and miniport service request it received, in
// order, with its answer. Bounded: the oldest entries are dropped past the capacity.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/mutex.h"

namespace vorla::sim {

struct JournalEntry {
  uint64_t seq = 0;
  uint64_t time_ms = 0;        // wall-clock milliseconds since the epoch
  std::string kind;            // "control" or "service"
  uint32_t code = 0;
  std::string name;            // "IOCTL_..." or "UNKNOWN"
  uint32_t in_len = 0;
  uint32_t out_len = 0;
  uint32_t error = 0;          // Win32 error of the answer (0 = success)
  std::string detail;          // what the request was about (NQN, kernel id, ...)
};

class Journal {
 public:
  explicit Journal(size_t capacity = 10000) : capacity_(capacity) {}
  void add(JournalEntry e);
  std::vector<JournalEntry> entries() const;
  void clear();

 private:
  mutable platform::Mutex mu_;
  size_t capacity_;
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  std::deque<JournalEntry> entries_ GUARDED_BY(mu_);
};

nlohmann::json journal_entry_json(const JournalEntry& e);

}  // namespace vorla::sim
