// The terminal prompts on a real pseudo-terminal: vorlactl runs in a private tmux server and is driven by
// keys (arrows, space, typing, Enter) against a scripted API server. Skipped when tmux is not installed.
// Also: the terminal prompter on a stream that is not a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vlutils/terminal.h"

extern char** environ;

namespace vorla::ctl {
namespace {

namespace fs = std::filesystem;

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path != nullptr ? path : "");
  for (std::string dir; std::getline(ss, dir, ':');) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Runs a program with an argument vector; returns its exit status and its standard output. The output goes
// through a file: a daemon the program starts (the tmux server) may keep it open.
int Exec(const std::vector<std::string>& args, std::string* out = nullptr) {
  char name[] = "/tmp/vorlactl_tty_out_XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, copy[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  if (rc == 0) ::waitpid(pid, &st, 0);
  std::string text;
  char buf[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(name);
  if (rc != 0) return -1;
  if (out != nullptr) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = FindOnPath("tmux");
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed";
    dir_ = fs::temp_directory_path() / ("vorlactl_tty_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("ProgramFiles", dir_.c_str(), 1);
    socket_ = NextSocket();
    // Panes stay after their program ends, from the first one on, so the last screen can be read.
    conf_ = (dir_ / "tmux.conf").string();
    FILE* f = std::fopen(conf_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("set-option -g remain-on-exit on\n", f);
    std::fclose(f);
    const char* bin = std::getenv("VORLA_BIN");
    ctl_ = std::string(bin != nullptr ? bin : "build/bin") + "/vorlactl";
    // A process named vorla_server, so the client looks for the server on its port.
    const fs::path copy = dir_ / "vorla_server";
    fs::copy_file("/bin/sleep", copy);
    std::string path = copy.string(), secs = "60";
    char* argv[] = {path.data(), secs.data(), nullptr};
    ASSERT_EQ(posix_spawn(&server_pid_, path.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  void TearDown() override {
    if (tmux_.empty()) return;
    Tmux({"kill-server"});
    ::unlink(socket_.c_str());
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGKILL);
      ::waitpid(server_pid_, nullptr, 0);
    }
    unsetenv("ProgramFiles");
    fs::remove_all(dir_);
  }
  // A socket path never used before in this process: a tmux server still going down keeps its own.
  static std::string NextSocket() {
    static int n = 0;
    return (fs::temp_directory_path() / ("vorlactl_tmux_" + std::to_string(::getpid()) + "_" + std::to_string(++n)))
        .string();
  }
  int Tmux(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {tmux_, "-S", socket_, "-f", conf_});
    return Exec(args, out);
  }
  // Starts vorlactl with args in a fresh 200x50 window that stays after the program ends. Each call
  // gets a tmux server of its own, so a server still going down never takes the new session along.
  void Start(std::vector<std::string> args) {
    if (started_++ > 0) {
      Tmux({"kill-server"});
      ::unlink(socket_.c_str());
      socket_ = NextSocket();
    }
    args.insert(args.begin(), ctl_);
    args.insert(args.end(), {"--daemon-port", std::to_string(server_.port())});
    std::string line;
    for (const auto& a : args) line += "'" + a + "' ";  // test arguments hold no single quote
    line += "; echo \"[exit status $?]\"";
    std::vector<std::string> cmd = {"new-session", "-d", "-x", "200", "-y", "50", "--", "/bin/sh", "-c", line};
    ASSERT_EQ(Tmux(cmd), 0);
  }
  // The screen and its history: when the program ends, tmux may scroll the screen's first row into the
  // history as it writes "Pane is dead".
  std::string Screen() {
    std::string out;
    Tmux({"capture-pane", "-p", "-J", "-S", "-"}, &out);
    return out;
  }
  // Waits until the screen shows `text` (at most about 20 s); returns the screen.
  std::string WaitFor(const std::string& text) {
    std::string s;
    for (int i = 0; i < 400; ++i) {
      s = Screen();
      if (s.find(text) != std::string::npos) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "screen never showed \"" << text << "\":\n" << s;
    return s;
  }
  void Keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), "send-keys");
    ASSERT_EQ(Tmux(keys), 0);
  }
  // The program's exit status once it has ended, as the wrapping shell printed it (tmux may mark the pane
  // dead before it has reaped the program and learnt its status).
  int ExitStatus() {
    const std::string s = WaitFor("[exit status ");
    const size_t at = s.find("[exit status ");
    return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + 13);
  }

  std::string tmux_, socket_, conf_, ctl_;
  int started_ = 0;
  fs::path dir_;
  pid_t server_pid_ = 0;
  test::TestServer server_;
};

TEST_F(TerminalTest, ListsArrowsSpaceFilterAndConfirm) {
  server_.fake().on_PhysicalDriveList = [](const auto&, vlapi::PhysicalDriveListReply* rep) {
    for (uint32_t id : {0u, 1u, 2u}) {
      auto* pd = rep->add_physical_drives();
      pd->set_pd_id(id);
      pd->set_guid("nqn.pd" + std::to_string(id));
    }
    return grpc::Status::OK;
  };
  server_.fake().on_DriveGroupCreate = [](const auto&, vlapi::DriveGroupCreateReply* rep) {
    rep->set_dg_id(2);
    return grpc::Status::OK;
  };
  Start({"icreate", "dg"});
  std::string s = WaitFor("? Drive group RAID mode: [Use arrows to move, type to filter]");
  EXPECT_NE(s.find("> RAID0"), std::string::npos) << s;
  Keys({"Down", "Down", "Down"});
  WaitFor("> RAID5");
  Keys({"Enter"});
  WaitFor("? Drive group RAID mode: RAID5");
  WaitFor("> [ ]  PD ID:0");
  // Space selects PD0; typing filters the list down to PD2, which space selects too.
  Keys({"Space"});
  WaitFor("> [x]  PD ID:0");
  Keys({"-l", "pd2"});
  s = WaitFor("> [ ]  PD ID:2");
  EXPECT_EQ(s.find("PD ID:1"), std::string::npos) << s;
  Keys({"Space", "Enter"});
  WaitFor("? Create new drive group now? (y/N)");
  Keys({"y", "Enter"});
  s = WaitFor("Icreate drive group DG2 successfully.");
  EXPECT_EQ(ExitStatus(), 0);
  const auto& req = server_.fake().last_DriveGroupCreate;
  EXPECT_EQ(req.mode(), vlapi::DGM_RAID5);
  EXPECT_EQ(std::vector<uint32_t>(req.pd_ids().begin(), req.pd_ids().end()), (std::vector<uint32_t>{0, 2}));
}

TEST_F(TerminalTest, InterruptCancelsAndSecretsAreNotEchoed) {
  Start({"edit", "config", "sed", "nqn.a:1"});
  WaitFor("Enter Key: ");
  Keys({"-l", "s3cret key"});
  Keys({"Enter"});
  std::string s = WaitFor("Edit config successfully.");
  EXPECT_EQ(s.find("s3cret"), std::string::npos) << s;
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_EQ(server_.fake().last_ConfigEdit.sed_conf().key_map().at("nqn.a:1").range_key().at(0), "s3cret key");

  Start({"icreate", "dg"});
  WaitFor("? Drive group RAID mode:");
  Keys({"C-c"});
  WaitFor("Icreate drive group failed: operation canceled");
  EXPECT_EQ(ExitStatus(), 1);
  EXPECT_EQ(server_.fake().calls("DriveGroupCreate"), 0);
}

TEST(TerminalPrompterTest, NotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x\n", 2), 2);
  std::istringstream in("1\n");
  std::ostringstream out;
  TerminalPrompter p(fds[0], fds[1], std::make_unique<StreamPrompter>(in, out));
  // A secret is never read from something that is not a terminal.
  EXPECT_EQ(p.ReadSecret("Enter Key: "), std::nullopt);
  // Everything else is answered line by line.
  EXPECT_EQ(p.Select("Pick", {"a", "b"}), std::optional<size_t>(1));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vorla::ctl
