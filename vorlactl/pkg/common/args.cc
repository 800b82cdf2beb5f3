// Argument checks, attribute tables and completion helpers.
#include "vorlactl/pkg/common/args.h"

#include <regex>

#include <fmt/format.h>

#include "vorlactl/pkg/common/ids.h"

namespace vorla::ctl::common {

// Validates command arguments, matches attribute values against a table and proposes shell
// completions. The checks report their first failure as text, and an empty optional means valid.
// An attribute table passes through several helpers: ReplaceExistIDs swaps its id placeholders for
// concrete ids, and CheckValidAttr, GenerateValidAttrStr and CompleteValidAttr read the result, so
// the replacement has to come first or the placeholders are taken as literal values. Numeric value
// ranges are handed to the id-list parser in ids.h.
ErrorText MinArgs(const std::vector<std::string>& args, size_t n) {
  if (args.size() < n) return fmt::format("Requires at least {} argument(s)", n);
  return std::nullopt;
}

ErrorText MaxArgs(const std::vector<std::string>& args, size_t n) {
  if (args.size() > n) return fmt::format("Requires at most {} argument(s)", n);
  return std::nullopt;
}

ErrorText ExactArgs(const std::vector<std::string>& args, size_t n) {
  if (args.size() != n) return fmt::format("Requires exactly {} argument(s)", n);
  return std::nullopt;
}

ErrorText NoArgs(const std::vector<std::string>& args) {
  if (!args.empty()) return std::string("Requires no argument");
  return std::nullopt;
}

ErrorText CheckValidPrefix(const std::vector<std::string>& prefixes, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    bool ok = false;
    // compare clamps its length to the argument, so an argument shorter than the prefix is simply
    // unequal. An empty args list passes.
    for (const auto& p : prefixes) ok = ok || a.compare(0, p.size(), p) == 0;
    if (!ok) return fmt::format("Invalid prefix: {} (Expects: {})", a, ListText(prefixes));
  }
  return std::nullopt;
}

bool IsValidGUID(const std::string& text) {
  return text.rfind("nqn.", 0) == 0 || text.rfind("t10.", 0) == 0 || text.rfind("naa.", 0) == 0;
}

bool IsValidVal(const std::string& value, const std::string& allowed) {
  static const std::regex kPattern(R"((\d+)\.\.\.(\d+))");
  static const std::regex kIdList(R"(\d+(-\d+)?(,\d+(-\d+)?)*)");
  std::smatch m;
  if (std::regex_match(allowed, m, kPattern)) {
    // This shape check has to precede the expansion, which also accepts signs: with
    // "0...4294967295" a value of "-1" would wrap to 4294967295 and pass. For "0...7", both
    // "1,3-4" and "1,9" get past this line, and the second then fails in the expansion because 9
    // exceeds 7.
    if (!std::regex_match(value, kIdList)) return false;
    uint32_t min = 0;
    uint32_t max = 0;
    if (RangedAtoi(m[1].str(), 0, UINT32_MAX, &min) || RangedAtoi(m[2].str(), 0, UINT32_MAX, &max)) return false;
    std::vector<uint32_t> ids;
    return !ExpandRangeIdList(value, min, max, &ids);
  }
  return value == allowed;
}

ErrorText CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args) {
  // at() throws std::out_of_range when the name or the value is absent, so the argument count has
  // to be checked beforehand.
  const std::string& name = args.at(0);
  const std::string& value = args.at(1);
  auto it = table.find(name);
  if (it == table.end()) {
    std::vector<std::string> names;
    for (const auto& [n, _] : table) names.push_back(n);
    return fmt::format("Unknown attribute: {} (Expects: {})", name, ListText(names));
  }
  for (const auto& allowed : it->second) {
    if (IsValidVal(value, allowed)) return std::nullopt;
  }
  return fmt::format("Invalid {} value: {} (Expects: {})", name, value, ListText(it->second));
}

std::string GenerateValidAttrStr(const AttrTable& table) {
  std::string s = "\n<Attribute> <Value>:";
  for (const auto& [name, values] : table) {
    s += "\n";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i == 0) {
        s += fmt::format("  {}: {}\n", name, values[i]);
      } else {
        // The 4 covers the two leading spaces and the ": " after the name, so later values line up
        // under the first: the name "ab" gives six spaces.
        s += std::string(name.size() + 4, ' ') + values[i] + "\n";
      }
    }
  }
  return s;
}

void ReplaceExistIDs(AttrTable* table, const std::vector<std::string>& dg_ids, const std::vector<std::string>& pd_ids) {
  for (auto& [_, values] : *table) {
    std::vector<std::string> out;
    for (const auto& v : values) {
      if (v == "<DG_ID>") {
        // With no existing ids the placeholder just disappears, which can leave an attribute with
        // no allowed value.
        out.insert(out.end(), dg_ids.begin(), dg_ids.end());
      } else if (v == "<PD_ID>") {
        out.insert(out.end(), pd_ids.begin(), pd_ids.end());
      } else {
        out.push_back(v);
      }
    }
    values = std::move(out);
  }
}

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates, const std::string& typed) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (c.compare(0, typed.size(), typed) == 0) out.push_back(c);
  }
  return out;
}

std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i] == a) {
        candidates[i] = candidates.back();
        candidates.pop_back();
        // One copy goes per argument; a candidate listed twice needs two equal arguments to
        // vanish.
        break;
      }
    }
  }
  return candidates;
}

Completion CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args, const std::string& typed) {
  Completion c;
  if (args.empty()) {
    for (const auto& [name, _] : table) c.candidates.push_back(name);
    c.candidates = GetAllMatchedPrefix(c.candidates, typed);
    return c;
  }
  auto it = table.find(args[0]);
  // Values are offered only in the second position and only for a known name; otherwise the list
  // stays empty with the default directive.
  if (args.size() == 1 && it != table.end()) {
    c.candidates = GetAllMatchedPrefix(it->second, typed);
    if (!typed.empty()) c.directive = CompDirective::kNoSpace;
  }
  return c;
}

Completion CompleteRemaining(const std::vector<std::string>& all, const std::vector<std::string>& args,
                             const std::string& typed) {
  const auto remaining = RemoveExistArgs(all, args);
  Completion c;
  // Decided before the prefix filter: from 0, 1, 2 with 0 already given and "1" typed, two remain,
  // so the directive is kNoFileComp although one candidate is returned.
  c.directive = remaining.size() < 2 ? CompDirective::kNoSpace : CompDirective::kNoFileComp;
  c.candidates = GetAllMatchedPrefix(remaining, typed);
  return c;
}

}  // namespace vorla::ctl::common
