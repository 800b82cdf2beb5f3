// A fake host tree for the client's md tests: a scratch folder that VORLACTL_HOST_ROOT points at (sysfs
// files, /dev links, the md configuration under "host/") and a "bin" folder put first on PATH for a fake
// mdadm. The environment is restored and the folder removed when the test ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vorla::ctl::test {

// The md array every fixture here describes: files under this folder of the host tree.
inline constexpr const char* kFakeMd0 = "host/sys/devices/virtual/block/md0/md/";

class FakeHostTest : public ::testing::Test {
 protected:
  // `name` tells the scratch folders of different fixtures apart (the process id is added).
  explicit FakeHostTest(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / (name_ + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
    const char* path = std::getenv("PATH");
    had_path_ = path != nullptr;
    old_path_ = had_path_ ? path : "";
    const std::string bin = (root_ / "bin").string();
    setenv("PATH", (had_path_ ? bin + ":" + old_path_ : bin).c_str(), 1);
    setenv("VORLACTL_HOST_ROOT", (root_ / "host").c_str(), 1);
  }
  void TearDown() override {
    if (had_path_)
      setenv("PATH", old_path_.c_str(), 1);
    else
      unsetenv("PATH");
    unsetenv("VORLACTL_HOST_ROOT");
    std::filesystem::remove_all(root_);
  }

  // Writes a file of the tree (path relative to the scratch folder), creating its folders.
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  // Makes a symbolic link of the tree pointing at `target` as given (relative targets stay relative).
  void Link(const std::string& rel, const std::string& target) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::filesystem::create_symlink(target, root_ / rel);
  }
  // Installs bin/mdadm as a shell script printing `lines`.
  void FakeMdadm(const std::string& lines) {
    Write("bin/mdadm", "#!/bin/sh\n" + lines);
    std::filesystem::permissions(root_ / "bin/mdadm", std::filesystem::perms::owner_all);
  }
  // One member of the md array under `md`: its state and recovery files and the rd<slot> link.
  void Member(const std::string& md, int slot, const std::string& dev, const std::string& state,
              const std::string& recovery) {
    Write(md + "dev-" + dev + "/state", state);
    Write(md + "dev-" + dev + "/recovery_start", recovery);
    Link(md + "rd" + std::to_string(slot), "dev-" + dev);
  }

  std::filesystem::path root_;

 private:
  std::string name_;
  std::string old_path_;
  bool had_path_ = false;
};

}  // namespace vorla::ctl::test
