// vorla_simd and vorla_simctl as real processes: the default machine, the console's commands and exit
// codes, the server's control requests over the socket, and a clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control_device.h"
#include "platform/phys_mem.h"
#include "sim/common/base64.h"
#include "sim/storport/group_responder.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/led/ipmi.h"
#include "vorlaserver/led/led_conf_tree.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/os/kdriver_dma.h"
#include "vorlaserver/os/kdriver_ioctl.h"
#include "vorlaserver/os/miniport_service.h"
#include "vorlaserver/os/vorla_handle.h"
#include "wire/kern_dma_pool.h"
#include "wire/miniport_records.h"

// The tests start the simulated machine's daemon, send it console commands as separate processes
// and also call the server's control functions from this process. Both sides meet in the daemon
// named by VORLA_SIM, so what one side does is checked from the other: a fault added on the
// console makes a request fail here, and a unit created here answers console reads. The console
// exits with 0 for success, 1 for a command that was refused, 2 for wrong usage and 3 when no
// machine runs. SetUp must set the variable before either side connects, and TearDown stops a
// daemon that a test left running.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Without VORLA_BIN the programs are looked for in the current directory.
std::string bin(const std::string& name) {
  const char* d = std::getenv("VORLA_BIN");
  return std::string(d ? d : ".") + "/" + name;
}

// exit_code stays -1 when the program could not be started, and is -1 too when a signal ended it.
struct Result {
  int exit_code = -1;
  std::string out, err;
};

// Runs a program with arguments (no shell), feeds it input on standard input and collects its output.
Result run(const std::vector<std::string>& args, const std::string& input = "") {
  // In each pair, index 0 is the end to read from and index 1 the end to write to.
  int out_pipe[2], err_pipe[2], in_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  EXPECT_EQ(pipe(in_pipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // The child inherits these three parent ends. If it kept the write end of its own standard
  // input, it would never see the end of that input.
  posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  Result r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  // This process must drop its copies of the child's ends; while it held a write end, the reads
  // below would never reach the end of the output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The three pipes are served at the same time, input and errors by threads and output by this
  // one. A pipe holds a limited amount, so serving them in turn could leave both processes waiting
  // for each other.
  std::thread feed([&] {
    for (size_t off = 0; off < input.size();) {
      ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      // write may take just part of the data, so the loop goes on from where it stopped.
      off += static_cast<size_t>(n);
    }
    // Closing the pipe is what tells the child that its input is complete.
    close(in_pipe[1]);
  });
  // Reads until the other side has closed or an error occurs, then closes fd, which it owns from
  // the call on.
  auto drain = [](int fd, std::string& s) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
  };
  std::thread t([&] { drain(err_pipe[0], r.err); });
  drain(out_pipe[0], r.out);
  t.join();
  feed.join();
  int st = 0;
  // The wait comes after the pipes are drained; waiting first could hang on a child blocked by a
  // full pipe.
  waitpid(pid, &st, 0);
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class SimdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own per test: the control-device client keeps its connection per state folder.
    static int n = 0;
    // The pid separates test processes running side by side, the counter the tests within one
    // process.
    dir_ = fs::temp_directory_path() / ("vorla_simd_" + std::to_string(getpid()) + "_" + std::to_string(++n));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("VORLA_SIM", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Does nothing when the test has stopped the daemon already, because pid_ is 0 by then.
    stop_daemon();
    fs::remove_all(dir_);
  }
  // True once the control socket exists, false when the daemon cannot be started or has made no
  // socket after 300 pauses of 50 ms, 15 seconds.
  bool start_daemon() {
    // posix_spawn takes arguments as char*, so the strings are named variables that argv can point
    // into.
    std::string prog = bin("vorla_simd");
    std::string flag = "--dir";
    std::string d = dir_.string();
    char* argv[] = {prog.data(), flag.data(), d.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "simd.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ) != 0) return false;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 300; ++i) {
      if (fs::exists(dir_ / "control.sock")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Gives the daemon's exit code, or -1 when none runs or a signal ended it. A 0 therefore shows
  // that the daemon handled SIGTERM and left by itself.
  int stop_daemon() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    // Forgetting the pid keeps TearDown from signalling a number that may belong to another
    // process by then.
    pid_ = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  Result ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), bin("vorla_simctl"));
    return run(args, input);
  }

  fs::path dir_;
  pid_t pid_ = 0;
};

TEST_F(SimdTest, ConsoleSaysSoWhenTheMachineIsNotRunning) {
  Result r = ctl({"list"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("the simulated machine is not running"), std::string::npos) << r.err;
  r = ctl({"frobnicate"});
  // No machine runs here either, yet the code is 2 and not 3: the command word is checked before
  // the connection.
  EXPECT_EQ(r.exit_code, 2);
}

// The per-drive I/O counters as the console prints them: every NVMe drive, as a table or as JSON, counting
// from zero on a machine nothing has used (what they count is checked with the kernels running).
TEST_F(SimdTest, StatsListEveryNvmeDrivesCounters) {
  ASSERT_TRUE(start_daemon());
  Result r = ctl({"stats", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  const auto list = nlohmann::json::parse(ctl({"list", "--json"}).out);
  size_t nvme = 0;
  // The comparison counts as 1 for an NVMe drive and 0 for another kind, which the statistics
  // leave out.
  for (const auto& d : list["drives"]) nvme += d["kind"] == "nvme";
  ASSERT_EQ(j["drives"].size(), nvme);
  EXPECT_EQ(j["drives"][0]["name"], "nvme0");
  for (const char* k :
       {"reads", "blocks_read", "blocks_discarded", "writes", "blocks_written", "flushes", "block_size"}) {
    EXPECT_TRUE(j["drives"][0].contains(k)) << k;
  }
  EXPECT_EQ(j["drives"][0]["blocks_written"], 0);
  // Resetting prints the table as well, so the output can be checked from the same call.
  r = ctl({"stats", "--reset"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // rfind with position 0 can match at the very start alone, so this checks that the output begins
  // with the header.
  EXPECT_EQ(r.out.rfind("NAME", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("BLOCKS_WRITTEN"), std::string::npos) << r.out;
  // The newline and the space pin the match to a row's whole first column.
  EXPECT_NE(r.out.find("\nnvme0 "), std::string::npos) << r.out;
  EXPECT_EQ(stop_daemon(), 0);
  EXPECT_EQ(ctl({"stats"}).exit_code, 3);
}

TEST_F(SimdTest, DefaultMachineConsoleAndServerRequests) {
  ASSERT_TRUE(start_daemon());
  // SetUp left the folder empty, so the daemon wrote this description of the default machine
  // itself.
  EXPECT_TRUE(fs::exists(dir_ / "machine.yaml"));
  Result r = ctl({"list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["drives"].size(), 8u);
  EXPECT_EQ(j["drives"][0]["name"], "nvme0");
  EXPECT_EQ(j["drives"][0]["state"], "present");
  r = ctl({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("nvme5"), std::string::npos);

  EXPECT_EQ(ctl({"unplug", "nvme2"}).exit_code, 0);
  // Removing a drive twice is refused and not ignored, so scripts can tell the two apart by the
  // exit code.
  r = ctl({"unplug", "nvme2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("already removed"), std::string::npos);
  // The flag is accepted before the command as well as after it.
  j = nlohmann::json::parse(ctl({"--json", "list"}).out);
  EXPECT_EQ(j["drives"][2]["state"], "removed");
  EXPECT_EQ(ctl({"plug", "nvme2"}).exit_code, 0);
  EXPECT_EQ(ctl({"slow", "nvme1", "5"}).exit_code, 0);
  EXPECT_EQ(ctl({"fail", "nope"}).exit_code, 1);
  r = ctl({"fault", "add", "bogus=1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unknown rule word"), std::string::npos);
  // The rule stays in the daemon and acts on the request made further down, until the faults are
  // cleared.
  EXPECT_EQ(ctl({"fault", "add", "ioctl=IOCTL_GET_DRIVER_VERSION", "error=50"}).exit_code, 0);

  // The server's requests reach the daemon over its socket.
  auto h = vorla::open_kernel_interface();
  ASSERT_TRUE(h);
  EXPECT_EQ(vorla::ioctl_get_cpu_nr(h), 4);
  std::string v;
  // The client turns the injected device error 50 into its own -5, while the journal below keeps
  // the 50.
  EXPECT_EQ(vorla::ioctl_get_driver_version(h, v), -5);
  EXPECT_EQ(ctl({"fault", "clear"}).exit_code, 0);
  EXPECT_EQ(vorla::ioctl_get_driver_version(h, v), 0);
  EXPECT_EQ(v, "1.0.0.1");

  r = ctl({"journal", "--json"});
  ASSERT_EQ(r.exit_code, 0);
  j = nlohmann::json::parse(r.out);
  ASSERT_GE(j["journal"].size(), 3u);
  // The journal starts with the oldest request: the CPU count at 0, the failed version request at
  // 1, its successful repeat at 2.
  EXPECT_EQ(j["journal"][1]["name"], "IOCTL_GET_DRIVER_VERSION");
  EXPECT_EQ(j["journal"][1]["error"], 50);

  EXPECT_EQ(stop_daemon(), 0);
  // A stopped daemon removes its socket. start_daemon takes the socket for readiness, so a
  // leftover one would mislead it.
  EXPECT_FALSE(fs::exists(dir_ / "control.sock"));
  EXPECT_EQ(ctl({"list"}).exit_code, 3);
}

// The virtual-disk miniport in the running machine: a group and a virtual drive created with the server's
// service requests, then the console's lun commands through the unit. The group's GPU side is a stand-in
// in this process over the shared physical memory.
TEST_F(SimdTest, LunCommandsReadWriteAndFlushThroughTheMiniport) {
  ASSERT_TRUE(start_daemon());
  Result r = ctl({"lun", "list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(nlohmann::json::parse(r.out)["luns"].empty());

  auto h = vorla::open_kernel_interface();
  ASSERT_TRUE(h);
  vorla::DgCreateRequest dg{1u << 16, 1, {}};
  ASSERT_EQ(vorla::ioctl_dg_create(h, &dg), 0);
  vorla::KernDmaPool pool{};
  auto pre = std::make_unique<vorla::PreallocMemRecord>();
  // The two records describe the memory that the driver shares, and the responder needs both to
  // find the group's data in it.
  ASSERT_EQ(vorla::ioctl_get_dma_pool(h, &pool), 0);
  ASSERT_EQ(vorla::ioctl_get_prealloc_mem(h, pre.get()), 0);
  auto pm = vorla::platform::phys_mem();
  ASSERT_TRUE(pm);
  vorla::sim::GroupResponder gpu(pm, *pre, vorla::kern_va_delta(pool), 4);
  // The responder must be serving group 1 before the first write, since it is what answers the
  // group's I/O.
  gpu.serve(1);
  gpu.start();
  auto vd = std::make_unique<vorla::VdCreateRecord>();
  vd->start_block = 0;
  // The unit's blocks run from 0 to 2047, which the read past the end below relies on.
  vd->block_count = 2048;
  vd->dg_id = 1;
  vd->vd_id = 2;
  vd->direct_read = 1;
  std::string nqn = "nqn.2026-01.com.ostrana:dg1vd2";
  std::memcpy(vd->nqn, nqn.data(), nqn.size());
  // NVMe text fields are padded with blanks and carry no terminator.
  std::memset(vd->model, ' ', sizeof vd->model);
  std::memset(vd->serial, ' ', sizeof vd->serial);
  std::memset(vd->fw_rev, ' ', sizeof vd->fw_rev);
  vd->transfer_shift = 5;
  vd->redundant = 1;
  ASSERT_EQ(vorla::ioctl_vd_create(h, vd.get()), 0);

  r = ctl({"lun", "list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["luns"].size(), 1u);
  // The unit's address follows from the ids given above: the group, 1, is the target and the
  // virtual drive, 2, the lun.
  EXPECT_EQ(j["luns"][0]["target"], 1);
  EXPECT_EQ(j["luns"][0]["lun"], 2);
  EXPECT_EQ(j["luns"][0]["group"], 1);
  EXPECT_EQ(j["luns"][0]["virtual_drive"], 2);
  EXPECT_EQ(j["luns"][0]["blocks"], 2048);
  r = ctl({"lun", "list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("TARGET"), std::string::npos);
  EXPECT_NE(r.out.find(nqn), std::string::npos);

  std::string data(2 * 4096, '\0');
  // Byte 0 is 1, byte 1 is 14, and byte 20 is 261, which wraps to 5. As 13 is odd, every 256 bytes
  // take each value once, zero and newline included, so the console has to pass raw bytes
  // unchanged.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
  // The command names target, lun and first block; the length comes from the input, here 8192
  // bytes for blocks 5 and 6.
  r = ctl({"write", "1", "2", "5"}, data);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = ctl({"read", "1", "2", "5", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Comparing inside EXPECT_TRUE keeps 8 KiB of raw bytes out of a failure message.
  EXPECT_TRUE(r.out == data);
  r = ctl({"flush", "1", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<uint8_t> first(data.begin(), data.begin() + 4096);
  // Looks in the responder's own storage, so the data is known to have reached the group. The
  // drive starts at block 0, which makes its block 5 the group's block 5 too.
  EXPECT_EQ(gpu.block(1, 5), first);
  r = ctl({"read", "1", "2", "5", "1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<uint8_t> decoded;
  // JSON strings cannot hold arbitrary bytes, so the data travels as base64.
  ASSERT_TRUE(vorla::sim::base64_decode(nlohmann::json::parse(r.out)["data"], decoded));
  EXPECT_EQ(decoded, first);

  // The rows tell requests that were refused, code 1, from a command line with too few arguments,
  // code 2. Block 2047 exists but 2048 does not, so reading two blocks from there fails, and "abc"
  // is 3 bytes where a block has 4096.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"read", "1", "2", "2047", "2"}, "", 1, "SCSI status 0x02"},  // past the end: CHECK CONDITION
      {{"read", "3", "0", "0", "1"}, "", 1, "no logical unit at target 3 lun 0"},
      {{"write", "1", "2", "0"}, "abc", 1, "not whole blocks"},
      {{"write", "1", "2", "0"}, "", 1, "a write carries 1 to"},
      {{"flush", "0", "0"}, "", 1, "no logical unit at target 0 lun 0"},
      {{"read", "1", "2"}, "", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    r = ctl(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  r = ctl({"read", "1", "2", "2047", "2"});
  EXPECT_NE(r.err.find("SRB status 0x"), std::string::npos) << r.err;

  // The responder stops first, while the machine it works for still runs.
  gpu.stop();
  EXPECT_EQ(stop_daemon(), 0);
  EXPECT_EQ(ctl({"lun", "list"}).exit_code, 3);
  EXPECT_EQ(ctl({"read", "1", "2", "0", "1"}).exit_code, 3);
  EXPECT_EQ(ctl({"flush", "1", "2"}).exit_code, 3);
}

// The bays' indicators and the management controller as the console shows them, driven by the server's LED
// manager over the machine's socket with the installed default LED configuration.
TEST_F(SimdTest, LedAndBmcConsoleCommands) {
  ASSERT_TRUE(start_daemon());
  // The LED code runs in this process, so its configuration tree goes to the test's own folder. It
  // must be installed before the manager loads it.
  setenv("ProgramFiles", (dir_ / "pf").c_str(), 1);
  fs::create_directories(dir_ / "pf" / "Ostrana");
  ASSERT_EQ(vorla::install_led_conf_tree(), 0);
  auto h = vorla::open_kernel_interface();
  ASSERT_TRUE(h);
  {
    // The manager lives in this block alone, because the check after it looks at the lights once
    // the manager is gone.
    vorla::VorlaLedManager mgr(h);
    vlapi::LedConfig conf;
    ASSERT_EQ(mgr.load_led_config(conf), 0);
    ASSERT_EQ(mgr.set_config(conf), 0);
    vorla::PdLedTarget t;
    // The bay and the drive in it have separate addresses; the console lists lights by the bay's,
    // 0000:00:03.0.
    t.slot_bdf = vorla::make_pci_address(0, 0, 3, 0);  // nvme1's bay, slot 2
    t.dev_bdf = vorla::make_pci_address(0, 0x11, 0, 0);
    t.state = vlapi::PDS_FAILED;
    mgr.update_pd_led(t);

    Result r = ctl({"led", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["slots"].size(), 6u);
    EXPECT_EQ(j["slots"][1]["address"], "0000:00:03.0");
    EXPECT_EQ(j["slots"][1]["slot"], 2);
    EXPECT_EQ(j["slots"][1]["power"], "off");
    EXPECT_EQ(j["slots"][1]["attention"], "on");
    // The neighbouring bay stays dark, so the update reached the addressed one alone.
    EXPECT_EQ(j["slots"][0]["attention"], "off");
    ASSERT_FALSE(j["changes"].empty());
    // The changes are a history with the newest entry last.
    EXPECT_EQ(j["changes"].back()["address"], "0000:00:03.0");
    EXPECT_EQ(j["changes"].back()["attention"], "on");
    EXPECT_GT(j["changes"].back()["time_ms"].get<int64_t>(), 0);
    r = ctl({"led"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("SLOT PORT"), std::string::npos);
    EXPECT_NE(r.out.find("0000:00:03.0      2 off    on"), std::string::npos) << r.out;
  }
  EXPECT_EQ(nlohmann::json::parse(ctl({"led", "--json"}).out)["slots"][1]["attention"], "off");  // back to normal

  // One string carries two requests joined by "&&", and the second does without the program name.
  // In each, the first byte is the network function, the second the command and the rest data, so
  // the second request sends 00dd0200.
  EXPECT_EQ(vorla::ipmi_exec_raw_commands("ipmitool raw 0x06 0x01 && raw 0x06 0x59 0x00 0xdd 0x02 0x00"), 0);
  Result r = ctl({"bmc", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_TRUE(j["present"].get<bool>());
  ASSERT_EQ(j["requests"].size(), 2u);
  EXPECT_EQ(j["requests"][1]["netfn"], 6);
  EXPECT_EQ(j["requests"][1]["cmd"], 0x59);
  EXPECT_EQ(j["requests"][1]["data"], "00dd0200");
  EXPECT_EQ(j["requests"][1]["completion"], 0);
  // The response is hex text with two digits to a byte, so byte 10 starts at character 20.
  EXPECT_EQ(j["requests"][1]["response"].get<std::string>().substr(20, 2), "30");  // generation at byte 10
  r = ctl({"bmc"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("netfn=0x06 cmd=0x59 data=00dd0200 cc=0x00"), std::string::npos) << r.out;
}

}  // namespace
