// Standard Linux tools on a virtual drive's block export, with real processes and the real kernels: nbdinfo
// shows the export's size and block sizes, nbdcopy copies an image in and out bit for bit, fio's nbd engine
// writes 4 KiB random blocks with checksums while members are pulled and plugged back and a verify-only
// pass after the rebuild finds no error (RAID5 losing one member, RAID6 two one after the other), an ext4
// file system made on the export through nbdfuse (and filled with debugfs) comes through a rebuild clean
// (e2fsck) with every file's bytes, and the README's block for these tools runs as it stands.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/e2e/fixture.h"
#include "testing/e2e/road.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorla::e2e::RunResult;
using vorla::e2e::run_program;
namespace fs = std::filesystem;

constexpr uint64_t kDriveBytes = 128ull << 20;  // small drives rebuild quickly
constexpr uint64_t kFsBytes = 64ull << 20;      // the file system's part of the virtual drive
constexpr uint64_t kFioOffset = kFsBytes;       // fio's part follows it
constexpr uint64_t kFioBytes = 16ull << 20;

// A program on PATH (or in the system folders, where mkfs.ext4 and e2fsck live); empty when none.
std::string Tool(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  for (std::string dir; std::getline(ss, dir, ':');) {
    const fs::path p = fs::path(dir) / name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// The shell block of the README's section `heading` (its first indented block), as it stands.
std::string ReadmeBlock(const std::string& heading) {
  const char* src = std::getenv("VORLA_SOURCE");
  std::ifstream in(fs::path(src ? src : VORLA_SOURCE_DIR) / "README.md");
  std::string line, block;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      if (in_section) break;
      in_section = line == "## " + heading;
      continue;
    }
    if (!in_section) continue;
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (!block.empty() && !line.empty()) {
      break;  // the text after the block
    } else if (!block.empty()) {
      block += "\n";
    }
  }
  return block;
}

std::string Output(const RunResult& r) { return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err; }

class NbdTools : protected vorla::e2e::RoadChecks, public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"nbdinfo", "nbdcopy", "nbdfuse", "fio", "mkfs.ext4", "e2fsck", "debugfs", "fusermount3"}) {
      ASSERT_FALSE(Tool(t).empty()) << t << " is not installed (bash scripts/deps.sh installs it)";
    }
  }
  void TearDown() override {
    StopFioLoop();
    for (const auto& m : mounts_) run_program({Tool("fusermount3"), "-u", m.string()});
    for (pid_t p : children_) vorla::e2e::wait_exit_within(p, 10s);
    EndRoad();
  }

  // A group of `level` over the first `members` NVMe drives and a virtual drive on it: its export's URI.
  std::string MakeDrive(const char* name, const char* level, size_t members) {
    StartRoad(name, kDriveBytes);
    std::vector<std::string> args{"create", "pd", "-q"};
    for (size_t m = 0; m < members; ++m) args.push_back(road_->machine().nvme[m].nqn);
    Ctl(args);
    Ctl({"create", "dg", level, "0-" + std::to_string(members - 1), "-q"});
    EXPECT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
    Ctl({"create", "vd", "0"});
    blocks_ = WaitUnit();
    EXPECT_GT(blocks_, (kFioOffset + kFioBytes) / 4096);
    json luns = road_->simctl({"lun", "list", "--json"}).json();
    return luns["luns"][0].value("nbd", "");
  }

  // fio's nbd engine on the export: 4 KiB random writes at queue depth 16 over kFioBytes, each block
  // checked (crc32c) as it is read back; verify_only: only the reading and checking of what the last run
  // wrote (the same blocks, from the same seed).
  RunResult Fio(bool verify_only) {
    std::vector<std::string> args{Tool("fio"),        "--name=vd",       "--ioengine=nbd",
                                  "--uri=" + uri_,    "--rw=randwrite",  "--bs=4k",
                                  "--iodepth=16",     "--offset=" + std::to_string(kFioOffset),
                                  "--size=" + std::to_string(kFioBytes), "--verify=crc32c",
                                  "--randrepeat=1",   "--output-format=json"};
    if (verify_only) args.push_back("--verify_only");
    return run_program(args);
  }
  static bool FioClean(const RunResult& r) {
    // The nbd engine says "fio: connected to NBD server" before the JSON.
    const size_t at = r.out.find('{');
    const json j = json::parse(at == std::string::npos ? "" : r.out.substr(at), nullptr, false);
    return r.exit_code == 0 && !j.is_discarded() && j["jobs"][0].value("error", -1) == 0;
  }
  // fio runs again and again (each run writes, then verifies) until StopFioLoop; every run must be clean.
  void StartFioLoop() {
    fio_stop_ = false;
    fio_thread_ = std::thread([this] {
      while (!fio_stop_) {
        RunResult r = Fio(false);
        if (!FioClean(r)) {
          std::lock_guard<std::mutex> l(fio_mu_);
          fio_failures_.push_back(Output(r).substr(0, 4000));
        }
        ++fio_runs_;
      }
    });
  }
  // Waits for n more runs to end (whatever they found).
  void FioRuns(int n) {
    const int start = fio_runs_.load();
    ASSERT_TRUE(vorla::e2e::wait_until([&] { return fio_runs_.load() >= start + n; }, 120s)) << "fio is stuck";
  }
  void StopFioLoop() {
    fio_stop_ = true;
    if (fio_thread_.joinable()) fio_thread_.join();
  }
  std::vector<std::string> FioFailures() {
    std::lock_guard<std::mutex> l(fio_mu_);
    return fio_failures_;
  }

  // A FUSE program (nbdfuse) started as a child, mounted at dir once `ready` holds.
  void Mount(const std::vector<std::string>& args, const fs::path& dir, const std::function<bool()>& ready) {
    const pid_t p = vorla::e2e::spawn_program(args, road_->root() / (dir.filename().string() + ".out"));
    ASSERT_GT(p, 0);
    children_.push_back(p);
    mounts_.push_back(dir);
    ASSERT_TRUE(vorla::e2e::wait_until(ready, 30s))
        << args[0] << " did not mount: " << vorla::e2e::slurp(road_->root() / (dir.filename().string() + ".out.err"));
  }
  // Unmounts dir and waits for its program to end (everything it held written).
  void Unmount(const fs::path& dir) {
    RunResult r = run_program({Tool("fusermount3"), "-u", dir.string()});
    ASSERT_EQ(r.exit_code, 0) << Output(r);
    for (size_t i = 0; i < mounts_.size(); ++i) {
      if (mounts_[i] != dir) continue;
      EXPECT_EQ(vorla::e2e::wait_exit_within(children_[i], 60s), 0) << dir;
      mounts_.erase(mounts_.begin() + static_cast<long>(i));
      children_.erase(children_.begin() + static_cast<long>(i));
      return;
    }
  }

  std::string uri_;
  uint64_t blocks_ = 0;
  std::vector<fs::path> mounts_;
  std::vector<pid_t> children_;
  std::thread fio_thread_;
  std::atomic<bool> fio_stop_{false};
  std::atomic<int> fio_runs_{0};
  std::mutex fio_mu_;
  std::vector<std::string> fio_failures_;
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = g();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

TEST_F(NbdTools, Raid5ServesNbdinfoNbdcopyFioAndExt4AcrossAPullAndRebuild) {
  uri_ = MakeDrive("nbd_raid5", "RAID5", 3);
  const fs::path sock = road_->sim_dir() / "nbd-dg0vd0.sock";
  ASSERT_EQ(uri_, "nbd+unix:///?socket=" + sock.string());
  RunResult r = road_->simctl({"lun", "list"});
  EXPECT_NE(r.out.find(uri_), std::string::npos) << r.out;

  // nbdinfo: the unit's size, its block size, and what the export offers.
  r = run_program({Tool("nbdinfo"), "--json", uri_});
  ASSERT_EQ(r.exit_code, 0) << Output(r);
  json info = r.json();
  ASSERT_FALSE(info.is_discarded()) << r.out;
  const json& ex = info["exports"][0];
  EXPECT_EQ(ex.value("export-size", 0ull), blocks_ * 4096) << r.out;
  EXPECT_EQ(ex.value("block_size_minimum", 0u), 4096u) << r.out;
  EXPECT_EQ(ex.value("block_size_maximum", 0u), 1u << 20) << r.out;
  EXPECT_TRUE(ex.value("can_flush", false)) << r.out;
  EXPECT_TRUE(ex.value("can_fua", false)) << r.out;
  EXPECT_TRUE(ex.value("can_multi_conn", false)) << r.out;
  EXPECT_FALSE(ex.value("can_trim", true)) << "the miniport's units take no UNMAP: " << r.out;

  // nbdcopy: an image in, and the whole drive out, bit for bit; the console reads the same blocks.
  const fs::path image = road_->root() / "image.bin", out = road_->root() / "out.bin";
  const std::string bytes = RandomBytes(8 << 20, 7);
  std::ofstream(image, std::ios::binary) << bytes;
  r = run_program({Tool("nbdcopy"), image.string(), uri_});
  ASSERT_EQ(r.exit_code, 0) << Output(r);
  r = run_program({Tool("nbdcopy"), uri_, out.string()});
  ASSERT_EQ(r.exit_code, 0) << Output(r);
  EXPECT_EQ(fs::file_size(out), blocks_ * 4096);
  EXPECT_TRUE(vorla::e2e::read_bytes(out, 0, bytes.size()) == bytes) << "nbdcopy out differs from what went in";
  fs::remove(out);
  ASSERT_NO_FATAL_FAILURE(ExpectData(0, bytes.substr(0, 1 << 20), "the console after nbdcopy"));

  // ext4 through nbdfuse on the drive's first 64 MiB, and a tree of files written into it with debugfs. The
  // unit takes whole 4 KiB blocks only, and a file's writes reach the export as the program makes them: the
  // e2fsprogs tools run with direct I/O (-D), which makes every write whole blocks.
  const fs::path fuse = road_->root() / "nbd", file = fuse / "nbd", local = road_->root() / "tree";
  fs::create_directories(fuse);
  ASSERT_NO_FATAL_FAILURE(Mount({Tool("nbdfuse"), fuse.string(), uri_}, fuse, [&] { return fs::exists(file); }));
  r = run_program({Tool("mkfs.ext4"), "-D", "-F", "-q", "-b", "4096", "-E",
                   "nodiscard,lazy_itable_init=1,lazy_journal_init=1", file.string(), std::to_string(kFsBytes / 4096)});
  ASSERT_EQ(r.exit_code, 0) << Output(r);
  std::map<std::string, std::string> tree;
  std::string commands;
  for (int d = 0; d < 3; ++d) {
    const std::string dir = "dir" + std::to_string(d);
    fs::create_directories(local / dir);
    commands += "mkdir " + dir + "\n";
    for (int f = 0; f < 6; ++f) {
      const std::string rel = dir + "/file" + std::to_string(f);
      tree[rel] = RandomBytes(size_t(1000) << (2 * f % 11), uint32_t(d * 100 + f));  // 1 KB to 1 MB
      std::ofstream(local / rel, std::ios::binary) << tree[rel];
      commands += "write " + (local / rel).string() + " " + rel + "\n";
    }
  }
  std::ofstream(road_->root() / "debugfs.cmd") << commands;
  r = run_program({Tool("debugfs"), "-w", "-D", "-f", (road_->root() / "debugfs.cmd").string(), file.string()});
  ASSERT_EQ(r.exit_code, 0) << Output(r);
  ASSERT_EQ(r.err.find("rror"), std::string::npos) << Output(r);
  fs::remove_all(local);
  ASSERT_EQ(run_program({Tool("sync"), file.string()}).exit_code, 0);  // FUSE fsync: a flush of the export

  // fio writes behind the file system while a member is pulled, plugged back and rebuilt.
  StartFioLoop();
  ASSERT_NO_FATAL_FAILURE(FioRuns(1));
  ASSERT_EQ(road_->simctl({"unplug", road_->machine().nvme[1].name}).exit_code, 0);
  ASSERT_TRUE(WaitGroupState("DEGRADED", 60s)) << Group().dump();
  ASSERT_NO_FATAL_FAILURE(FioRuns(1));
  ASSERT_EQ(road_->simctl({"plug", road_->machine().nvme[1].name}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(FioRuns(1));
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 240s)) << Group().dump();
  StopFioLoop();
  EXPECT_EQ(FioFailures(), std::vector<std::string>{});
  r = Fio(true);
  EXPECT_TRUE(FioClean(r)) << "fio's verify-only pass after the rebuild: " << Output(r);

  // The file system after the rebuild: e2fsck finds nothing, and every file holds its bytes.
  r = run_program({Tool("e2fsck"), "-fn", file.string()});
  EXPECT_EQ(r.exit_code, 0) << Output(r);
  fs::create_directories(local);
  r = run_program({Tool("debugfs"), "-R", "rdump dir0 dir1 dir2 " + local.string(), file.string()});
  ASSERT_EQ(r.exit_code, 0) << Output(r);
  for (const auto& [rel, want] : tree) EXPECT_TRUE(vorla::e2e::slurp(local / rel) == want) << rel;
  ASSERT_NO_FATAL_FAILURE(Unmount(fuse));

  // The README's block for these tools, as it stands, after the quick start's 4 MiB written (run/data.bin).
  const std::string block = ReadmeBlock("Linux tools on a virtual drive");
  ASSERT_NE(block.find("nbdfuse"), std::string::npos) << block;
  fs::create_directories(road_->root() / "run");
  std::ofstream(road_->root() / "run/data.bin", std::ios::binary) << RandomBytes(4 << 20, 11);
  std::ofstream(road_->root() / "readme.sh") << block;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (fs::path(vorla::e2e::bin_path("vorla_simctl")).parent_path().string() + ":" + path).c_str(), 1);
  const fs::path cwd = fs::current_path();
  fs::current_path(road_->root());
  r = run_program({Tool("bash"), "-e", "-o", "pipefail", "readme.sh"});
  fs::current_path(cwd);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(r.exit_code, 0) << Output(r);
  for (const char* want :
       {"export-size", "err= 0", "nbdcopy wrote the same blocks", "the file holds the same blocks"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " in:\n" << r.out;
  }

  // The virtual drive deleted: its export goes with it.
  Ctl({"delete", "vd", "0", "0"});
  EXPECT_TRUE(vorla::e2e::wait_until([&] { return !fs::exists(sock); }, 30s));
  EXPECT_NE(run_program({Tool("nbdinfo"), uri_}).exit_code, 0);
}

TEST_F(NbdTools, Raid6FioVerifiesAcrossTwoMembersLostOneAfterTheOther) {
  uri_ = MakeDrive("nbd_raid6", "RAID6", 4);
  ASSERT_FALSE(uri_.empty());
  StartFioLoop();
  ASSERT_NO_FATAL_FAILURE(FioRuns(1));
  ASSERT_EQ(road_->simctl({"unplug", road_->machine().nvme[1].name}).exit_code, 0);
  ASSERT_TRUE(WaitGroupState("PARTIALLY_DEGRADED", 60s)) << Group().dump();
  ASSERT_NO_FATAL_FAILURE(FioRuns(1));
  ASSERT_EQ(road_->simctl({"unplug", road_->machine().nvme[2].name}).exit_code, 0);
  ASSERT_TRUE(WaitGroupState("DEGRADED", 60s)) << Group().dump();
  ASSERT_NO_FATAL_FAILURE(FioRuns(1));
  ASSERT_EQ(road_->simctl({"plug", road_->machine().nvme[1].name}).exit_code, 0);
  ASSERT_EQ(road_->simctl({"plug", road_->machine().nvme[2].name}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(FioRuns(1));
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 240s)) << Group().dump();
  StopFioLoop();
  EXPECT_EQ(FioFailures(), std::vector<std::string>{});
  RunResult r = Fio(true);
  EXPECT_TRUE(FioClean(r)) << "fio's verify-only pass after the rebuild: " << Output(r);
}

}  // namespace
