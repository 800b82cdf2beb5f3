// Questions to the user. Commands ask only through this interface, so tests script the answers and the
// interactive commands (selection lists, confirmations, hidden key entry) share one terminal layer.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vorla::ctl {

class Prompter {
 public:
  virtual ~Prompter() = default;

  // Writes `question` (no line end added) and reads one line; nullopt at end of input. The line end is
  // removed.
  virtual std::optional<std::string> ReadLine(const std::string& question) = 0;

  // Reads a secret without echo; nullopt when it cannot be read that way (never falls back to echoing).
  virtual std::optional<std::string> ReadSecret(const std::string& question) = 0;

  // One of `options` (its index); nullopt when the user cancels or input ends.
  virtual std::optional<size_t> Select(const std::string& label, const std::vector<std::string>& options) = 0;

  // Any number of `options` (their indexes in ascending order); nullopt when the user cancels.
  virtual std::optional<std::vector<size_t>> MultiSelect(const std::string& label,
                                                         const std::vector<std::string>& options) = 0;

  // Yes or no; nullopt when the user cancels.
  virtual std::optional<bool> Confirm(const std::string& question) = 0;

  // A free-text answer to `message`; nullopt when the user cancels or input ends.
  virtual std::optional<std::string> Input(const std::string& message) { return ReadLine(message + " "); }
};

// Line-oriented prompts on two streams (standard input and output by default): a selection is answered
// by the number of an option, a multi-selection by numbers separated by blanks or commas (an empty answer
// chooses nothing), a confirmation by y or n (empty: no). An empty selection answer or the end of input
// cancels. Secrets are read as lines only when the input
// is not a terminal-backed stream; the terminal version hides them.
class StreamPrompter : public Prompter {
 public:
  StreamPrompter(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

  std::optional<std::string> ReadLine(const std::string& question) override;
  std::optional<std::string> ReadSecret(const std::string& question) override;
  std::optional<size_t> Select(const std::string& label, const std::vector<std::string>& options) override;
  std::optional<std::vector<size_t>> MultiSelect(const std::string& label,
                                                 const std::vector<std::string>& options) override;
  std::optional<bool> Confirm(const std::string& question) override;

  // Set for standard input on a terminal: secrets are read with echo off, or refused.
  bool terminal = false;

 private:
  void List(const std::string& label, const std::vector<std::string>& options);
  std::istream& in_;
  std::ostream& out_;
};

}  // namespace vorla::ctl
