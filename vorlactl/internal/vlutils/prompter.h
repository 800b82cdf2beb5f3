// Questions to the user. Commands ask through this interface so tests can script the answers; the
// interactive commands add their selection prompts here.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace vorla::ctl {

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Writes `question` (no line end added) and reads one line; nullopt at end of input. The line end and
  // any carriage return are removed.
  virtual std::optional<std::string> ReadLine(const std::string& question) = 0;
};

// Reads answers from a stream and writes questions to another (standard input and output by default).
class StreamPrompter : public Prompter {
 public:
  StreamPrompter(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  std::optional<std::string> ReadLine(const std::string& question) override {
    out_ << question;
    out_.flush();
    std::string line;
    if (!std::getline(in_, line)) return std::nullopt;
    return line;
  }

 private:
  std::istream& in_;
  std::ostream& out_;
};

}  // namespace vorla::ctl
