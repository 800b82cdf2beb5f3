// PRP resolution.
#include "sim/nvme/prp.h"

#include <fmt/format.h>

#include <cstring>

#include "wire/nvme_spec.h"

namespace vorla::sim {

namespace {

constexpr uint64_t kPage = nvme::kPageSize;
// A transfer never needs more list pages than this (bounds a malicious chain).
constexpr int kMaxListPages = 64;

bool add(platform::PhysMem& pm, uint64_t addr, uint64_t n, std::vector<PrpSegment>& segs, std::string& why) {
  uint8_t* p = pm.host(addr, n);
  if (!p) {
    why = fmt::format("PRP address {:#x} (+{}) outside physical memory", addr, n);
    return false;
  }
  segs.push_back({p, static_cast<uint32_t>(n)});
  return true;
}

}  // namespace

uint8_t resolve_prps(platform::PhysMem& pm, uint64_t prp1, uint64_t prp2, uint64_t len,
                     std::vector<PrpSegment>& segs, std::string& why) {
  segs.clear();
  if (len == 0) return nvme::kScSuccess;
  uint64_t first = kPage - (prp1 & (kPage - 1));
  if (first > len) first = len;
  if (!add(pm, prp1, first, segs, why)) return nvme::kScDataTransferError;
  uint64_t left = len - first;
  if (left == 0) return nvme::kScSuccess;
  if (left <= kPage) {
    if (prp2 & (kPage - 1)) {
      why = fmt::format("PRP2 {:#x} is not page aligned", prp2);
      return kScPrpOffsetInvalid;
    }
    return add(pm, prp2, left, segs, why) ? nvme::kScSuccess : nvme::kScDataTransferError;
  }
  // PRP2 points at a list; the last entry of a full list page points at the next list page.
  if (prp2 & 7) {
    why = fmt::format("PRP list pointer {:#x} is not 8-byte aligned", prp2);
    return kScPrpOffsetInvalid;
  }
  uint64_t list = prp2;
  for (int pages = 0; left > 0; ++pages) {
    if (pages == kMaxListPages) {
      why = "PRP list chain too long";
      return nvme::kScDataTransferError;
    }
    uint64_t entries = (kPage - (list & (kPage - 1))) / 8;
    const uint8_t* lp = pm.host(list, entries * 8);
    if (!lp) {
      why = fmt::format("PRP list {:#x} outside physical memory", list);
      return nvme::kScDataTransferError;
    }
    for (uint64_t i = 0; i < entries && left > 0; ++i) {
      uint64_t e;
      std::memcpy(&e, lp + i * 8, 8);
      if (i == entries - 1 && left > kPage) {  // chain to the next list page
        if (e & 7) {
          why = fmt::format("PRP list chain pointer {:#x} misaligned", e);
          return kScPrpOffsetInvalid;
        }
        list = e;
        break;
      }
      if (e & (kPage - 1)) {
        why = fmt::format("PRP list entry {:#x} is not page aligned", e);
        return kScPrpOffsetInvalid;
      }
      uint64_t n = left < kPage ? left : kPage;
      if (!add(pm, e, n, segs, why)) return nvme::kScDataTransferError;
      left -= n;
    }
  }
  return nvme::kScSuccess;
}

}  // namespace vorla::sim
