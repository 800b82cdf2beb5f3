// Line-oriented prompts.
#include "vorlactl/internal/vlutils/prompter.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace vorla::ctl {

// Asks questions line by line on a pair of streams. Every question ends up in ReadLine, which
// flushes the prompt before it waits; an empty optional from it means end of input and is passed
// on as a cancel. Selections and confirmations repeat until an answer is valid.
std::optional<std::string> StreamPrompter::ReadLine(const std::string& question) {
  out_ << question;
  out_.flush();
  std::string line;
  // A last line without a line end still counts as an answer; reading fails only when nothing is
  // left.
  if (!std::getline(in_, line)) return std::nullopt;
  return line;
}

std::optional<std::string> StreamPrompter::ReadSecret(const std::string& question) {
  if (!terminal) return ReadLine(question);
  termios old{};
  if (tcgetattr(STDIN_FILENO, &old) != 0) return std::nullopt;
  // Only echo changes, and the saved settings go back after the read, also when input ended.
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return std::nullopt;
  auto line = ReadLine(question);
  tcsetattr(STDIN_FILENO, TCSANOW, &old);
  // The user's Enter was not echoed, so the line end is written here.
  out_ << "\n";
  return line;
}

void StreamPrompter::List(const std::string& label, const std::vector<std::string>& options) {
  out_ << label << "\n";
  for (size_t i = 0; i < options.size(); ++i) out_ << "  " << i << ") " << options[i] << "\n";
}

std::optional<size_t> StreamPrompter::Select(const std::string& label, const std::vector<std::string>& options) {
  List(label, options);
  while (true) {
    auto line = ReadLine("> ");
    if (!line || line->empty()) return std::nullopt;
    std::istringstream ss(*line);
    size_t n = 0;
    // The whole line must be one number: "1x" stops before the end and is refused, as is an index
    // equal to the option count.
    if (ss >> n && ss.eof() && n < options.size()) return n;
    out_ << "Invalid selection: " << *line << "\n";
  }
}

std::optional<std::vector<size_t>> StreamPrompter::MultiSelect(const std::string& label,
                                                               const std::vector<std::string>& options) {
  List(label, options);
  while (true) {
    auto line = ReadLine("> ");
    if (!line) return std::nullopt;
    std::string text = *line;
    // Commas become blanks, so "2, 0 2" splits into 2, 0 and 2, which gives {0, 2} below.
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream ss(text);
    std::vector<size_t> picked;
    bool ok = true;
    for (std::string w; ss >> w;) {
      size_t pos = 0;
      size_t n = 0;
      try {
        n = std::stoul(w, &pos);
      } catch (...) {
        // Both a word that is no number and one too large for the type throw, and end up as an
        // invalid answer.
        ok = false;
      }
      if (!ok || pos != w.size() || n >= options.size()) {
        ok = false;
        break;
      }
      if (std::find(picked.begin(), picked.end(), n) == picked.end()) picked.push_back(n);
    }
    if (ok) {
      std::sort(picked.begin(), picked.end());
      return picked;
    }
    out_ << "Invalid selection: " << *line << "\n";
  }
}

std::optional<bool> StreamPrompter::Confirm(const std::string& question) {
  while (true) {
    auto line = ReadLine(question + " [y/N]: ");
    if (!line) return std::nullopt;
    if (*line == "y" || *line == "Y" || *line == "yes") return true;
    if (line->empty() || *line == "n" || *line == "N" || *line == "no") return false;
  }
}

}  // namespace vorla::ctl
