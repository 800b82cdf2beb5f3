// Configuration restore across programs: the server's configuration save writes its on-drive copies on the
// simulated machine's drive images, the configuration file is deleted, and `vorlactl restore config`
// (the real program, server stopped) brings it back from the drives.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "sim/common/machine_config.h"
#include "testing/core/test_support.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/meta_copy.h"

namespace {

namespace fs = std::filesystem;

class ConfigRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VORLA_BIN");
    ASSERT_NE(bin, nullptr) << "VORLA_BIN names the folder of the built programs";
    ctl_ = std::string(bin) + "/vorlactl";
    sim_ = dir_.root() + "/sim";
    setenv("VORLA_SIM", sim_.c_str(), 1);
    std::string error;
    ASSERT_TRUE(vorla::sim::load_or_create_machine_config(sim_, machine_, error)) << error;
    for (const auto& c : machine_.nvme) fs::resize_file(Image(c), c.capacity);
    vorla::release_config();
    vorla::reset_config_services();
  }
  void TearDown() override {
    vorla::release_config();
    vorla::reset_config_services();
    unsetenv("VORLA_SIM");
  }
  std::string Image(const vorla::sim::NvmeControllerConfig& c) {
    const std::string p = vorla::sim::image_path(sim_, c.image);
    std::ofstream(p, std::ios::app).close();
    return p;
  }
  // The copy target of NVMe drive i: its area starts where the outside driver's usable size ends.
  vorla::MetaCopyTarget Target(size_t i, int32_t pd_id) {
    const auto& c = machine_.nvme[i];
    return {pd_id, vlapi::PDT_NVME_PCI, vlapi::PDS_ONLINE, 0, (c.capacity & ~4095ull) - (64ull << 20),
            std::make_shared<vorla::ImageMetaIo>(Image(c))};
  }
  // Runs vorlactl with args; returns its exit status, standard output and error together in out. Restore
  // refuses while any vorla_server process exists, and other tests on this machine start some: where it
  // can, the program runs in a process namespace of its own, seeing only its own processes.
  int Ctl(std::vector<std::string> args, std::string& out) {
    static const bool own_pids = [this] {
      std::string ignored;
      return ::access("/usr/bin/unshare", X_OK) == 0 &&
             Run("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "/bin/true"}, ignored) == 0;
    }();
    if (own_pids) {
      args.insert(args.begin(), {"--pid", "--fork", "--mount-proc", ctl_});
      return Run("/usr/bin/unshare", args, out);
    }
    return Run(ctl_, args, out);
  }
  int Run(std::string exe, std::vector<std::string> args, std::string& out) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      std::vector<char*> argv{exe.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Flips one byte of a file.
  static void Poke(const std::string& p, uint64_t off) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(off));
    char c = 0;
    f.read(&c, 1);
    c ^= 0x5a;
    f.seekp(static_cast<std::streamoff>(off));
    f.write(&c, 1);
  }

  vorla::coretest::TempProductDir dir_;
  std::string ctl_, sim_;
  vorla::sim::MachineConfig machine_;
};

TEST_F(ConfigRestore, DeletedConfigurationComesBackFromTheDrives) {
  auto cfg = vorla::VorlaConfig::load();
  ASSERT_TRUE(cfg);
  std::vector<vorla::DgMemberValues> members;
  vorla::MetaCopyTargets targets;
  for (size_t i = 0; i < 3; ++i) {
    int32_t id = -1;
    ASSERT_GE(cfg->add_pd(machine_.nvme[i].nqn, vlapi::PDT_NVME_PCI, 0, id, 0, 0, 100 + i), 0);
    vorla::DgMemberValues m;
    m.pd.pd_id = id;
    m.guid = machine_.nvme[i].nqn;
    m.nr_sects = ((machine_.nvme[i].capacity & ~4095ull) - (64ull << 20)) / 512;
    members.push_back(m);
    targets[m.guid] = Target(i, id);
  }
  ASSERT_NE(cfg->add_dg(vlapi::DGM_RAID5, vlapi::DGIT_DEFAULT, members), nullptr);
  ASSERT_EQ(cfg->save(&targets), 0);
  const std::string conf = dir_.conf("vorla.conf");
  const std::string saved = Slurp(conf);
  ASSERT_FALSE(saved.empty());
  fs::remove(conf);

  std::string out;
  ASSERT_EQ(Ctl({"restore", "config", "--auto"}, out), 0) << out;
  EXPECT_NE(out.find("Restore config vorla.conf successfully."), std::string::npos) << out;
  EXPECT_NE(out.find("Automatically selected 0: Device \\\\.\\PhysicalDrive0, UUID " + cfg->uuid_string()),
            std::string::npos)
      << out;
  // Drives without a copy are skipped by name.
  EXPECT_NE(out.find("Skip \\\\.\\PhysicalDrive3: no config found"), std::string::npos) << out;
  EXPECT_EQ(Slurp(conf), saved);
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  vlapi::VorlaConfig restored;
  ASSERT_TRUE(restored.ParseFromString(Slurp(conf)));
  ASSERT_EQ(restored.dg_map_size(), 1);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(restored.dg_map().begin()->second,
                                                                 cfg->proto().dg_map().begin()->second));
  EXPECT_EQ(restored.pd_map_v3_size(), 3);
}

TEST_F(ConfigRestore, CopiesWithABadCrcAreSkipped) {
  auto cfg = vorla::VorlaConfig::load();
  ASSERT_TRUE(cfg);
  vorla::MetaCopyTargets all;
  for (size_t i = 0; i < 3; ++i) {
    int32_t id = -1;
    ASSERT_GE(cfg->add_pd(machine_.nvme[i].nqn, vlapi::PDT_NVME_PCI, 0, id, 0, 0, 200 + i), 0);
    all[machine_.nvme[i].nqn] = Target(i, id);
  }
  ASSERT_EQ(cfg->save(&all), 0);
  const uint64_t older = cfg->proto().config_epoch();
  // A later save reaches drive 1 only.
  vorla::MetaCopyTargets one{{machine_.nvme[1].nqn, all[machine_.nvme[1].nqn]}};
  ASSERT_EQ(cfg->save(&one), 0);
  const uint64_t newer = cfg->proto().config_epoch();
  ASSERT_GT(newer, older);

  struct Step {
    size_t corrupt;  // drive whose configuration bytes get a flipped byte
    uint64_t epoch;  // the epoch restored afterwards
  };
  for (const Step& s : {Step{0, newer}, Step{1, older}}) {
    Poke(Image(machine_.nvme[s.corrupt]), all[machine_.nvme[s.corrupt].nqn].meta_start + 4096 + 2);
    fs::remove(dir_.conf("vorla.conf"));
    std::string out;
    ASSERT_EQ(Ctl({"restore", "config", "--auto"}, out), 0) << out;
    EXPECT_NE(out.find("Skip \\\\.\\PhysicalDrive" + std::to_string(s.corrupt) + ": config CRC mismatch ("),
              std::string::npos)
        << out;
    vlapi::VorlaConfig restored;
    ASSERT_TRUE(restored.ParseFromString(Slurp(dir_.conf("vorla.conf"))));
    EXPECT_EQ(restored.config_epoch(), s.epoch);
  }
}

}  // namespace
