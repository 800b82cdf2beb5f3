// The command tree of vorlactl. A Command holds its texts, flags and steps; the shell parses a command
// line against the tree (with CLI11) and runs the steps in the fixed order: flags, argument validator,
// the nearest persistent pre-run, pre-run, run, the root's persistent post-run. The first step that fails
// ends the run, and its error's code becomes the exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorlactl/internal/vloutput/error.h"
#include "vorlactl/internal/vloutput/output.h"
#include "vorlactl/pkg/common/args.h"

namespace vorla::ctl {

struct Shell;
class Command;

using Step = std::function<Error(Shell&, Command&)>;
// Completion of the positional argument being typed, given the arguments before it.
using CompleteFn = std::function<common::Completion(Shell&, Command&, const std::vector<std::string>& args,
                                                    const std::string& typed)>;

enum class FlagKind { kBool, kInt32, kString, kStringList };

struct Flag {
  std::string name;
  std::string shorthand;
  std::string help;
  FlagKind kind = FlagKind::kBool;
  std::string default_text;
  bool hidden = false;
  bool persistent = false;

  // Parsed values. `text` holds the raw text of kInt32 and kString flags.
  bool changed = false;
  bool boolean = false;
  int32_t int32 = 0;
  std::string text;
  std::vector<std::string> list;
};

class Command {
 public:
  Command(std::string use, std::string short_text, std::string long_text = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string short_text;
  std::string long_text;
  std::string example;
  std::vector<std::string> aliases;
  bool hidden = false;

  Step persistent_pre_run;
  Step pre_run;
  Step run;
  Step persistent_post_run;
  // The parser's own argument check: a failure is not printed and gives exit code 2.
  std::function<bool(const std::vector<std::string>&)> args_valid;
  CompleteFn complete;

  Command& Add(std::unique_ptr<Command> child);
  Flag& AddBool(std::string name, std::string shorthand, std::string help, bool def = false);
  Flag& AddInt32(std::string name, std::string shorthand, int32_t def, std::string help);
  Flag& AddString(std::string name, std::string shorthand, std::string def, std::string help);
  Flag& AddStringList(std::string name, std::string shorthand, std::string help);

  std::string Name() const;  // first word of the use text
  CommandId Id() const;      // for status lines
  Command* parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }
  Command* Find(const std::string& name_or_alias) const;

  // A flag of this command, or a persistent flag of an ancestor; nullptr when none has the name.
  Flag* FindFlag(const std::string& name);
  bool GetBool(const std::string& name);
  int32_t GetInt32(const std::string& name);
  std::string GetString(const std::string& name);
  std::vector<std::string> GetStringList(const std::string& name);
  bool Changed(const std::string& name);

  std::vector<std::string> args;  // positional arguments of the run

 private:
  Flag& AddFlag(std::unique_ptr<Flag> f);
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Example text entries: "  # <comment>\n    <command>" joined by an empty line.
std::string Examples(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace vorla::ctl
