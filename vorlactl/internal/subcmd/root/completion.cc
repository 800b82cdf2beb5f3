// Shell completion: the completion command's scripts and the hidden requests they make.
#include <fmt/format.h>

#include "vorlactl/internal/subcmd/root/root.h"
#include "vorlactl/pkg/common/ids.h"

namespace vorla::ctl {

namespace {

// Prints completion scripts for three shells and computes the candidates those scripts ask for. On
// a completion key the script runs vorlactl again with a hidden request word and the words typed
// so far; CompleteWords walks the command tree along them and returns candidate lines followed by
// a directive line. The scripts and CompleteWords share this output format, so a change to one
// must be made in the other.
const char* kCompletionLong =
    "To load completions:\n\n\tBash:\n\n\t  $ source <(yourprogram completion bash)\n\n"
    "\t  # To load completions for each session, execute once:\n\t  # Linux:\n"
    "\t  $ yourprogram completion bash > /etc/bash_completion.d/yourprogram\n\t  # macOS:\n"
    "\t  $ yourprogram completion bash > /usr/local/etc/bash_completion.d/yourprogram\n\n\tZsh:\n\n"
    "\t  # If shell completion is not already enabled in your environment,\n"
    "\t  # you will need to enable it.  You can execute the following once:\n\n"
    "\t  $ echo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
    "\t  # To load completions for each session, execute once:\n"
    "\t  $ yourprogram completion zsh > \"${fpath[1]}/_yourprogram\"\n\n"
    "\t  # You will need to start a new shell for this setup to take effect.\n\n\tfish:\n\n"
    "\t  $ yourprogram completion fish | source\n\n"
    "\t  # To load completions for each session, execute once:\n"
    "\t  $ yourprogram completion fish > ~/.config/fish/completions/yourprogram.fish\n\t";

// The bash and zsh scripts test this value as a bit (directive & 2) to leave out the space after a
// candidate.
constexpr int kDirectiveNoSpace = 2;
constexpr int kDirectiveNoFileComp = 4;

// Asks for candidates without descriptions because compgen -W splits its list at white space,
// which would turn each word of a description into a candidate. The text after the last colon is
// the directive: "0\n2\n:4" splits into the candidates 0 and 2 and the directive 4.
const char* kBash = R"(# bash completion for vorlactl
__vorlactl_complete() {
    local cur out directive
    cur="${COMP_WORDS[COMP_CWORD]}"
    out=$("${COMP_WORDS[0]}" __completeNoDesc "${COMP_WORDS[@]:1:$((COMP_CWORD-1))}" "$cur" 2>/dev/null)
    directive=${out##*:}
    out=${out%:*}
    COMPREPLY=($(compgen -W "$out" -- "$cur"))
    if (( (directive & 2) != 0 )); then compopt -o nospace 2>/dev/null; fi
}
complete -o default -F __vorlactl_complete vorlactl
)";

// The last line without its colon is the directive, the lines before it are the candidates; -S ''
// replaces the usual space suffix with nothing.
const char* kZsh = R"(#compdef vorlactl
# zsh completion for vorlactl
_vorlactl() {
    local -a lines cands
    local directive
    lines=("${(@f)$(${words[1]} __complete "${(@)words[2,$CURRENT]}" 2>/dev/null)}")
    directive=${lines[-1]#:}
    cands=("${(@)lines[1,-2]}")
    if (( (directive & 2) != 0 )); then
        _describe 'vorlactl' cands -S ''
    else
        _describe 'vorlactl' cands
    fi
}
compdef _vorlactl vorlactl
)";

// Drops the last line, so the directive has no effect in fish. Candidate and description stay
// separated by a tab, the form fish reads.
const char* kFish = R"(# fish completion for vorlactl
function __vorlactl_complete
    set -l args (commandline -opc)
    set -e args[1]
    set -l out (vorlactl __complete $args (commandline -ct) 2>/dev/null)
    for line in $out[1..-2]
        echo $line
    end
end
complete -c vorlactl -f -a '(__vorlactl_complete)'
)";

}  // namespace

std::string CompletionScript(const std::string& shell) {
  if (shell == "bash") return kBash;
  if (shell == "zsh") return kZsh;
  if (shell == "fish") return kFish;
  return {};
}

std::unique_ptr<Command> NewCompletionCmd() {
  auto cmd = std::make_unique<Command>("completion [bash|zsh|fish]", "Generate completion script", kCompletionLong);
  // An unknown shell has an empty script, which makes the argument invalid. The run function below
  // indexes args[0] and relies on this check.
  cmd->args_valid = [](const std::vector<std::string>& args) {
    return args.size() == 1 && !CompletionScript(args[0]).empty();
  };
  cmd->run = [](Shell& sh, Command& c) {
    *sh.output.out << CompletionScript(c.args[0]);
    return Error();
  };
  return cmd;
}

std::unique_ptr<Command> NewCompleteRequestCmd(bool descriptions) {
  auto cmd = std::make_unique<Command>(descriptions ? "__complete" : "__completeNoDesc",
                                       "Request shell completion choices");
  // The command has no run function: it exists so that CheckFirstArg accepts the word, and
  // RunVorlactl answers the request before Execute. Being hidden keeps it out of the candidates.
  cmd->hidden = true;
  return cmd;
}

std::string CompleteWords(Shell& sh, Command& root, const std::vector<std::string>& words, bool descriptions) {
  const std::string typed = words.empty() ? std::string() : words.back();
  Command* cmd = &root;
  std::vector<std::string> args;
  // Stops before the last word, which is still being typed; with no words the loop does not run.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.rfind("-", 0) == 0) {
      const size_t eq = w.find('=');
      const size_t start = w.rfind("--", 0) == 0 ? 2 : 1;
      // "--daemon-port=5" has its "=" at 13, so the name is the 11 characters from 2.
      const std::string name = w.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
      Flag* f = nullptr;
      for (Command* c = cmd; c != nullptr && f == nullptr; c = c->parent()) {
        for (const auto& fl : c->flags()) {
          // Flags of outer commands count only when persistent, as they do for the candidates
          // below.
          if ((c == cmd || fl->persistent) && (fl->name == name || fl->shorthand == name)) f = fl.get();
        }
      }
      // A flag that takes a value consumes the next word unless the value follows "=".
      std::string value;
      if (f != nullptr && f->kind != FlagKind::kBool) {
        if (eq != std::string::npos) {
          // For i + 1 to be a finished word, i + 2 must still be inside the list; the word being
          // typed is never taken as a value.
          value = w.substr(eq + 1);
        } else if (i + 2 < words.size()) {
          value = words[++i];
        }
      }
      // The request does not go through RootPreRun, so the port is set here for candidates that
      // come from the server. A value that does not parse leaves the port as it was.
      if (f != nullptr && f->name == "daemon-port") {
        int64_t port = 0;
        if (!common::ParseInt(value, 32, &port)) sh.api.SetPort(static_cast<int32_t>(port));
      }
      continue;
    }
    // After the first plain argument no subcommand is looked up, so a later word that equals a
    // command name stays an argument.
    Command* child = args.empty() ? cmd->Find(w) : nullptr;
    if (child != nullptr) {
      cmd = child;
    } else {
      args.push_back(w);
    }
  }
  std::string out;
  int directive = kDirectiveNoFileComp;
  if (typed.rfind("-", 0) == 0) {
    for (Command* c = cmd; c != nullptr; c = c->parent()) {
      for (const auto& f : c->flags()) {
        // Long names only: "-" or "--" offers all visible flags, while a shorthand such as "-n"
        // matches nothing.
        if ((c == cmd || f->persistent) && !f->hidden && ("--" + f->name).rfind(typed, 0) == 0) {
          out += "--" + f->name + (descriptions ? "\t" + f->help : "") + "\n";
        }
      }
    }
  } else if (!cmd->children().empty()) {
    // Matches the main name, not aliases: "l" offers "list".
    for (const auto& c : cmd->children()) {
      if (!c->hidden && c->Name().rfind(typed, 0) == 0) {
        out += c->Name() + (descriptions ? "\t" + c->short_text : "") + "\n";
      }
    }
  } else if (cmd->complete) {
    const common::Completion comp = cmd->complete(sh, *cmd, args, typed);
    for (const auto& c : comp.candidates) out += c + "\n";
    directive = comp.directive == common::CompDirective::kNoSpace ? kDirectiveNoSpace : kDirectiveNoFileComp;
  }
  // The directive line is written even without candidates, since the scripts take the last line
  // for it.
  return out + fmt::format(":{}\n", directive);
}

}  // namespace vorla::ctl
