// Whole-file writes: the target ends up with every byte or keeps its old ones, and no temporary file is
// left behind either way.
#include "platform/file_write.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace vorla::platform {
namespace {

namespace fs = std::filesystem;

class FileWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorla_file_write_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
  }
  fs::path dir_;
};

using Names = std::vector<std::string>;

// A new file and a replaced one, through the fixed temporary name and through a unique one (also when a
// crash left the fixed one behind): every byte lands, only the target remains.
TEST_F(FileWrite, WritesTheWholeFileAndLeavesNoTemporary) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
  for (const std::string suffix : {".tmp", ".restore.tmp", ""}) {
    SCOPED_TRACE("suffix '" + suffix + "'");
    const std::string p = path("conf");
    fs::remove(p);
    AtomicWriteOptions o;
    o.temp_suffix = suffix;
    ASSERT_EQ(write_file_atomically(p, "first", o), 0);
    EXPECT_EQ(read(p), "first");
    if (!suffix.empty()) std::ofstream(p + suffix) << "left by a crash";
    ASSERT_EQ(write_file_atomically(p, big, o), 0);
    EXPECT_EQ(read(p), big);
    EXPECT_EQ(names(), Names{"conf"});
  }
}

// The temporary name already taken by a link (to a file outside the folder, or dangling) or a fifo that
// someone planted: the write creates its own file, the link's target is neither written nor created, and
// the target holds the new bytes.
TEST_F(FileWrite, APlantedTemporaryNameIsNeverFollowed) {
  const fs::path outside = dir_.string() + "_outside";
  fs::remove_all(outside);
  fs::create_directories(outside);
  struct Case {
    const char* what;
    std::function<void(const std::string& tmp)> plant;
  } cases[] = {
      {"link to a file elsewhere",
       [&](const std::string& tmp) {
         std::ofstream(outside / "victim") << "victim";
         fs::create_symlink(outside / "victim", tmp);
       }},
      {"dangling link", [&](const std::string& tmp) { fs::create_symlink(outside / "created", tmp); }},
      {"fifo", [](const std::string& tmp) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(outside / "victim");
    fs::remove(path("conf"));
    c.plant(path("conf.tmp"));
    EXPECT_EQ(write_file_atomically(path("conf"), "new"), 0);
    EXPECT_EQ(read(path("conf")), "new");
    EXPECT_EQ(fs::is_symlink(path("conf")), false);
    EXPECT_EQ(names(), Names{"conf"});
    EXPECT_FALSE(fs::exists(outside / "created"));
    if (fs::exists(outside / "victim")) {
      EXPECT_EQ(read((outside / "victim").string()), "victim");
    }
  }
  fs::remove_all(outside);
}

TEST_F(FileWrite, ModeFollowsTheUmaskUnlessExact) {
  const mode_t old = ::umask(027);
  AtomicWriteOptions plain;
  plain.mode = 0666;
  AtomicWriteOptions exact;
  exact.mode = 0604;
  exact.exact_mode = true;
  AtomicWriteOptions unique = exact;
  unique.temp_suffix.clear();
  EXPECT_EQ(write_file_atomically(path("plain"), "x", plain), 0);
  EXPECT_EQ(write_file_atomically(path("exact"), "x", exact), 0);
  EXPECT_EQ(write_file_atomically(path("unique"), "x", unique), 0);
  EXPECT_EQ(write_file_whole(path("whole"), "x", 0666), 0);
  ::umask(old);
  EXPECT_EQ(mode_of(path("plain")), 0640u);
  EXPECT_EQ(mode_of(path("exact")), 0604u);
  EXPECT_EQ(mode_of(path("unique")), 0604u);
  EXPECT_EQ(mode_of(path("whole")), 0640u);
}

// Each step that can fail: the error and the step come back, the old file keeps its bytes, no temporary
// file stays.
TEST_F(FileWrite, AFailedWriteKeepsTheOldFile) {
  const std::string p = path("conf");
  ASSERT_EQ(write_file_atomically(p, "old"), 0);
  struct Case {
    const char* what;
    std::string target;
    std::function<int()> hook;
    int want;
    const char* step;
    std::string file;
  } cases[] = {
      {"folder missing", path("none/conf"), nullptr, -ENOENT, "open", path("none/conf") + ".tmp"},
      {"refused before the rename", p, [] { return -ENOSPC; }, -ENOSPC, "rename", p},
      {"target is a folder", path("sub"), nullptr, -EISDIR, "rename", path("sub")},
  };
  fs::create_directories(dir_ / "sub" / "inner");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AtomicWriteOptions o;
    o.before_rename = c.hook;
    AtomicWriteFailure why;
    EXPECT_EQ(write_file_atomically(c.target, "new", o, &why), c.want);
    EXPECT_EQ(why.step, c.step);
    EXPECT_EQ(why.file, c.file);
    EXPECT_EQ(read(p), "old");
    EXPECT_EQ(names(), (Names{"conf", "sub"}));
  }
}

// A write the file system refuses half way (here the file-size limit): the step is "write" and the old
// file is whole. Run in a child so the limit stays there.
TEST_F(FileWrite, AWriteRefusedHalfWayKeepsTheOldFile) {
  const std::string p = path("conf");
  ASSERT_EQ(write_file_atomically(p, "old"), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    AtomicWriteFailure why;
    const int rc = write_file_atomically(p, std::string(65536, 'n'), {}, &why);
    const int whole = write_file_whole(path("whole"), std::string(65536, 'n'));
    ::_exit(rc == -EFBIG && why.step == "write" && why.file == p + ".tmp" && whole == -EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(p), "old");
  EXPECT_EQ(names(), (Names{"conf", "whole"}));
}

}  // namespace
}  // namespace vorla::platform
