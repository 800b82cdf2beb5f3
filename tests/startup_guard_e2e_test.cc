// Starts of vorla_server that must not harm what runs or what is stored, with real processes on the
// simulated machine: a second start while the first serves I/O leaves the machine alone (the I/O goes on,
// the units stay); a vorla.conf older than the drives' copies, or different from their copies of its own
// epoch, is refused with exit 247, and neither the file nor any copy is written.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/e2e/fixture.h"
#include "testing/e2e/road.h"
#include "vorlaapi.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vorla::e2e::bin_path;
using vorla::e2e::Road;
using vorla::e2e::RunResult;
using vorla::e2e::run_program;
using vorla::e2e::slurp;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kDriveBytes = 192ull << 20;

class StartupGuard : protected vorla::e2e::RoadChecks, public ::testing::Test {
 protected:
  void TearDown() override {
    if (road_) EndRoad();
  }

  // Drives 0 and 1 and a RAID1 group over them.
  void MakeGroup() {
    ASSERT_EQ(Ctl({"create", "pd", "-q", road_->machine().nvme[0].nqn, road_->machine().nvme[1].nqn}).size(), 2u);
    json dg = Ctl({"create", "dg", "RAID1", "0-1", "-q"});
    ASSERT_EQ(dg.value("DgId", -1), 0) << dg.dump();
  }
  std::string ConfPath() const { return (road_->product_dir() / "conf/vorla.conf").string(); }
  // The metadata area of both members: the header and the start of the configuration copy.
  std::string MetaAreas() const {
    std::string all;
    for (size_t i = 0; i < 2; ++i) {
      const uint64_t start = (road_->machine().nvme[i].capacity & ~4095ull) - (64ull << 20);
      all += vorla::e2e::read_bytes(road_->image(i), start, 4096 + (256u << 10));
    }
    return all;
  }
  uint64_t FileEpoch() const {
    vlapi::VorlaConfig c;
    EXPECT_TRUE(c.ParseFromString(slurp(ConfPath())));
    return c.config_epoch();
  }
  // A `vorla_server debug` that should refuse to start, its output in out (and out.err): its exit code. One
  // that starts anyway is stopped after a while (-1): that is the failure.
  int RefusedStart(const fs::path& out) {
    const pid_t pid = vorla::e2e::spawn_program({bin_path("vorla_server"), "debug"}, out);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    const int rc = vorla::e2e::wait_exit_within(pid, 120s);
    if (rc < 0) {
      ::kill(pid, SIGKILL);
      vorla::e2e::wait_exit(pid);
    }
    return rc;
  }
  // The unit of DG0/VD0 as listed now: its block count, 0 when it is not listed.
  uint64_t UnitNow() {
    RunResult r = road_->simctl({"lun", "list", "--json"});
    json j = r.json();
    if (r.exit_code != 0 || j.is_discarded()) return 0;
    for (const auto& l : j["luns"])
      if (l.value("target", -1) == 0 && l.value("lun", -1) == 0) return l.value("blocks", 0ull);
    return 0;
  }
};

// A second `vorla_server debug` while the first serves writes: with the same product folder it finds the
// server lock taken (exit 240), with another one the API port listened on (exit 158), with another one in
// a network of its own the machine's control device held (exit 240). Either way it says so on standard
// error and sends nothing to the machine: the writes go on without a failure, the unit stays, the group
// stays OPTIMAL and what was written before reads back. Once the first server is killed, the device is
// free again at once: a start right after it serves.
TEST_F(StartupGuard, SecondStartLeavesTheRunningServerAndItsUnitsAlone) {
  StartRoad("second_start", kDriveBytes);
  ASSERT_NO_FATAL_FAILURE(MakeGroup());
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
  Ctl({"create", "vd", "0"});
  const uint64_t blocks = WaitUnit();
  ASSERT_GT(blocks, 4096u);
  const std::string flushed = Pattern("flushed", 0, 64);
  ASSERT_EQ(road_->simctl({"write", "0", "0", "0"}, flushed).exit_code, 0);
  ASSERT_EQ(road_->simctl({"flush", "0", "0"}).exit_code, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0}, failures{0};
  std::string first_failure;
  std::thread writer([&] {
    for (uint64_t n = 0; !stop.load(); ++n) {
      const uint64_t lba = 1024 + (n % 32) * 16;
      RunResult r = road_->simctl({"write", "0", "0", std::to_string(lba)}, Pattern("busy", lba, 16));
      if (r.exit_code != 0 && failures++ == 0) first_failure = r.err;
      ++writes;
    }
  });

  const fs::path other = road_->root() / "other";
  const fs::path apart = road_->root() / "apart";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {"same product folder", {bin_path("vorla_server"), "debug"}, 240,
       "vorla_server: another vorla_server is running (it holds " + (road_->product_dir() / "vorla_server.lock").string() +
           "); nothing was changed; see " + (road_->product_dir() / "logs/vorla_server.log").string() + "\n"},
      {"another product folder",
       {"/usr/bin/env", "ProgramFiles=" + other.string(), bin_path("vorla_server"), "debug"}, 158,
       "vorla_server: failed to start server on 127.0.0.1:50056: the address is in use; nothing was changed; see " +
           (other / "Ostrana/logs/vorla_server.log").string() + "\n"},
      {"another product folder in a network of its own",
       // (bounded: a server that took the machine would serve on and never end by itself)
       {"/usr/bin/timeout", "60", "/usr/bin/unshare", "-n", "/usr/bin/env", "ProgramFiles=" + apart.string(),
        bin_path("vorla_server"), "debug"},
       240,
       "vorla_server: another vorla_server is running (it holds the vorla kernel interface); nothing was changed; "
       "see " + (apart / "Ostrana/logs/vorla_server.log").string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.args.size() > 2 && c.args[2] == "/usr/bin/unshare" && ::geteuid() != 0) continue;  // needs root
    const int before = writes.load();
    RunResult second = run_program(c.args);
    EXPECT_EQ(second.exit_code, c.exit_code) << second.err;
    EXPECT_EQ(second.err, c.message);
    EXPECT_TRUE(road_->server_running()) << "the first server ended";
    EXPECT_EQ(UnitNow(), blocks) << "the unit is gone\n" << Log();
    EXPECT_EQ(Group().value("State", ""), "OPTIMAL") << Group().dump();
    RunResult r = road_->simctl({"read", "0", "0", "0", "64"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == flushed) << "the blocks written before read back otherwise";
    EXPECT_TRUE(vorla::e2e::wait_until([&] { return writes.load() > before + 2; }, 30s)) << "the writes stopped";
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0) << "of " << writes.load() << " writes; the first: " << first_failure;

  EXPECT_EQ(road_->kill_server(), 128 + SIGKILL);
  ASSERT_TRUE(road_->start_server()) << Log();
  EXPECT_EQ(WaitUnit(), blocks) << Log();
  RunResult r = road_->simctl({"read", "0", "0", "0", "64"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out == flushed) << "the blocks written before read back otherwise after the restart";
  EXPECT_EQ(road_->stop_server(), 0);
}

// vorla.conf put back from before the last change (older than the members' copies), or changed by hand
// at the epoch of the copies (damaged): the start ends with 247, naming each drive, both epochs and the
// way back; the file and the copies stay as they were. The way back named brings the newest
// configuration back.
TEST_F(StartupGuard, OlderOrDamagedFileIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    bool older;
  } cases[] = {{"older", true}, {"damaged", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartRoad(std::string("conf_") + c.name, kDriveBytes);
    ASSERT_NO_FATAL_FAILURE(MakeGroup());
    Ctl({"create", "vd", "0", "16M"});
    const std::string before_vd1 = slurp(ConfPath());
    Ctl({"create", "vd", "0", "16M"});
    ASSERT_EQ(road_->stop_server(), 0);
    const uint64_t copies = FileEpoch();  // the stop saved the file and the copies
    if (c.older) {
      std::ofstream(ConfPath(), std::ios::binary | std::ios::trunc) << before_vd1;
    } else {
      vlapi::VorlaConfig conf;
      ASSERT_TRUE(conf.ParseFromString(slurp(ConfPath())));
      auto& dg = (*conf.mutable_dg_map())[0];
      // Another valid value: the file passes every check of its own.
      dg.set_rebuild_speed(dg.rebuild_speed() == vlapi::RBS_LOW ? vlapi::RBS_HIGH : vlapi::RBS_LOW);
      std::ofstream(ConfPath(), std::ios::binary | std::ios::trunc) << conf.SerializeAsString();
    }
    const uint64_t file = FileEpoch();
    const std::string file_bytes = slurp(ConfPath());
    const std::string areas = MetaAreas();
    const std::string log_path = (road_->product_dir() / "logs/vorla_server.log").string();

    const fs::path out = road_->root() / "refused.out";
    const int rc = RefusedStart(out);
    EXPECT_EQ(rc, 247) << "the server did not refuse the start\n" << Log();
    EXPECT_EQ(slurp(out.string() + ".err"), "vorla_server: the vorla config (" + ConfPath() +
                             ") is older than or differs from the drives' copies; nothing was written; see " +
                             log_path + "\n");
    const std::string log = road_->server_log();
    for (int pd = 0; pd < 2; ++pd) {
      const std::string line =
          c.older ? "PD" + std::to_string(pd) + ": its config copy is newer than " + ConfPath() + " (epoch " +
                        std::to_string(copies) + " > " + std::to_string(file) + ")"
                  : "PD" + std::to_string(pd) + ": its config copy of epoch " + std::to_string(copies) +
                        " differs from " + ConfPath() + " of the same epoch; the file is damaged";
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << Log();
    }
    EXPECT_NE(log.find("Restore the configuration from the drives with 'vorlactl restore config --auto' (server "
                       "stopped), then start the server again"),
              std::string::npos);
    EXPECT_NE(log.find("[error] Failed to initialize vorla config"), std::string::npos);
    EXPECT_EQ(slurp(ConfPath()), file_bytes) << "the file was written";
    EXPECT_TRUE(MetaAreas() == areas) << "a drive's copy was written";

    // The way back the log names, then a start with both virtual drives. The restore refuses while any
    // vorla_server process runs on this machine (other tests start some): where it can, it runs in a
    // process namespace of its own.
    std::vector<std::string> args{bin_path("vorlactl"), "restore", "config", "--auto"};
    if (::access("/usr/bin/unshare", X_OK) == 0 && ::geteuid() == 0)
      args.insert(args.begin(), {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"});
    RunResult restore = run_program(args);
    ASSERT_EQ(restore.exit_code, 0) << restore.out << restore.err;
    ASSERT_TRUE(road_->start_server()) << Log();
    EXPECT_EQ(Ctl({"list", "vd"}).size(), 2u);
    EXPECT_EQ(road_->stop_server(), 0);
    EndRoad();
  }
}

// A vorla.conf that the drives cannot carry out, or none at all while the drives hold copies: the start
// ends with 247 and one line on the console naming why and the way back; the file (or its absence) and
// every copy stay as they were. The file put back afterwards starts as before.
TEST_F(StartupGuard, ImpossibleOrMissingFileIsRefusedAndNothingIsWritten) {
  StartRoad("conf_impossible", kDriveBytes);
  ASSERT_NO_FATAL_FAILURE(MakeGroup());
  Ctl({"create", "vd", "0", "16M"});
  ASSERT_EQ(road_->stop_server(), 0);
  const std::string good = slurp(ConfPath());
  const std::string areas = MetaAreas();
  const std::string log_path = (road_->product_dir() / "logs/vorla_server.log").string();
  const std::string see = "; see " + log_path + "\n";
  const std::string nqns = road_->machine().nvme[0].nqn + ", " + road_->machine().nvme[1].nqn;
  // The stored configuration with one change, one epoch newer than the copies (so only the check stops it).
  auto newer = [&](const std::function<void(vlapi::VorlaConfig&)>& edit) {
    vlapi::VorlaConfig c;
    EXPECT_TRUE(c.ParseFromString(good));
    c.set_config_epoch(c.config_epoch() + 1);
    edit(c);
    return c.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::function<void()> plant;  // puts the file (or its absence) in place
    std::string console;
    std::string log_line;
  } cases[] = {
      {"group of 2^62 blocks",
       [&] {
         std::ofstream(ConfPath(), std::ios::binary | std::ios::trunc)
             << newer([](auto& c) { (*c.mutable_dg_map())[0].set_block_num(1ull << 62); });
       },
       "vorla_server: the vorla config (" + ConfPath() + ") does not fit the drives present; nothing was written" +
           see,
       "Invalid Vorla config file: " + ConfPath() + ": DG0 of 4611686018427387904 blocks does not fit its members"},
      {"CC schedule 77",
       [&] {
         std::ofstream(ConfPath(), std::ios::binary | std::ios::trunc)
             << newer([](auto& c) { c.mutable_cc_conf()->set_schedule_mode(vlapi::CCScheduleMode(77)); });
       },
       "vorla_server: failed to initialize the vorla config (" + ConfPath() + ")" + see,
       "Invalid Vorla config file: " + ConfPath() + ": CC schedule mode 77 is unknown"},
      {"layout byte changed",
       [&] {
         vlapi::VorlaConfig c;
         EXPECT_TRUE(c.ParseFromString(good));
         c.set_config_ver(3);
         std::ofstream(ConfPath(), std::ios::binary | std::ios::trunc) << c.SerializeAsString();
       },
       "vorla_server: the vorla config (" + ConfPath() +
           ") is older than or differs from the drives' copies; nothing was written" + see,
       "differs from " + ConfPath() + " of the same epoch; the file is damaged"},
      {"file missing", [&] { fs::remove(ConfPath()); },
       "vorla_server: the vorla config " + ConfPath() + " is missing, but these drives hold configuration copies: " +
           nqns + "; restore it with 'vorlactl restore config --auto' (server stopped), then start the server "
           "again; nothing was written" + see,
       "the vorla config " + ConfPath() + " is missing, but these drives hold configuration copies: " + nqns},
      {"dangling link", [&] {
         fs::remove(ConfPath());
         fs::create_symlink(road_->root() / "nowhere.conf", ConfPath());
       },
       "vorla_server: the vorla config " + ConfPath() + " is missing, but these drives hold configuration copies: " +
           nqns + "; restore it with 'vorlactl restore config --auto' (server stopped), then start the server "
           "again; nothing was written" + see,
       "is missing, but these drives hold configuration copies: " + nqns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const bool present = fs::exists(fs::symlink_status(ConfPath()));
    const std::string file_bytes = present ? slurp(ConfPath()) : std::string();
    const fs::path out = road_->root() / (std::string("refused_") + std::to_string(&c - cases) + ".out");
    const int rc = RefusedStart(out);
    EXPECT_EQ(rc, 247) << "the server did not refuse the start\n" << Log();
    EXPECT_EQ(slurp(out.string() + ".err"), c.console);
    EXPECT_NE(road_->server_log().find(c.log_line), std::string::npos) << c.log_line << "\n" << Log();
    EXPECT_EQ(fs::exists(fs::symlink_status(ConfPath())), present);
    if (present) {
      EXPECT_EQ(slurp(ConfPath()), file_bytes) << "the file was written";
    }
    EXPECT_FALSE(fs::exists(road_->root() / "nowhere.conf"));
    EXPECT_TRUE(MetaAreas() == areas) << "a drive's copy was written";
    fs::remove(ConfPath());
  }
  std::ofstream(ConfPath(), std::ios::binary | std::ios::trunc) << good;
  ASSERT_TRUE(road_->start_server()) << Log();
  EXPECT_EQ(Ctl({"list", "vd"}).size(), 1u);
  EXPECT_EQ(Group().value("State", ""), "OPTIMAL") << Group().dump();
  EXPECT_EQ(road_->stop_server(), 0);
}

}  // namespace
