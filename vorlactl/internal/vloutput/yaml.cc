// YAML writer.
#include "vorlactl/internal/vloutput/yaml.h"

#include <regex>

#include <fmt/format.h>

namespace vorla::ctl::yaml {

// Writes a tree of nodes as block-style YAML text. Emit starts at the top mapping, and EmitMapping
// and EmitAfterKey call each other to go deeper, passing the indentation down and appending to one
// shared string. Keys and text values pass through Scalar, which quotes them when NeedsQuotes says
// so, while raw values are written as they are.
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  // Built once, on first use; regex_match must cover the whole text, so "12" is quoted but "12
  // disks" is not.
  static const std::regex kResolves(
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|~|null|Null|NULL"
      "|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+][0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|=|<<");
  if (std::regex_match(s, kResolves)) return true;
  if (std::string("-?:,[]{}#&*!|>'\"%@` ").find(s.front()) != std::string::npos) return true;
  if (s.back() == ' ' || s.back() == ':') return true;
  // Inside a plain scalar, ": " would start a mapping value and " #" a comment.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Scalar(const std::string& s) {
  if (!NeedsQuotes(s)) return s;
  std::string out = "\"";
  // Unsigned bytes keep UTF-8 text, 0x80 and up, out of the control-character test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

std::string Value(const Node& n) {
  // std::get throws if the node holds a mapping or sequence, so callers rule those out first.
  const auto& s = std::get<std::string>(n.value);
  return n.raw ? s : Scalar(s);
}

void EmitMapping(const Mapping& m, const std::string& indent, std::string* out, bool first_inline);

// A value after "key:" (or after "- " for sequence items handled by the caller).
void EmitAfterKey(const Node& v, const std::string& indent, std::string* out) {
  if (const auto* m = std::get_if<Mapping>(&v.value)) {
    if (m->empty()) {
      *out += " {}\n";
      return;
    }
    *out += "\n";
    EmitMapping(*m, indent + "  ", out, false);
  } else if (const auto* s = std::get_if<Sequence>(&v.value)) {
    if (s->empty()) {
      *out += " []\n";
      return;
    }
    *out += "\n";
    for (const Node& item : *s) {
      *out += indent + "- ";
      if (const auto* im = std::get_if<Mapping>(&item.value); im != nullptr && !im->empty()) {
        // The first key follows "- " on the same line; later keys get two more blanks and line up
        // under it.
        EmitMapping(*im, indent + "  ", out, true);
      } else if (std::holds_alternative<std::string>(item.value)) {
        *out += Value(item) + "\n";
      } else {
        *out += std::get_if<Mapping>(&item.value) ? "{}\n" : "[]\n";
      }
    }
  } else {
    *out += " " + Value(v) + "\n";
  }
}

void EmitMapping(const Mapping& m, const std::string& indent, std::string* out, bool first_inline) {
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!(first && first_inline)) *out += indent;
    first = false;
    *out += Scalar(k) + ":";
    EmitAfterKey(v, indent, out);
  }
}

}  // namespace

std::string Emit(const Mapping& doc) {
  std::string out;
  // Without this an empty mapping would produce an empty document.
  if (doc.empty()) return "{}\n";
  EmitMapping(doc, "", &out, false);
  return out;
}

}  // namespace vorla::ctl::yaml
