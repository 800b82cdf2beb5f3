// The root command of vorlactl, its persistent flags and pre-run, and the root-level commands version and
// completion.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorlactl/internal/vlutils/command.h"
#include "vorlactl/internal/vlutils/shell.h"

namespace vorla::ctl {

// The whole tree: the root with "verbosity", "format" and "daemon-port", every command group, version,
// completion and the hidden completion-request commands.
std::unique_ptr<Command> NewRootCmd();

// Whether the first word names a root command (name or alias, or a completion request); otherwise writes
// "Unknown command %s\n" to standard output and the root usage to standard error.
bool CheckFirstArg(Shell& sh, Command& root, const std::vector<std::string>& argv);

// One run: the first-word check, then the command. Returns the exit code (0 after a refused first word).
int RunVorlactl(Shell& sh, const std::vector<std::string>& argv);

std::unique_ptr<Command> NewVersionCmd();
std::unique_ptr<Command> NewCompletionCmd();
// Hidden commands the completion scripts call: "__complete" (with descriptions) and "__completeNoDesc".
std::unique_ptr<Command> NewCompleteRequestCmd(bool descriptions);

// The completion script of a shell ("bash", "zsh" or "fish").
std::string CompletionScript(const std::string& shell);

// Candidates for the last word of `words` (the words after the program name), one per line, then
// ":<directive>" (cobra's numbers: 2 no trailing space, 4 no file completion).
std::string CompleteWords(Shell& sh, Command& root, const std::vector<std::string>& words, bool descriptions);

}  // namespace vorla::ctl
