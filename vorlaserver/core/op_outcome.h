// What an operation of the service came to, as its callers answer it: the groups', the drives' and the
// settings' operations share these, and the management API turns a result into a status through one table.
#pragma once

#include <cstdint>
#include <string>

namespace vorla {

// What an operation came to.
enum class OpResult {
  kOk,
  kNotFound,     // a named drive, group or configuration item does not exist
  kInvalid,      // the request itself is wrong (value, member count, capacity, a configuration too large)
  kRefused,      // the request is sound but the objects are not in a state that allows it
  kUnavailable,  // a drive or the GPU did not do its part; nothing is left half done
  kExhausted,    // no room for another group or drive
  kNotStored,    // the change was made, or undone, but the configuration could not be saved
  kFailed,       // a drive, the miniport or the key protection failed its part; nothing is left half done
  kExists,       // the object to be made is there already
  kUnknown,      // a step that cannot fail gave no answer
};

struct OpOutcome {
  OpResult result = OpResult::kOk;
  std::string message;  // empty when kOk
  bool ok() const { return result == OpResult::kOk; }
};

// One id a deletion left alone, and why.
struct OpRefusal {
  uint32_t id = 0;
  OpResult result = OpResult::kNotFound;
  std::string message;
};

}  // namespace vorla
