// Helpers shared by the core tests: a private product folder per test, and the capture of the server log
// (testing/log_capture.h).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace vorla::coretest {

// Points ProgramFiles at a fresh temporary folder holding Ostrana/conf, and removes it afterwards.
class TempProductDir {
 public:
  TempProductDir() {
    char tmpl[] = "/tmp/vorla_core_XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/Ostrana/conf");
    const char* old = getenv("ProgramFiles");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("ProgramFiles", root_.c_str(), 1);
  }
  ~TempProductDir() {
    if (had_old_)
      setenv("ProgramFiles", old_.c_str(), 1);
    else
      unsetenv("ProgramFiles");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string product() const { return root_ + "/Ostrana"; }
  std::string conf(const std::string& name) const { return root_ + "/Ostrana/conf/" + name; }

 private:
  std::string root_, old_;
  bool had_old_ = false;
};

}  // namespace vorla::coretest
