// A small YAML writer for the printable records: block style, two blanks per level, sequence items "- " at
// the indentation of their key, map keys in the order given (callers sort maps), YAML 1.1 quoting of texts
// a reader would take for a number, boolean or null (0x00, on, off, "").
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorla::ctl::yaml {

struct Node;
using Mapping = std::vector<std::pair<std::string, Node>>;
using Sequence = std::vector<Node>;

struct Node {
  // text (a string scalar), raw (a bool or number written as is), mapping, sequence
  std::variant<std::string, Mapping, Sequence> value;
  bool raw = false;

  static Node Text(std::string s) { return Node{std::move(s), false}; }
  static Node Raw(std::string s) { return Node{std::move(s), true}; }
  static Node Bool(bool b) { return Raw(b ? "true" : "false"); }
  static Node Map(Mapping m) { return Node{std::move(m), false}; }
  static Node Seq(Sequence s) { return Node{std::move(s), false}; }
};

// Whether a plain scalar with this text would not read back as the same string.
bool NeedsQuotes(const std::string& s);
// The scalar as written: plain, or in double quotes with escapes.
std::string Scalar(const std::string& s);

// The document of a mapping; ends with a line end.
std::string Emit(const Mapping& doc);

}  // namespace vorla::ctl::yaml
