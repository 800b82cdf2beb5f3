// Command-line parsing with CLI11 and the fixed order of a command's steps.
#include "vorlactl/internal/vlutils/shell.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vorlactl/internal/vlutils/terminal.h"
#include "vorlactl/pkg/common/exec.h"
#include "vorlactl/pkg/common/ids.h"

namespace vorla::ctl {

Shell::Shell()
    : in(&std::cin),
      prompter(std::make_unique<TerminalPrompter>(STDIN_FILENO, STDOUT_FILENO,
                                                  std::make_unique<StreamPrompter>(std::cin, std::cout))) {
  output.out = &std::cout;
  output.err = &std::cerr;
  run_program = common::RunProgram;
}

namespace {

std::string FlagNames(const Flag& f) {
  std::string names;
  if (!f.shorthand.empty()) names = "-" + f.shorthand + ",";
  return names + "--" + f.name;
}

// The root's persistent flags, which every command takes after its words.
std::string GlobalFlags(const Command& c) {
  const Command* root = &c;
  while (root->parent() != nullptr) root = root->parent();
  std::string s;
  for (const auto& f : root->flags()) {
    if (!f->persistent || f->hidden) continue;
    std::string names = "--" + f->name;
    if (f->kind == FlagKind::kInt32) names += " INT32";
    if (f->kind == FlagKind::kString) names += " TEXT";
    if (f->kind != FlagKind::kBool && !f->default_text.empty()) names += "=" + f->default_text;
    names.resize(std::max<size_t>(names.size() + 1, 28), ' ');
    s += "  " + names + f->help + "\n";
  }
  return s;
}

std::string HelpFooter(const Command& c) {
  std::string s;
  if (c.parent() != nullptr) {
    const std::string global = GlobalFlags(c);
    if (!global.empty()) s += "Global flags (after the command words):\n" + global + "\n";
  }
  if (!c.aliases.empty()) {
    s += "Aliases:\n  " + c.Name();
    for (const auto& a : c.aliases) s += ", " + a;
    s += "\n";
  }
  if (!c.example.empty()) s += (s.empty() ? "" : "\n") + std::string("Examples:\n") + c.example + "\n";
  return s;
}

std::string CommandPath(const Command& c) {
  return c.parent() != nullptr ? CommandPath(*c.parent()) + " " + c.Name() : c.Name();
}

// Help layout: the command's long text on top, its whole path in the usage line; the listing of
// subcommands shows their short texts (the CLI11 descriptions).
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(const std::map<CLI::App*, Command*>* cmds) : cmds_(cmds) {}
  std::string make_description(const CLI::App* app) const override {
    const Command* c = Find(app);
    if (c == nullptr) return CLI::Formatter::make_description(app);
    const std::string text = c->long_text.empty() ? c->short_text : c->long_text;
    return text.empty() ? std::string() : text + (text.back() == '\n' ? "" : "\n");
  }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    const Command* c = Find(app);
    if (c != nullptr && c->parent() == nullptr) {
      // Flags, the global ones too, are taken only after the command words.
      return "Usage: " + c->Name() + " <command> [<subcommand>] [arguments] [flags]\n\n" +
             "Flags follow the command words, for example: " + c->Name() + " list dg --format json\n" +
             "Help on a command: " + c->Name() + " <command> [<subcommand>] --help\n";
    }
    return CLI::Formatter::make_usage(app, c != nullptr ? CommandPath(*c) : name);
  }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string s = CLI::Formatter::make_help(app, name, mode);
    const Command* c = Find(app);
    const std::string head = "\nOptions:\n";
    const size_t at = s.find(head);
    if (c != nullptr && c->parent() == nullptr && at != std::string::npos) {
      s.replace(at, head.size(), "\nGlobal flags (after the command words):\n");
    }
    return s;
  }

 private:
  const Command* Find(const CLI::App* app) const {
    auto it = cmds_->find(const_cast<CLI::App*>(app));
    return it != cmds_->end() ? it->second : nullptr;
  }
  const std::map<CLI::App*, Command*>* cmds_;
};

// The CLI11 application tree built from the command tree; flags and arguments are bound to the commands.
class Parser {
 public:
  // With `path`, only the commands on it (and every child of its last command) are built, so a positional
  // argument that happens to equal a command name elsewhere in the tree stays a positional argument.
  explicit Parser(Command& root, const std::vector<Command*>* path = nullptr)
      : app_(std::make_unique<CLI::App>(root.short_text, root.Name())), path_(path) {
    app_->formatter(std::make_shared<HelpFormatter>(&cmds_));
    Build(root, app_.get());
  }

  CLI::App& app() { return *app_; }
  Command* CommandOf(CLI::App* a) { return cmds_.count(a) ? cmds_[a] : nullptr; }
  CLI::App* AppOf(Command* c) { return apps_.count(c) ? apps_[c] : nullptr; }

  // The deepest command the parser selected.
  Command* Deepest() {
    CLI::App* a = app_.get();
    while (true) {
      auto subs = a->get_subcommands();
      if (subs.empty()) break;
      a = subs.front();
    }
    return CommandOf(a);
  }

  void MarkChanged() {
    for (auto& [flag, opt] : opts_) flag->changed = opt->count() > 0;
  }

 private:
  void Build(Command& c, CLI::App* a) {
    cmds_[a] = &c;
    apps_[&c] = a;
    a->footer(HelpFooter(c));
    for (auto& f : c.flags()) Bind(*f, a);
    if (c.children().empty() && c.parent() != nullptr) {
      a->add_option("args", c.args, "arguments")->group("");
    }
    // The help listing sorts commands by name.
    std::vector<Command*> kids;
    for (auto& k : c.children()) {
      if (OnPath(c, *k)) kids.push_back(k.get());
    }
    std::sort(kids.begin(), kids.end(), [](Command* x, Command* y) { return x->Name() < y->Name(); });
    for (Command* k : kids) {
      CLI::App* sub = a->add_subcommand(k->Name(), k->short_text);
      for (const auto& alias : k->aliases) sub->alias(alias);
      sub->fallthrough();
      if (k->hidden) sub->group("");
      Build(*k, sub);
    }
  }

  void Bind(Flag& f, CLI::App* a) {
    CLI::Option* o = nullptr;
    switch (f.kind) {
      case FlagKind::kBool:
        o = a->add_flag(FlagNames(f), f.boolean, f.help);
        break;
      case FlagKind::kInt32:
      case FlagKind::kString:
        o = a->add_option(FlagNames(f), f.text, f.help)->default_str(f.default_text);
        o->type_name(f.kind == FlagKind::kInt32 ? "INT32" : "TEXT");
        break;
      case FlagKind::kStringList:
        o = a->add_option(FlagNames(f), f.list, f.help)->delimiter(',')->allow_extra_args(false);
        break;
    }
    if (f.hidden) o->group("");
    opts_[&f] = o;
  }

  // Whether `child` of `c` is built: always without a path; else when c is the path's last command (or the
  // root of an empty path), or the child is the next command on the path.
  bool OnPath(const Command& c, const Command& child) const {
    if (path_ == nullptr) return true;
    const auto& p = *path_;
    if (c.parent() == nullptr) return p.empty() || p.front() == &child;
    auto it = std::find(p.begin(), p.end(), &c);
    if (it == p.end()) return false;
    return std::next(it) == p.end() || *std::next(it) == &child;
  }

  std::unique_ptr<CLI::App> app_;
  const std::vector<Command*>* path_;
  std::map<CLI::App*, Command*> cmds_;
  std::map<Command*, CLI::App*> apps_;
  std::map<Flag*, CLI::Option*> opts_;
};

// Flag errors: code 3 with the parser's text; for an integer value of the command's own flag the text is
// cut before its first ":" (the parse detail goes, the words naming the value and the flag stay).
Error FlagParseError(Shell& sh, Command& cmd, std::string text, bool own_int_flag) {
  if (own_int_flag) text = text.substr(0, text.find(':'));
  Error err = Error::Coded(kCodeSyntax, text);
  OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

// Converts the integer flags of the command and its ancestors; the first bad value is a flag error.
Error ConvertIntFlags(Shell& sh, Command& cmd) {
  for (Command* c = &cmd; c != nullptr; c = c->parent()) {
    for (auto& f : c->flags()) {
      if (f->kind != FlagKind::kInt32 || (c != &cmd && !f->persistent)) continue;
      int64_t v = 0;
      if (auto err = common::ParseInt(f->text, 32, &v)) {
        const std::string names = f->shorthand.empty() ? "--" + f->name : "-" + f->shorthand + ", --" + f->name;
        return FlagParseError(sh, cmd, fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", f->text, names, *err),
                              c == &cmd);
      }
      f->int32 = static_cast<int32_t>(v);
    }
  }
  return {};
}

int ExitCode(Shell& sh, Parser& p, Command& cmd, const Error& err) {
  if (!err) return 0;
  if (err.code() == kCodeSyntax) {
    CLI::App* a = p.AppOf(&cmd);
    *sh.output.err << (a != nullptr ? a->help() : std::string());
    sh.output.err->flush();
  }
  return static_cast<int>(err.code());
}

void SyncFormat(Shell& sh, Command& root) {
  if (Flag* f = root.FindFlag("format")) sh.output.format = f->text;
}

// The commands a command line names, root excluded: the leading words that are command names or aliases,
// flags (and the values of flags that take one) skipped; the first other word ends the walk (and is put in
// stop_word).
std::vector<Command*> SelectedPath(Command& root, const std::vector<std::string>& words,
                                   std::string* stop_word = nullptr) {
  std::vector<Command*> path;
  Command* cur = &root;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() > 1 && w[0] == '-') {
      if (w.find('=') != std::string::npos) continue;
      Flag* f = nullptr;
      if (w.rfind("--", 0) == 0) {
        f = cur->FindFlag(w.substr(2));
      } else if (w.size() == 2) {
        for (Command* c = cur; c != nullptr && f == nullptr; c = c->parent()) {
          for (auto& fl : c->flags()) {
            if (fl->shorthand == w.substr(1) && (c == cur || fl->persistent)) f = fl.get();
          }
        }
      }
      if (f != nullptr && f->kind != FlagKind::kBool) ++i;
      continue;
    }
    Command* next = cur->Find(w);
    if (next == nullptr) {
      if (stop_word != nullptr) *stop_word = w;
      break;
    }
    path.push_back(next);
    cur = next;
  }
  return path;
}

}  // namespace

std::string HelpText(Command& root, Command& cmd) {
  Parser p(root);
  CLI::App* a = p.AppOf(&cmd);
  return a != nullptr ? a->help() : std::string();
}

int Execute(Shell& sh, Command& root, const std::vector<std::string>& argv) {
  sh.argv = argv;
  const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::string stop_word;  // the first word that names no command, if any
  const std::vector<Command*> path = SelectedPath(root, words, &stop_word);
  Parser p(root, &path);
  std::vector<std::string> rev = words;
  std::reverse(rev.begin(), rev.end());
  Command* cmd = &root;
  try {
    p.app().parse(rev);
    cmd = p.Deepest();
  } catch (const CLI::CallForHelp&) {
    cmd = p.Deepest();
    *sh.output.out << p.AppOf(cmd)->help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    *sh.output.out << p.app().help();
    return 0;
  } catch (const CLI::ParseError& e) {
    p.MarkChanged();
    SyncFormat(sh, root);
    cmd = p.Deepest();
    // An unknown word after a group is a syntax error; the group's usage follows.
    if (!cmd->children().empty() && dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      Error err = SyntaxError("Unknown subcommand {}", stop_word);
      OutputCommandResult(sh.output, cmd->Id(), err);
      return ExitCode(sh, p, *cmd, err);
    }
    return ExitCode(sh, p, *cmd, FlagParseError(sh, *cmd, e.what(), false));
  }
  p.MarkChanged();
  SyncFormat(sh, root);
  if (Error err = ConvertIntFlags(sh, *cmd)) return ExitCode(sh, p, *cmd, err);

  // A group named without a subcommand shows its help.
  if (!cmd->children().empty() && !cmd->run) {
    *sh.output.out << p.AppOf(cmd)->help();
    return 0;
  }
  if (cmd->args_valid && !cmd->args_valid(cmd->args)) return static_cast<int>(kCodeNoStatus);

  Step pre;
  for (Command* c = cmd; c != nullptr && !pre; c = c->parent()) pre = c->persistent_pre_run;
  const Step steps[] = {pre, cmd->pre_run, cmd->run, root.persistent_post_run};
  for (const Step& step : steps) {
    if (!step) continue;
    if (Error err = step(sh, *cmd)) return ExitCode(sh, p, *cmd, err);
  }
  return 0;
}

}  // namespace vorla::ctl
