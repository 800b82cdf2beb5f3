// Unique ids of drives, groups and virtual drives; the configuration's identity; the packed version
// number of the running server and its text; the product name.
//
// Unique id, from the most significant bit: 63..22 milliseconds since 2021-01-01 00:00:00 local
// standard time, 21..14 zero, 13..6 random, 5..0 kind.
// Packed version: major << 40 | minor << 32 | patch << 16 | build (major, minor < 256; patch, build <
// 65536); -1 means no version could be determined.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorla {

inline constexpr uint32_t kIdKindPhysicalDrive = 0;
inline constexpr uint32_t kIdKindDriveGroup = 1;
inline constexpr uint32_t kIdKindVirtualDrive = 2;

// A new unique id of the kind. No two ids of the process share a millisecond: a call may wait up to
// about a millisecond (real time: ids stamp the wall clock, they are not a timeout). Thread-safe.
uint64_t make_unique_id(uint32_t kind);
// The id of the kind made at ms milliseconds since the base time, with 8 random bits.
uint64_t pack_unique_id(uint64_t ms, uint32_t random, uint32_t kind);
// Milliseconds from the base time (2021-01-01 00:00:00 local time, daylight saving off) to t.
int64_t unique_id_millis(std::chrono::system_clock::time_point t);

// A random value from 2^61 to 2^62 inclusive (one half of the configuration's identity).
uint64_t random_config_uuid();
// The identity as text: bytes 0-3 of low, "-", 4-5, "-", 6-7, "-", bytes 0-1 of high, "-", 2-7, each
// byte as two lower-case hex digits, least significant first (36 characters).
std::string config_uuid_string(uint64_t uuid_low, uint64_t uuid_high);

// The packed version of the running server, parsed from its build version text; -1 when the text does
// not parse.
int64_t running_version();
// The packed version of a text "major.minor.patch[text]-build[text]"; -1 (logged) when it does not
// match. A build number above 65535 is logged and taken as 65535.
[[nodiscard]] int64_t parse_version(const std::string& text);
// major << 40 | minor << 32 | patch << 16 | build. A part out of range is a defect: BUGCHECK (exit 999)
// with check 35 (major), 36 (minor), 37 (patch) or 38 (build).
uint64_t vorla_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);
// "major.minor.patch-build" of a packed version.
std::string version_string(uint64_t version);

// "Ostrana".
std::string product_name();

}  // namespace vorla
