// Argument checks, attribute tables and completion helpers shared by the command groups. Checks return the
// error text, or nothing when the arguments are valid.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorla::ctl::common {

using ErrorText = std::optional<std::string>;

ErrorText MinArgs(const std::vector<std::string>& args, size_t n);    // "Requires at least %d argument(s)"
ErrorText MaxArgs(const std::vector<std::string>& args, size_t n);    // "Requires at most %d argument(s)"
ErrorText ExactArgs(const std::vector<std::string>& args, size_t n);  // "Requires exactly %d argument(s)"
ErrorText NoArgs(const std::vector<std::string>& args);               // "Requires no argument"

// Every argument must begin with one of the prefixes: "Invalid prefix: %s (Expects: %v)".
ErrorText CheckValidPrefix(const std::vector<std::string>& prefixes, const std::vector<std::string>& args);

// Begins with "nqn.", "t10." or "naa.".
bool IsValidGUID(const std::string& text);

// Attribute name -> allowed values; a value "min...max" allows any id list within min..max, "<DG_ID>" and
// "<PD_ID>" stand for the existing ids (ReplaceExistIDs).
using AttrTable = std::map<std::string, std::vector<std::string>>;

bool IsValidVal(const std::string& value, const std::string& allowed);
// args: name and value. "Unknown attribute: %s (Expects: %v)" or "Invalid %s value: %s (Expects: %v)".
ErrorText CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args);
std::string GenerateValidAttrStr(const AttrTable& table);
void ReplaceExistIDs(AttrTable* table, const std::vector<std::string>& dg_ids, const std::vector<std::string>& pd_ids);

// Shell completion: candidates and what the shell is told to do after them.
enum class CompDirective { kNoFileComp, kNoSpace };
struct Completion {
  std::vector<std::string> candidates;
  CompDirective directive = CompDirective::kNoFileComp;
};

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates, const std::string& typed);
// Removes each argument's first equal candidate, moving the last candidate into its place.
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates, const std::vector<std::string>& args);
Completion CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args, const std::string& typed);
// The id-list rule of the commands: the remaining candidates with the typed prefix; no trailing space when
// fewer than two remained before the prefix filter.
Completion CompleteRemaining(const std::vector<std::string>& all, const std::vector<std::string>& args,
                             const std::string& typed);

}  // namespace vorla::ctl::common
