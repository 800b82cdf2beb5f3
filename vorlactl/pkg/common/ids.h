// Id lists typed by the user: items separated by ",", each a decimal id or a range "a-b" (both ends
// included). Every function returns the error text, or nothing on success; outputs are appended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::ctl::common {

using ErrorText = std::optional<std::string>;

// Longest range that the unbounded parsers (ParseRangedStr2Int32/Uint32) expand; longer ones are refused,
// so a range reaching the largest 32-bit value cannot make the expansion endless.
inline constexpr uint64_t kMaxRangeSpan = 1024;

// Signed decimal of at most `bits` bits. Errors: `parsing "<text>": invalid syntax` or
// `parsing "<text>": value out of range`.
ErrorText ParseInt(std::string_view text, int bits, int64_t* value);

// A signed decimal taken as unsigned 32-bit (negative values wrap) within [min, max]; a value that fits in
// neither 32-bit form is out of range. Error: "Out of range: Min=%d, Max=%d, Input=%d".
ErrorText RangedAtoi(std::string_view text, uint32_t min, uint32_t max, uint32_t* id);

// One item: "a-b" gives a..b ("Invalid ID range: Min=%d, Max=%d, Input=%s" unless min <= a <= b <= max),
// anything else RangedAtoi.
ErrorText ExpandRangeId(std::string_view item, uint32_t min, uint32_t max, std::vector<uint32_t>* ids);

// A comma-separated list; duplicates stay. Nothing is appended on failure.
ErrorText ExpandRangeIdList(std::string_view text, uint32_t min, uint32_t max, std::vector<uint32_t>* ids);

// Every argument's list, then each id only at its first occurrence.
ErrorText ExpandRangeIdListArgs(const std::vector<std::string>& args, uint32_t min, uint32_t max,
                                std::vector<uint32_t>* ids);

// "/dev/nvme0-2,5" with the prefix "/dev/nvme" gives /dev/nvme0, /dev/nvme1, /dev/nvme2, /dev/nvme5; an
// argument that is no prefix followed by an id list is returned unchanged.
ErrorText ExpandRangeArg(const std::vector<std::string>& prefixes, const std::string& arg, uint32_t min,
                         uint32_t max, std::vector<std::string>* out);

// Each argument a signed 32-bit id or a range "a-b" (too large numbers count as the largest value; a > b
// adds nothing); duplicates dropped, first-seen order kept. The error text is the offending argument
// (followed by the span limit for a range longer than kMaxRangeSpan).
ErrorText ParseRangedStr2Int32(const std::vector<std::string>& args, std::vector<int32_t>* ids);
// The same for unsigned ids: a range wherever the argument holds digits "-" digits (its first two digit
// runs are the bounds; more than two runs is an error); a single id has no sign.
ErrorText ParseRangedStr2Uint32(const std::vector<std::string>& args, std::vector<uint32_t>* ids);

// Go's "%v" of a list of texts: "[a b c]".
std::string ListText(const std::vector<std::string>& items);

}  // namespace vorla::ctl::common
