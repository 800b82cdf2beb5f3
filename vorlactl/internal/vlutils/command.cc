// Command tree.
#include "vorlactl/internal/vlutils/command.h"

namespace vorla::ctl {

// Holds the command tree and the flags of its commands. Parents own their children and flags
// through unique_ptr, while a child keeps a plain pointer back to its parent, set by Add. Root, Id
// and FindFlag follow those back pointers, and the typed getters all go through FindFlag.
Command::Command(std::string u, std::string s, std::string l)
    : use(std::move(u)), short_text(std::move(s)), long_text(std::move(l)) {}

Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  // The child lives on the heap, so this reference stays valid when later additions make the
  // vector grow.
  return *children_.back();
}

Flag& Command::AddFlag(std::unique_ptr<Flag> f) {
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& Command::AddBool(std::string name, std::string shorthand, std::string help, bool def) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->help = std::move(help);
  f->kind = FlagKind::kBool;
  f->default_text = def ? "true" : "false";
  f->boolean = def;
  return AddFlag(std::move(f));
}

Flag& Command::AddInt32(std::string name, std::string shorthand, int32_t def, std::string help) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->help = std::move(help);
  f->kind = FlagKind::kInt32;
  f->default_text = std::to_string(def);
  f->int32 = def;
  // The text form is filled as well, so GetString also returns the default of an integer flag.
  f->text = f->default_text;
  return AddFlag(std::move(f));
}

Flag& Command::AddString(std::string name, std::string shorthand, std::string def, std::string help) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->help = std::move(help);
  f->kind = FlagKind::kString;
  // Copied here because the next line moves def away.
  f->default_text = def;
  f->text = std::move(def);
  return AddFlag(std::move(f));
}

Flag& Command::AddStringList(std::string name, std::string shorthand, std::string help) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->help = std::move(help);
  f->kind = FlagKind::kStringList;
  return AddFlag(std::move(f));
}

// Without a blank, find returns npos and substr yields the whole usage text: "list [flags]" and
// "list" both give "list".
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

// The root has no parent, so the first part of its id is empty.
CommandId Command::Id() const { return {parent_ != nullptr ? parent_->Name() : std::string(), Name()}; }

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Looks at direct children in the order added, name and aliases together, so an earlier child's
// alias wins over a later child's name.
Command* Command::Find(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
    for (const auto& a : c->aliases) {
      if (a == name) return c.get();
    }
  }
  return nullptr;
}

// The command's own flags match whether persistent or not; ancestors offer just their persistent
// ones. The search goes upwards, so the nearest definition hides one of the same name higher up.
Flag* Command::FindFlag(const std::string& name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (auto& f : c->flags_) {
      if (f->persistent && f->name == name) return f.get();
    }
  }
  return nullptr;
}

// An unknown name reads as false, so a misspelt flag name raises no error; the other getters
// likewise return zero or empty values.
bool Command::GetBool(const std::string& name) {
  Flag* f = FindFlag(name);
  return f != nullptr && f->boolean;
}

int32_t Command::GetInt32(const std::string& name) {
  Flag* f = FindFlag(name);
  return f != nullptr ? f->int32 : 0;
}

std::string Command::GetString(const std::string& name) {
  Flag* f = FindFlag(name);
  return f != nullptr ? f->text : std::string();
}

std::vector<std::string> Command::GetStringList(const std::string& name) {
  Flag* f = FindFlag(name);
  return f != nullptr ? f->list : std::vector<std::string>();
}

bool Command::Changed(const std::string& name) {
  Flag* f = FindFlag(name);
  return f != nullptr && f->changed;
}

std::string Examples(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string s;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Separates entries with a blank line and leaves none at the end.
    if (i) s += "\n\n";
    s += "  # " + entries[i].first + "\n    " + entries[i].second;
  }
  return s;
}

}  // namespace vorla::ctl
