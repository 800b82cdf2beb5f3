// Id lists, ranges and byte sizes as the user types them.
#include <gtest/gtest.h>

#include "vorlactl/pkg/common/args.h"
#include "vorlactl/pkg/common/ids.h"
#include "vorlactl/pkg/common/sizes.h"

namespace vorla::ctl::common {
namespace {

// Exercises the id parsers, argument checks, attribute helpers and byte-size functions, mostly
// through tables. A row holds the input, the expected output and the exact error text; the loops
// turn the returned optional into text with value_or(""), so an empty expected error stands for
// success. Outputs are compared only for rows that should succeed. The parsers append to their
// output, so the loops declare a new vector for each row and the device path test clears its own
// between calls.
struct IdCase {
  std::vector<std::string> args;
  uint32_t min, max;
  std::vector<uint32_t> ids;
  std::string error;  // empty: success
};

// The order of the expected ids matters: "0-2" followed by "1" keeps the first occurrence of 1.
// The messages also show which step refuses an input: 4294967296 alone parses as 64 bits and fails
// the 32-bit test, the 20-digit number already fails in ParseInt, and as the end of a range either
// one fails the range check.
TEST(ExpandRangeIdListArgsTest, Table) {
  const std::vector<IdCase> cases = {
      {{"1", "0-2"}, 0, 31, {1, 0, 2}, ""},
      {{"0-2,5"}, 0, 31, {0, 1, 2, 5}, ""},
      {{"0-2", "1"}, 0, 4, {0, 1, 2}, ""},
      {{"5-2"}, 0, 31, {}, "Invalid ID range: Min=0, Max=31, Input=5-2"},
      {{"32"}, 0, 31, {}, "Out of range: Min=0, Max=31, Input=32"},
      {{"0", "32"}, 0, 31, {}, "Out of range: Min=0, Max=31, Input=32"},
      {{"x"}, 0, 31, {}, "parsing \"x\": invalid syntax"},
      {{"-1"}, 0, 31, {}, "Out of range: Min=0, Max=31, Input=-1"},
      // Ids that do not fit 32 bits never wrap onto a real id.
      {{"4294967296"}, 0, 4, {}, "Out of range: Min=0, Max=4, Input=4294967296"},
      {{"99999999999999999999"}, 0, 4, {}, "parsing \"99999999999999999999\": value out of range"},
      {{"0-4294967296"}, 0, 4, {}, "Invalid ID range: Min=0, Max=4, Input=0-4294967296"},
      {{"0-99999999999999999999"}, 0, 33, {}, "Invalid ID range: Min=0, Max=33, Input=0-99999999999999999999"},
      {{"1,"}, 0, 31, {}, "parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> ids;
    auto err = ExpandRangeIdListArgs(c.args, c.min, c.max, &ids);
    EXPECT_EQ(err.value_or(""), c.error) << c.args[0];
    if (c.error.empty()) {
      EXPECT_EQ(ids, c.ids) << c.args[0];
    }
  }
}

// A leading minus is a sign for this parser, so "-4" is one id and not a range, and "3-1" succeeds
// without adding anything. For a bad argument the expected error is the argument itself.
TEST(ParseRangedStrTest, SignedTable) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int32_t> ids;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"3-1"}, {}, ""},
      {{"-4"}, {-4}, ""},
      {{"0-2", "1", "5"}, {0, 1, 2, 5}, ""},
      {{"+7"}, {7}, ""},
      {{"x"}, {}, "x"},
      {{"2147483648"}, {}, "2147483648"},
      {{"2147483647-99999999999"}, {2147483647}, ""},
      // A range that would expand without bound is refused.
      {{"0-2147483647"}, {}, "0-2147483647 (a range may span at most 1024 ids)"},
      {{"0-1023"}, {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> ids;
    auto err = ParseRangedStr2Int32(c.args, &ids);
    EXPECT_EQ(err.value_or(""), c.error) << c.args[0];
    // A row with neither an error nor ids checks only that the call succeeds; "0-1023" uses this
    // to show that a span of exactly 1024 ids is still accepted.
    if (c.error.empty() && !c.ids.empty()) {
      EXPECT_EQ(ids, c.ids) << c.args[0];
    }
  }
}

// Contrasts with the signed parser: "-4" has no digits before the dash and no sign is allowed, so
// it is refused, and "1-2-3" fails for its three digit runs. 4294967295 is the largest id, and a
// larger upper bound clamps to it.
TEST(ParseRangedStrTest, UnsignedTable) {
  struct Case {
    std::vector<std::string> args;
    std::vector<uint32_t> ids;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-4"}, {}, "-4"},
      {{"0", "1", "3-4"}, {0, 1, 3, 4}, ""},
      {{"1-2-3"}, {}, "1-2-3"},
      {{"4294967296"}, {}, "4294967296"},
      {{"0-4294967295"}, {}, "0-4294967295 (a range may span at most 1024 ids)"},
      {{"4294967295-99999999999"}, {4294967295u}, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> ids;
    auto err = ParseRangedStr2Uint32(c.args, &ids);
    EXPECT_EQ(err.value_or(""), c.error) << c.args[0];
    if (c.error.empty()) {
      EXPECT_EQ(ids, c.ids) << c.args[0];
    }
  }
}

TEST(ExpandRangeArgTest, DevicePaths) {
  std::vector<std::string> out;
  // An empty optional converts to false, so EXPECT_FALSE asserts that no error came back.
  EXPECT_FALSE(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0-2,5", 0, 127, &out));
  EXPECT_EQ(out, (std::vector<std::string>{"/dev/nvme0", "/dev/nvme1", "/dev/nvme2", "/dev/nvme5"}));
  out.clear();
  // The "n1" after the digit keeps the rest from being an id list, so the path comes back
  // unchanged and still counts as success.
  EXPECT_FALSE(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0n1", 0, 127, &out));
  EXPECT_EQ(out, std::vector<std::string>{"/dev/nvme0n1"});
  out.clear();
  // 200 exceeds the max of 127. The message quotes only the range, because the leading path is cut
  // off before the expansion.
  EXPECT_EQ(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0-200", 0, 127, &out).value_or(""),
            "Invalid ID range: Min=0, Max=127, Input=0-200");
}

TEST(AttrTest, ValuesAndMessages) {
  EXPECT_TRUE(IsValidVal("1,3-4", "0...7"));
  EXPECT_FALSE(IsValidVal("1,9", "0...7"));
  EXPECT_TRUE(IsValidVal("high", "high"));
  AttrTable t = {{"rebuild_speed", {"low", "normal", "high"}}, {"hotspare", {"none", "<DG_ID>"}}};
  EXPECT_FALSE(CheckValidAttr(t, {"rebuild_speed", "low"}));
  EXPECT_EQ(CheckValidAttr(t, {"rebuild_speed", "x"}).value_or(""),
            "Invalid rebuild_speed value: x (Expects: [low normal high])");
  // AttrTable is a std::map, so the names are listed in sorted order, hotspare first, although the
  // table above is written the other way round.
  EXPECT_EQ(CheckValidAttr(t, {"color", "x"}).value_or(""), "Unknown attribute: color (Expects: [hotspare rebuild_speed])");
  // The two ids take the placeholder's position after "none". The empty second list has no effect,
  // since this table has no "<PD_ID>".
  ReplaceExistIDs(&t, {"0", "2"}, {});
  EXPECT_EQ(t["hotspare"], (std::vector<std::string>{"none", "0", "2"}));
  EXPECT_EQ(GenerateValidAttrStr({{"ab", {"x", "y"}}}), "\n<Attribute> <Value>:\n  ab: x\n      y\n");
}

TEST(ArgsTest, CountsPrefixesAndGuids) {
  EXPECT_EQ(MinArgs({}, 1).value_or(""), "Requires at least 1 argument(s)");
  EXPECT_EQ(ExactArgs({"a"}, 2).value_or(""), "Requires exactly 2 argument(s)");
  EXPECT_EQ(NoArgs({"a"}).value_or(""), "Requires no argument");
  // The first argument passes, so the message names the second: "sda" lacks the "/dev/" that the
  // prefix demands.
  EXPECT_EQ(CheckValidPrefix({"nqn.", "/dev/sd"}, {"nqn.x", "sda"}).value_or(""),
            "Invalid prefix: sda (Expects: [nqn. /dev/sd])");
  EXPECT_TRUE(IsValidGUID("t10.x"));
  // The comparison is case-sensitive.
  EXPECT_FALSE(IsValidGUID("NQN.x"));
  // The last candidate moves into the gap, hence "2" before "1".
  auto c = RemoveExistArgs({"0", "1", "2"}, {"0"});
  EXPECT_EQ(c, (std::vector<std::string>{"2", "1"}));
}

// Fixes the accepted spellings: decimal and binary units differ (10GB is 10 * 10^9, 10GiB is 10 *
// 2^30), a bare letter counts as decimal, and case, a comma in the number and a space before the
// unit do not matter. "20EB" is 2 * 10^19, above the UINT64_MAX of about 1.8 * 10^19, so it must
// be reported as too large.
TEST(SizesTest, Parse) {
  struct Case {
    std::string text;
    uint64_t bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"10GB", 10000000000ull, ""},      {"10GiB", 10737418240ull, ""},   {"1,000 kb", 1000000, ""},
      {"100MB", 100000000, ""},          {"10G", 10000000000ull, ""},     {"1.5k", 1500, ""},
      {"7", 7, ""},                      {"2 b", 2, ""},                  {"1x", 0, "unhandled size name: x"},
      {"GB", 0, "parsing \"GB\": invalid syntax"}, {"-5M", 0, "parsing \"-5M\": invalid syntax"}, {"20EB", 0, "too large: 20EB"}, {"1.2.3", 0, "parsing \"1.2.3\": invalid syntax"},
  };
  for (const auto& c : cases) {
    uint64_t b = 0;
    auto err = ParseBytes(c.text, &b);
    EXPECT_EQ(err.value_or(""), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(b, c.bytes) << c.text;
    }
  }
  uint64_t b = 0;
  // ASSERT stops the test here on an error, because comparing b would then mean nothing. 100MiB is
  // 104857600 bytes, so it must exceed the decimal 100 MB.
  ASSERT_FALSE(ParseBytes("100MiB", &b));
  EXPECT_GT(b, 100000000u);
}

// The expected texts carry one decimal for scaled values below ten and none from ten up, while
// plain bytes have no decimal. 999 and 1000 pin the step from B to kB.
TEST(SizesTest, Format) {
  EXPECT_EQ(FormatBytes(960197124096ull), "960 GB");
  EXPECT_EQ(FormatBytes(5000), "5.0 kB");
  EXPECT_EQ(FormatBytes(9), "9 B");
  EXPECT_EQ(FormatBytes(999), "999 B");
  EXPECT_EQ(FormatBytes(1000), "1.0 kB");
  EXPECT_EQ(FormatBytes(1500000), "1.5 MB");
  EXPECT_EQ(FormatBytes(4000000000000ull), "4.0 TB");
  EXPECT_EQ(FormatBytes(16500), "16 kB");  // half to even
  EXPECT_EQ(FormatBytes(15500), "16 kB");
  EXPECT_EQ(FormatIBytes(1024), "1.0 KiB");
  // The exact byte count is added in parentheses only once a unit has been applied, so 999 stays
  // as it is.
  EXPECT_EQ(FormatBytesExact(999), "999 B");
  EXPECT_EQ(FormatBytesExact(1000), "1.0 kB (1000 B)");
}

}  // namespace
}  // namespace vorla::ctl::common
