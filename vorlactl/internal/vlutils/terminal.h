// Prompts on a real terminal: a selection list moved with the arrow keys and filtered by typing (a
// multi-selection toggles with the space bar, right arrow selects all, left arrow none), confirmations and
// text input edited in place, and secrets read without echo. Ctrl-C cancels any prompt. When standard input
// is not a terminal the line-oriented prompts answer instead, except for secrets, which are refused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorlactl/internal/vlutils/prompter.h"

namespace vorla::ctl {

class TerminalPrompter : public Prompter {
 public:
  // Reads keys from `in_fd` and draws on `out_fd`; `fallback` answers when `in_fd` is not a terminal.
  TerminalPrompter(int in_fd, int out_fd, std::unique_ptr<Prompter> fallback);

  std::optional<std::string> ReadLine(const std::string& question) override;
  std::optional<std::string> ReadSecret(const std::string& question) override;
  std::optional<size_t> Select(const std::string& label, const std::vector<std::string>& options) override;
  std::optional<std::vector<size_t>> MultiSelect(const std::string& label,
                                                 const std::vector<std::string>& options) override;
  std::optional<bool> Confirm(const std::string& question) override;
  std::optional<std::string> Input(const std::string& message) override;

  static constexpr size_t kSelectPageSize = 7;
  static constexpr size_t kMultiSelectPageSize = 12;

 private:
  bool Terminal() const;
  // One line typed in raw mode (shown when `echo`); nullopt on Ctrl-C or end of input.
  std::optional<std::string> RawLine(const std::string& prompt, bool echo);
  std::optional<std::vector<size_t>> List(const std::string& label, const std::vector<std::string>& options,
                                          bool multi);
  void Write(const std::string& s) const;

  int in_fd_;
  int out_fd_;
  std::unique_ptr<Prompter> fallback_;
};

}  // namespace vorla::ctl
