// Test helper: collects the lines the server logger writes while it lives.
//
//   vorla::LogCapture logs;
//   do_something();
//   EXPECT_TRUE(logs.contains("Failed to open file"));
// Make it before starting threads that log, and end it after they stopped (the sink list is not
// guarded).
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "vorlaserver/common/log.h"

namespace vorla {

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
      : log_(logger()), sink_(std::make_shared<Sink>()), old_level_(log_->level()) {
    sink_->set_level(level);
    log_->sinks().push_back(sink_);
    log_->set_level(std::min(level, old_level_));
  }
  ~LogCapture() {
    auto& sinks = log_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    log_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every message so far ("[level] text").
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(sink_->lines_mu);
    return sink_->lines;
  }
  // True when some message contains text.
  bool contains(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mu;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string line = "[" + std::string(spdlog::level::to_string_view(msg.level).data(),
                                           spdlog::level::to_string_view(msg.level).size()) +
                         "] " + std::string(msg.payload.data(), msg.payload.size());
      std::lock_guard<std::mutex> lock(lines_mu);
      lines.push_back(std::move(line));
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace vorla
