// Byte sizes typed by the user ("10G", "1,000 kb", "10GiB") and shown to the user ("960 GB", "5.0 kB").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::ctl::common {

// Number (digits, ".", ","; commas dropped) and unit (none/b, k/kb = 1000, ki/kib = 1024, ... up to e/ei).
// Errors: `parsing "<num>": invalid syntax`, "unhandled size name: <unit>", "too large: <text>".
std::optional<std::string> ParseBytes(std::string_view text, uint64_t* bytes);

// Base-1000 form with units B, kB, MB, GB, TB, PB, EB: "9 B", "5.0 kB", "960 GB".
std::string FormatBytes(uint64_t bytes);
// Base-1024 form with units B, KiB, MiB, GiB, TiB, PiB, EiB.
std::string FormatIBytes(uint64_t bytes);

// FormatBytes followed, for 1000 bytes or more, by " (<count> B)": "1.0 kB (1000 B)".
std::string FormatBytesExact(uint64_t bytes);

}  // namespace vorla::ctl::common
