// Root command, its persistent pre-run and the first-word check.
#include "vorlactl/internal/subcmd/root/root.h"

#include <algorithm>

#include "api/api_consts.h"
#include "vorlactl/internal/subcmd/groups.h"
#include "vorlactl/internal/vllog/log.h"

namespace vorla::ctl {

namespace {

// Builds the command tree and takes one command line through it. RunVorlactl first has
// CheckFirstArg compare the first word with the root's commands, then answers completion requests
// from the raw words, and hands the rest to Execute. The flags shared by all commands live on the
// root, where RootPreRun reads the log level and daemon port; the post-run hook closes the API
// client.
const char* kRootLong =
    "Welcome to Ostrana Management Tool\nExample of creating a RAID5 virtual drive from 3 NVMe drive:\n\n"
    "  # Create physical drives from each NVMe drive:\n    vorlactl icreate pd\n\n"
    "  # Create a RAID5 drive group:\n    vorlactl create dg RAID5 0-2\n\n"
    "  # Create virtual drive on drive group:\n    vorlactl create vd 0\n\n"
    "  # List virtual drive information to find the corresponding device path:\n    vorlactl list vd\n";

// Levels, the command line in the log file, the daemon port.
Error RootPreRun(Shell& sh, Command& cmd) {
  // `cmd` may be a subcommand, but these flags are declared on the root, so they are read there.
  Command& root = cmd.Root();
  const bool verbosity = root.GetBool("verbosity");
  // A debug build raises the second level even without the flag.
  vllog::SetLevels(verbosity, verbosity || sh.build_mode == "debug");
  std::string line;
  for (const auto& w : sh.argv) line += (line.empty() ? "" : " ") + w;
  vllog::FileInfof(line);
  if (sh.api.SetPort(root.GetInt32("daemon-port")) != 0) {
    // Ends the run at once with code 1; the status line only, also with format "json".
    PrintGeneralError(sh.output, cmd.Id(), "Invalid VORLA daemon port");
    return Error::Coded(kCodeCanceled, "Invalid VORLA daemon port");
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> NewRootCmd() {
  auto root = std::make_unique<Command>("vorlactl", "", kRootLong);
  // Persistent flags are also accepted by the subcommands, as the lookup in CompleteWords shows.
  root->AddBool("verbosity", "", "output verbosity").persistent = true;
  root->AddString("format", "", "default", "output format <default|json>").persistent = true;
  root->AddInt32("daemon-port", "", kDefaultApiPort, "VORLA Daemon Port").persistent = true;
  root->persistent_pre_run = RootPreRun;
  root->persistent_post_run = [](Shell& sh, Command&) {
    sh.api.Close();
    return Error();
  };
  root->run = [](Shell& sh, Command& cmd) {
    *sh.output.out << HelpText(cmd.Root(), cmd);
    return Error();
  };
  for (GroupFactory make : CommandGroups()) root->Add(make());
  root->Add(NewVersionCmd());
  root->Add(NewCompletionCmd());
  // Both request words must be in the tree, or CheckFirstArg would refuse the calls of the
  // completion scripts.
  root->Add(NewCompleteRequestCmd(true));
  root->Add(NewCompleteRequestCmd(false));
  return root;
}

bool CheckFirstArg(Shell& sh, Command& root, const std::vector<std::string>& argv) {
  // Without a first word the root command itself runs and prints the help.
  if (argv.size() < 2) return true;
  std::vector<std::string> names;
  for (const auto& c : root.children()) {
    names.push_back(c->Name());
    names.insert(names.end(), c->aliases.begin(), c->aliases.end());
  }
  std::sort(names.begin(), names.end());
  if (std::find(names.begin(), names.end(), argv[1]) != names.end()) return true;
  *sh.output.out << "Unknown command " << argv[1] << "\n";
  // Flushing here puts the message ahead of the usage when both streams share a terminal.
  sh.output.out->flush();
  *sh.output.err << HelpText(root, root);
  sh.output.err->flush();
  return false;
}

int RunVorlactl(Shell& sh, const std::vector<std::string>& argv) {
  auto root = NewRootCmd();
  if (!CheckFirstArg(sh, *root, argv)) {
    vllog::Free();
    // A refused first word still exits with 0; callers can tell it from success by the output
    // only.
    return 0;
  }
  if (argv.size() >= 2 && (argv[1] == "__complete" || argv[1] == "__completeNoDesc")) {
    // Completion requests carry the partial command line as words; the parser must not read them as flags.
    const std::vector<std::string> words(argv.begin() + 2, argv.end());
    sh.argv = argv;
    *sh.output.out << CompleteWords(sh, *root, words, argv[1] == "__complete");
    return 0;
  }
  return Execute(sh, *root, argv);
}

}  // namespace vorla::ctl
