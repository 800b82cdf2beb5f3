// Id lists and ranges.
#include "vorlactl/pkg/common/ids.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <regex>
#include <unordered_set>

#include <fmt/format.h>

namespace vorla::ctl::common {

namespace {

// Turns the id lists users type into integers by two separate routes. The bounded one nests:
// ExpandRangeIdListArgs calls ExpandRangeIdList, which calls ExpandRangeId, which falls back on
// RangedAtoi and ParseInt for single ids, with min and max limiting the ranges. The
// ParseRangedStr2 functions take no bounds and rely on AddRange to cap the span instead. Both
// routes read digits with a saturating helper, so oversized numbers are refused or clamped.
// Results reach the caller's list only once the input has been accepted.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only; saturates at UINT64_MAX.
uint64_t DigitsValue(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because the product itself could wrap. With v at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX, while a 6 lowers the
    // quotient to 1844674407370955160 and saturates.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

std::string SpanError(const std::string& arg) {
  return fmt::format("{} (a range may span at most {} ids)", arg, kMaxRangeSpan);
}

}  // namespace

std::string ListText(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += " ";
    s += items[i];
  }
  return s + "]";
}

ErrorText ParseInt(std::string_view text, int bits, int64_t* value) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return fmt::format("parsing \"{}\": invalid syntax", text);
  const uint64_t mag = DigitsValue(digits);
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  // The negative side reaches one further than the positive: for 32 bits the limit is 2147483648,
  // so "-2147483648" passes and "2147483648" does not. A saturated magnitude is above the limit
  // for widths up to 64.
  if ((neg && mag > limit) || (!neg && mag >= limit)) return fmt::format("parsing \"{}\": value out of range", text);
  *value = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return std::nullopt;
}

ErrorText RangedAtoi(std::string_view text, uint32_t min, uint32_t max, uint32_t* id) {
  int64_t v = 0;
  if (auto err = ParseInt(text, 64, &v)) return err;
  // Values that fit in neither 32-bit form would wrap onto a real id (4294967296 onto 0): refuse them.
  const bool fits = v >= INT32_MIN && v <= static_cast<int64_t>(UINT32_MAX);
  // A negative value wraps here and then has to pass the same bounds: -1 becomes 4294967295, above
  // a max of 31. The message prints v, so the user sees the signed number and not the wrapped one.
  const uint32_t u = static_cast<uint32_t>(v);
  if (!fits || u < min || u > max) return fmt::format("Out of range: Min={}, Max={}, Input={}", min, max, v);
  *id = u;
  return std::nullopt;
}

ErrorText ExpandRangeId(std::string_view item, uint32_t min, uint32_t max, std::vector<uint32_t>* ids) {
  const size_t dash = item.find('-');
  // Both sides must be pure digits to count as a range. "-5" has nothing before its dash and goes
  // to RangedAtoi as a negative number; "1-2-3" goes there too and is rejected as invalid syntax.
  if (dash != std::string_view::npos && AllDigits(item.substr(0, dash)) && AllDigits(item.substr(dash + 1))) {
    const uint64_t start = DigitsValue(item.substr(0, dash));
    const uint64_t end = DigitsValue(item.substr(dash + 1));
    if (end < start || start < min || end > max) {
      return fmt::format("Invalid ID range: Min={}, Max={}, Input={}", min, max, item);
    }
    // The 64-bit counter lets the loop end even when end is UINT32_MAX, a value that a 32-bit
    // counter could not step past.
    for (uint64_t i = start; i <= end; ++i) ids->push_back(static_cast<uint32_t>(i));
    return std::nullopt;
  }
  uint32_t id = 0;
  if (auto err = RangedAtoi(item, min, max, &id)) return err;
  ids->push_back(id);
  return std::nullopt;
}

ErrorText ExpandRangeIdList(std::string_view text, uint32_t min, uint32_t max, std::vector<uint32_t>* ids) {
  std::vector<uint32_t> out;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    // After a trailing comma pos equals the text's length, where substr still gives an empty item.
    // ParseInt rejects that, so "1," and an empty text both fail.
    const std::string_view item = text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    if (auto err = ExpandRangeId(item, min, max, &out)) return err;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  ids->insert(ids->end(), out.begin(), out.end());
  return std::nullopt;
}

ErrorText ExpandRangeIdListArgs(const std::vector<std::string>& args, uint32_t min, uint32_t max,
                                std::vector<uint32_t>* ids) {
  std::vector<uint32_t> all;
  for (const auto& a : args) {
    if (auto err = ExpandRangeIdList(a, min, max, &all)) return err;
  }
  // Duplicates are dropped within this call only; ids already in the caller's list are not looked
  // at. "1" and "0-2" expand to 1, 0, 1, 2 and append 1, 0, 2.
  std::unordered_set<uint32_t> seen;
  for (uint32_t id : all) {
    if (seen.insert(id).second) ids->push_back(id);
  }
  return std::nullopt;
}

ErrorText ExpandRangeArg(const std::vector<std::string>& prefixes, const std::string& arg, uint32_t min,
                         uint32_t max, std::vector<std::string>* out) {
  static const std::regex kIdList(R"(\d+(-\d+)?(,\d+(-\d+)?)*)");
  for (const auto& prefix : prefixes) {
    if (arg.compare(0, prefix.size(), prefix) != 0) continue;
    // A matching start is not enough: behind "/dev/nvme", "/dev/nvme0n1" leaves "0n1", which is no
    // id list, so the next prefix is tried. A match also guarantees that the digit search below
    // finds something.
    if (!std::regex_match(arg.begin() + static_cast<long>(prefix.size()), arg.end(), kIdList)) continue;
    // The leading part is everything before the first digit.
    const size_t first_digit = arg.find_first_of("0123456789");
    const std::string lead = arg.substr(0, first_digit);
    std::vector<uint32_t> ids;
    if (auto err = ExpandRangeIdList(std::string_view(arg).substr(first_digit), min, max, &ids)) return err;
    for (uint32_t id : ids) out->push_back(lead + std::to_string(id));
    return std::nullopt;
  }
  // No prefix applied, so min and max play no part for this argument.
  out->push_back(arg);
  return std::nullopt;
}

namespace {

// The set's int64_t keys hold each int32_t and uint32_t value exactly, so one template serves both
// parsers.
template <typename T>
void AddUnique(std::vector<T>* ids, std::unordered_set<int64_t>* seen, int64_t v) {
  if (seen->insert(v).second) ids->push_back(static_cast<T>(v));
}

// Adds start..end (nothing when start > end); false when the span is longer than kMaxRangeSpan.
template <typename T>
bool AddRange(std::vector<T>* ids, std::unordered_set<int64_t>* seen, int64_t start, int64_t end) {
  if (start > end) return true;
  // The difference is one less than the number of ids: 0-1023 differs by 1023 and passes with 1024
  // ids, while 0-1024 is refused.
  if (static_cast<uint64_t>(end - start) >= kMaxRangeSpan) return false;
  for (int64_t v = start; v <= end; ++v) AddUnique(ids, seen, v);
  return true;
}

}  // namespace

ErrorText ParseRangedStr2Int32(const std::vector<std::string>& args, std::vector<int32_t>* ids) {
  static const std::regex kRange(R"((\d+)-(\d+))");
  static const std::regex kSingle(R"([+-]?\d+)");
  std::unordered_set<int64_t> seen;
  std::vector<int32_t> out;
  for (const auto& a : args) {
    std::smatch m;
    if (std::regex_match(a, m, kRange)) {
      // Clamping keeps the later cast to int32_t exact. "2147483647-99999999999" ends up with both
      // bounds at 2147483647 and adds that one id.
      const int64_t start = static_cast<int64_t>(std::min<uint64_t>(DigitsValue(m[1].str()), INT32_MAX));
      const int64_t end = static_cast<int64_t>(std::min<uint64_t>(DigitsValue(m[2].str()), INT32_MAX));
      if (!AddRange(&out, &seen, start, end)) return SpanError(a);
      continue;
    }
    int64_t v = 0;
    if (std::regex_match(a, kSingle) && !ParseInt(a, 32, &v)) {
      AddUnique(&out, &seen, v);
      continue;
    }
    return a;
  }
  ids->insert(ids->end(), out.begin(), out.end());
  return std::nullopt;
}

ErrorText ParseRangedStr2Uint32(const std::vector<std::string>& args, std::vector<uint32_t>* ids) {
  static const std::regex kRangeAnywhere(R"(\d+-\d+)");
  static const std::regex kDigits(R"(\d+)");
  std::unordered_set<int64_t> seen;
  std::vector<uint32_t> out;
  for (const auto& a : args) {
    if (std::regex_search(a, kRangeAnywhere)) {
      std::vector<std::string> runs;
      for (auto it = std::sregex_iterator(a.begin(), a.end(), kDigits); it != std::sregex_iterator(); ++it) {
        runs.push_back(it->str());
      }
      // The search above matched digits on both sides of a dash, so at least two runs exist and
      // indexing the first two is valid. Text around them is ignored: "x1-2y" gives 1 and 2.
      if (runs.size() > 2) return a;
      const int64_t start = static_cast<int64_t>(std::min<uint64_t>(DigitsValue(runs[0]), UINT32_MAX));
      const int64_t end = static_cast<int64_t>(std::min<uint64_t>(DigitsValue(runs[1]), UINT32_MAX));
      if (!AddRange(&out, &seen, start, end)) return SpanError(a);
      continue;
    }
    if (AllDigits(a) && DigitsValue(a) <= UINT32_MAX) {
      AddUnique(&out, &seen, static_cast<int64_t>(DigitsValue(a)));
      continue;
    }
    return a;
  }
  ids->insert(ids->end(), out.begin(), out.end());
  return std::nullopt;
}

}  // namespace vorla::ctl::common
