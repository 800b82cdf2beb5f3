// Range locks of a virtual drive: a request holds the bits of its blocks in the drive's bitmap while it runs
// (a write-back entry until its data is written), so overlapping requests wait behind it.
#include <algorithm>

#include "blockport/blockport_internal.h"

namespace vorla::blockport {

bool RangeLock(RangeLockBitmap* bm, uint64_t lba, uint32_t n, RangeLockRecord* records, uint32_t* count) {
  *count = 0;
  if (bm == nullptr) return false;
  if (n == 0) return true;
  uint64_t pos = lba;
  uint32_t left = n;
  while (left > 0) {
    uint32_t bit = uint32_t(pos & 31);
    uint32_t span = std::min<uint32_t>(left, 32 - bit);
    uint32_t mask = span == 32 ? 0xFFFFFFFFu : ((1u << span) - 1) << bit;
    std::atomic<uint32_t>* word = &bm->words[(pos >> 5) & bm->word_mask];
    uint32_t old = word->fetch_or(mask);
    if ((old & mask) != 0 || *count >= kLockRecords) {
      word->fetch_and(~(mask & ~old));  // clear only the bits set just now
      RangeUnlock(records, *count);
      *count = 0;
      return false;
    }
    records[(*count)++] = RangeLockRecord{word, mask};
    pos += span;
    left -= span;
  }
  return true;
}

bool RangeTest(RangeLockBitmap* bm, uint64_t lba, uint32_t n) {
  if (bm == nullptr || n == 0) return false;
  uint64_t pos = lba;
  uint32_t left = n;
  while (left > 0) {
    uint32_t bit = uint32_t(pos & 31);
    uint32_t span = std::min<uint32_t>(left, 32 - bit);
    uint32_t mask = span == 32 ? 0xFFFFFFFFu : ((1u << span) - 1) << bit;
    if (bm->words[(pos >> 5) & bm->word_mask].load() & mask) return true;
    pos += span;
    left -= span;
  }
  return false;
}

void RangeUnlock(RangeLockRecord* records, uint32_t count) {
  for (uint32_t i = count; i > 0; --i) records[i - 1].word->fetch_and(~records[i - 1].mask);
}

}  // namespace vorla::blockport
