// Partial-failure results: which of the requested ids succeeded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vorlactl/internal/vloutput/output.h"

namespace vorla::ctl {

// The ids, in their order, that no entry of `failed` names.
inline std::vector<uint32_t> FilterFailedIds(const std::vector<uint32_t>& ids, const std::vector<FailedIdStatus>& failed) {
  std::vector<uint32_t> out;
  for (uint32_t id : ids) {
    if (std::none_of(failed.begin(), failed.end(), [id](const FailedIdStatus& f) { return f.Id == id; })) {
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace vorla::ctl
