// The event catalogue (<product>/l10n/en-us.json) and the rendering of event texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vorlactl/internal/vloutput/error.h"

namespace vorla::ctl {

struct VorlaEvent {
  int64_t code = 0;
  std::string severity;
  std::map<std::string, std::string> messages;  // message version (decimal text) -> text with ${key}
};

// Catalogue entries keyed by the decimal text of their code.
using VorlaEventMap = std::map<std::string, VorlaEvent>;

// Reads the catalogue at `path` (default: the product's). Errors carry no status code: "open <path>: <why>"
// or the parser's message.
Error GetEventL10nMap(VorlaEventMap* out, const std::string& path = {});

// Replaces every "${key}" whose key is in `keys` by its value; other placeholders stay; replaced text is
// not scanned again.
std::string ParseAndReplace(const std::string& text, const std::map<std::string, std::string>& keys);

// "N/A" for a negative node, else the decimal number.
std::string NumaNodeStr(int32_t node);

}  // namespace vorla::ctl
