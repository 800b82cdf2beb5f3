// update mount_dependency in a fake host root with stand-in dmsetup and systemctl scripts first on PATH.
#include "vorlactl/internal/subcmd/update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

namespace fs = std::filesystem;

// Runs the real command line against a throwaway directory tree and checks the messages, exit
// codes and files it leaves. The fixture builds the tree, points VORLACTL_HOST_ROOT at it and puts
// its own bin directory first on PATH, so that device look-ups and systemctl calls stay inside it.
// Two fixture tests cover a good run with its repetition and the failures. Two table-driven tests
// then call the fstab parser and the unit name escaping directly, with no tree.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, const std::string& text, int mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the process id, which all fixture tests in one process share,
    // so leftovers are cleared before the tree is built.
    dir_ = fs::temp_directory_path() / ("vorlactl_update_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    root_ = dir_ / "root";
    setenv("VORLACTL_HOST_ROOT", root_.c_str(), 1);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    // Stand-ins: dmsetup answers a stripe-cache table for dm-3 only; systemctl logs its arguments and
    // exits with the code in the file "rc" (0 when absent).
    Write(dir_ / "bin/dmsetup",
          "#!/bin/sh\nif [ \"$2\" = /dev/dm-3 ]; then echo '0 2097152 stripecache 8 252:0 4096'; exit 0; fi\n"
          "echo 'No such device' >&2; exit 1\n",
          0755);
    // The log is appended to, so it shows how often systemctl was called as well as with which
    // arguments.
    Write(dir_ / "bin/systemctl",
          "#!/bin/sh\necho \"$@\" >> " + (dir_ / "systemctl.log").string() + "\nexit $(cat " + (dir_ / "rc").string() +
              " 2>/dev/null || echo 0)\n",
          0755);
    // Devices: two virtual drives, one behind a stripe-cache target, and a plain disk partition.
    Write(root_ / "dev/vvd0", "");
    Write(root_ / "dev/dm-3", "");
    Write(root_ / "dev/sda1", "");
    // vvd1 exists only in the sysfs tree. It can be found solely by following dm-3's table to
    // 252:0 and then the link of that name.
    Write(root_ / "sys/devices/virtual/block/vvd1/dev", "252:0\n");
    fs::create_directories(root_ / "dev/disk/by-uuid");
    fs::create_directories(root_ / "sys/dev/block");
    fs::create_symlink("../../vvd0", root_ / "dev/disk/by-uuid/U1");
    fs::create_symlink("../../dm-3", root_ / "dev/disk/by-uuid/U2");
    fs::create_symlink("../../devices/virtual/block/vvd1", root_ / "sys/dev/block/252:0");
    // The entries cover four outcomes: a drive found directly (U1), one found through dm-3 (U2), a
    // plain partition that is ignored, and a UUID with no link, which is skipped without an error.
    // The last also has the minimum of four fields, and U2's line starts with blanks.
    Write(root_ / "etc/fstab",
          "# static file system information\n\n"
          "UUID=U1 /data ext4 defaults 0 0\n"
          "  UUID=U2   /mnt/a-b xfs defaults 0 2\n"
          "/dev/sda1 / ext4 defaults 0 1\n"
          "UUID=gone /x ext4 defaults\n");
    // Drop-ins already there: a stale one of ours, a foreign one, one that stays.
    Write(Units() / "srv-old.mount.d/override.conf", update::kDropIn);
    // One extra newline is enough to make this drop-in foreign, which tests that the comparison is
    // exact.
    Write(Units() / "foreign.mount.d/override.conf", std::string(update::kDropIn) + "\n");
    Write(Units() / "data.mount.d/override.conf", update::kDropIn);
  }
  void TearDown() override {
    unsetenv("VORLACTL_HOST_ROOT");
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path Units() { return root_ / "etc/systemd/system"; }
  test::RunResult Run(std::vector<std::string> args) {
    test::RunOptions o;
    // Each run is pointed at the fixture's own test server, not at the default port.
    o.port = server_.port();
    return test::RunCtl(args, o);
  }
  fs::path dir_, root_;
  std::string old_path_;
  test::TestServer server_;
};

TEST_F(UpdateTest, AddsBindsAndRemovesStaleDropIns) {
  auto r = Run({"update", "mount_dependency"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The text result arrives on standard error: first the command's own line, then the added mount
  // points in fstab order, then the removed ones. /data is listed as added although its drop-in
  // was already there.
  EXPECT_EQ(r.err,
            "Update mount dependency successfully.\n"
            "Update mount dependency Added mount point: /data successfully.\n"
            "Update mount dependency Added mount point: /mnt/a-b successfully.\n"
            "Update mount dependency Removed mount point: /srv/old successfully.\n");
  EXPECT_EQ(Slurp(Units() / "data.mount.d/override.conf"), update::kDropIn);
  // "-" inside a name is escaped, so the drop-in binds the unit of /mnt/a-b, not the one of /mnt/a/b.
  EXPECT_EQ(Slurp(Units() / "mnt-a\\x2db.mount.d/override.conf"), update::kDropIn);
  // The directory goes too, because override.conf was the only file in it.
  EXPECT_FALSE(fs::exists(Units() / "srv-old.mount.d"));
  EXPECT_TRUE(fs::exists(Units() / "foreign.mount.d/override.conf"));
  // An exact match proves a single reload, although several drop-ins changed.
  EXPECT_EQ(Slurp(dir_ / "systemctl.log"), "daemon-reload\n");
  struct stat st {};
  ASSERT_EQ(::stat((Units() / "data.mount.d/override.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A second run finds nothing stale and leaves the same files.
  r = Run({"up", "mount_dependency", "--format", "json"});
  EXPECT_EQ(r.code, 0);
  // JSON goes to standard output. The stale drop-in went in the first run, so the removed list is
  // empty and appears as null.
  EXPECT_EQ(r.out, R"({
    "ErrorCode": 0,
    "ErrorMessage": "",
    "Result": {
        "DependedMountPoints": [
            "/data",
            "/mnt/a-b"
        ],
        "RemovedDependencies": null
    }
}
)");
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(Units())) dirs.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"data.mount.d", "foreign.mount.d", "mnt-a\\x2db.mount.d"}));
}

TEST_F(UpdateTest, Failures) {
  Write(dir_ / "rc", "3\n");
  auto r = Run({"update", "mount_dependency"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Update mount dependency failed: exit status 3\n"), std::string::npos) << r.err;

  r = Run({"update", "mount_dependency", "extra"});
  // A surplus argument is a syntax error with its own exit code, 3, apart from the 2 of the other
  // failures here.
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("Update mount dependency failed: Requires no argument\n"), std::string::npos);

  // The "rc" file still makes systemctl fail, so the exact message below also shows that a parse
  // error ends the command before the reload.
  Write(root_ / "etc/fstab", "UUID=U1 /data ext4 defaults 0 x\n");
  r = Run({"update", "mount_dependency"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Update mount dependency failed: Syntax error at line 1: x it not a number\n");
  fs::remove(root_ / "etc/fstab");
  // With no fstab at all the command fails as well; it does not treat the list as empty.
  EXPECT_EQ(Run({"update", "mount_dependency"}).code, 2);
}

TEST(FstabTest, Parse) {
  struct Case {
    std::string text;
    std::string error;  // empty: parsed
    size_t entries;
  };
  for (const Case& c : std::vector<Case>{
           {"# only\n\n   \n", "", 0},
           {"/dev/a /a ext4 defaults\n/dev/b /b ext4 rw 1 2\n", "", 2},
           {"\n/dev/a /a ext4\n", "Syntax error at line 2: too few fields (3), at least 4 are expected", 0},
           {"/dev/a /a ext4 rw one\n", "Syntax error at line 1: one is not a number", 0},
           {"/dev/a /a ext4 rw 0 -1\n", "Syntax error at line 1: -1 it not a number", 0}}) {
    std::vector<update::FstabEntry> out;
    Error err = update::ParseFstab(c.text, &out);
    EXPECT_EQ(err.message(), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(out.size(), c.entries);
    }
  }
}

TEST(FstabTest, MountUnitEscaping) {
  struct Case {
    std::string mount, unit;
  };
  for (const Case& c : std::vector<Case>{{"/", "-"},
                                         {"/data", "data"},
                                         {"/mnt/a", "mnt-a"},
                                         {"/srv/a-b", "srv-a\\x2db"},
                                         {"/mnt/my disk", "mnt-my\\x20disk"},
                                         {"/.hidden/x.y", "\\x2ehidden-x.y"},
                                         {"//mnt//a/", "mnt-a"}}) {
    EXPECT_EQ(update::EscapeMountPath(c.mount), c.unit) << c.mount;
    // This spelling cannot survive the round trip: escaping drops the surplus slashes, so mnt-a
    // comes back as /mnt/a.
    if (c.mount != "//mnt//a/") {
      EXPECT_EQ(update::UnescapeMountUnit(c.unit), c.mount) << c.unit;
    }
  }
}

}  // namespace
}  // namespace vorla::ctl
