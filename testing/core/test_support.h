// Helpers shared by the core tests: a private product folder per test and a capture of the server log.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "vorlaserver/common/log.h"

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

// Captures every line the server logger writes while it lives (level trace and up).
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    logger()->sinks().push_back(sink_);
    old_level_ = logger()->level();
    logger()->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& s = logger()->sinks();
    for (auto it = s.begin(); it != s.end(); ++it)
      if (*it == sink_) {
        s.erase(it);
        break;
      }
    logger()->set_level(old_level_);
  }
  std::string text() {
    logger()->flush();
    return out_.str();
  }
  bool has(const std::string& needle) { return text().find(needle) != std::string::npos; }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace vorla::coretest
