// Byte size parsing and formatting.
#include "vorlactl/pkg/common/sizes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace vorla::ctl::common {

namespace {

// Turns typed sizes into byte counts and byte counts into short texts. Parsing splits the text at
// the first character that is not a digit, dot or comma, trims and lowercases the rest, and
// multiplies the number by the factor UnitValue finds for it. Both public formatters share Format
// and differ just in the base and the unit table, which must belong together.
std::string Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Expects the unit already trimmed and in lower case. The prefix's position gives the power: in
// "gib" the g is at index 2, so the rank is 3 and the factor 1024^3.
std::optional<long double> UnitValue(const std::string& unit) {
  static const char* kPrefixes = "kmgtpe";
  if (unit.empty() || unit == "b") return 1.0L;
  const char* p = unit.size() <= 3 ? std::strchr(kPrefixes, unit[0]) : nullptr;
  // strchr also finds the string's terminating zero, so a unit starting with a NUL character would
  // pass as rank 7 without the second test.
  if (p == nullptr || unit[0] == '\0') return std::nullopt;
  const int rank = static_cast<int>(p - kPrefixes) + 1;
  const std::string rest = unit.substr(1);
  if (rest.empty() || rest == "b") return std::pow(1000.0L, rank);
  if (rest == "i" || rest == "ib") return std::pow(1024.0L, rank);
  return std::nullopt;
}

std::string Format(uint64_t bytes, uint64_t base, const char* const* units) {
  if (bytes < 10) return fmt::format("{} B", bytes);
  int e = 0;
  // The limit of 6 keeps e inside the seven-entry unit tables.
  for (uint64_t v = bytes; v >= base && e < 6; v /= base) ++e;
  // Rounds half up to one decimal: 1234 in base 1000 gives floor(12.34 + 0.5) / 10 = 1.2.
  const double val = std::floor(static_cast<double>(bytes) / std::pow(static_cast<double>(base), e) * 10 + 0.5) / 10;
  // "%.0f" of the one-decimal value rounds half to even (16.5 -> 16), as glibc's printf does.
  if (val < 10) return fmt::format("{} {}", fmt::sprintf("%.1f", val), units[e]);
  return fmt::format("{} {}", fmt::sprintf("%.0f", val), units[e]);
}

}  // namespace

// Returns nullopt on success and the error text otherwise; *bytes is written on success only.
std::optional<std::string> ParseBytes(std::string_view text, uint64_t* bytes) {
  size_t n = 0;
  // Leading space is not skipped, so " 5M" stops at n = 0 and is rejected.
  while (n < text.size() && (std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.' || text[n] == ',')) {
    ++n;
  }
  std::string num;
  for (char c : text.substr(0, n)) {
    if (c != ',') num += c;
  }
  std::string unit = Trim(text.substr(n));
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });

  // A decimal number with an optional fraction: digits, at most one ".", at least one digit.
  const bool valid = !num.empty() && std::count(num.begin(), num.end(), '.') <= 1 &&
                     std::any_of(num.begin(), num.end(), [](char c) { return c != '.'; });
  // Without any number the error names the whole text ("-5M"), not an empty one.
  if (!valid) return fmt::format("parsing \"{}\": invalid syntax", n == 0 ? std::string(text) : num);
  const long double value = std::strtold(num.c_str(), nullptr);

  const auto mult = UnitValue(unit);
  if (!mult) return fmt::format("unhandled size name: {}", unit);
  const long double total = value * *mult;
  // The bound is 2^64, tested before the cast because converting an out-of-range floating value to
  // an integer is undefined. The cast drops any fraction.
  if (total >= 18446744073709551616.0L) return fmt::format("too large: {}", text);
  *bytes = static_cast<uint64_t>(total);
  return std::nullopt;
}

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return Format(bytes, 1000, kUnits);
}

std::string FormatIBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  return Format(bytes, 1024, kUnits);
}

std::string FormatBytesExact(uint64_t bytes) {
  std::string s = FormatBytes(bytes);
  if (bytes >= 1000) s += fmt::format(" ({} B)", bytes);
  return s;
}

}  // namespace vorla::ctl::common
